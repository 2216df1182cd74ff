// The inline form of the people section that invites people by e-mail: the
// addresses, one level for all of them, the line that names entries that are
// no address (or explains the level), Cancel (Escape) and the invite button
// (Return). InviteEditorModel holds the rules; done() closes the editor.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: editor
    objectName: "inviteEditor"
    property string team
    readonly property alias model: editorModel
    signal done()
    implicitWidth: column.implicitWidth + 24
    implicitHeight: column.implicitHeight + 24
    // Escape cancels from any control of the editor: the keys that its
    // controls leave go up to it (an open level list takes its own Escape).
    Keys.onEscapePressed: editor.done()

    InviteEditorModel {
        id: editorModel
        team: editor.team
        onDone: editor.done()
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.cardStroke
    }

    ColumnLayout {
        id: column
        anchors { fill: parent; margins: 12 }
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            HintedField {
                id: addresses
                objectName: "inviteAddresses"
                Layout.fillWidth: true
                hint: editorModel.placeholder
                text: editorModel.text
                focus: true
                onTextEdited: editorModel.text = text
                onAccepted: editorModel.send()
                Component.onCompleted: forceActiveFocus()
            }
            PlainComboBox {
                id: levelPicker
                objectName: "inviteLevel"
                Accessible.name: qsTr("Level")
                model: editorModel.levels.map(l => l.title)
                currentIndex: editorModel.levelIndex
                onActivated: index => editorModel.level = editorModel.levels[index].level
                hoverEnabled: true
                PlainToolTip {
                    visible: levelPicker.hovered
                    text: editorModel.levelHelp
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            PlainLabel {
                objectName: "inviteInfo"
                Layout.fillWidth: true
                text: editorModel.info
                wrapMode: Text.Wrap
                font.pixelSize: Theme.caption
                color: editorModel.infoWrong ? Theme.alert : Theme.secondaryInk
            }
            PlainButton {
                objectName: "inviteCancel"
                text: qsTr("Cancel")
                onClicked: editor.done()
            }
            TintedButton {
                objectName: "inviteSend"
                text: editorModel.inviteTitle
                prominent: true
                tint: Theme.controlFill
                enabled: editorModel.inviteEnabled
                onClicked: editorModel.send()
            }
        }
    }
}
