// The editor of a new note (`note` unset), drawn as its own card, or of the
// note it replaces (`note` holds that Note record), inside the place's card,
// for the team whose id is `team`: the kind (a segmented picker for a new
// note, "Editing a ..." for a replaced one), the text with the kind's prompt,
// the counter, Cancel (Escape) and Save or Add note (Ctrl+Return, only while
// it is enabled). done() when it is finished, saved or cancelled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: editor
    objectName: "noteEditor"
    property string team
    property var note
    signal done()
    readonly property alias model: editorModel
    readonly property bool card: !editorModel.replacing
    readonly property int inset: card ? 12 : 0

    implicitWidth: column.implicitWidth + 2 * inset
    implicitHeight: column.implicitHeight + 2 * inset

    NoteEditorModel {
        id: editorModel
        team: editor.team
        note: editor.note
        onDone: editor.done()
    }

    // Escape cancels and Ctrl+Return saves wherever the focus is inside the
    // editor; the text field hands them here before it reads them itself.
    function key(event) {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            editor.done()
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                   && (event.modifiers & Qt.ControlModifier)) {
            event.accepted = true
            editorModel.save()
        }
    }
    Keys.onPressed: (event) => key(event)

    Rectangle {
        objectName: "noteEditorCard"
        anchors.fill: parent
        visible: editor.card
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.cardStroke
    }

    ColumnLayout {
        id: column
        anchors { fill: parent; margins: editor.inset }
        spacing: 10

        // The kind of a new note: one segment per kind.
        Row {
            objectName: "kindPicker"
            visible: !editorModel.replacing
            Accessible.role: Accessible.PageTabList
            Accessible.name: editorModel.kindTitle
            spacing: -1
            Repeater {
                model: editorModel.kinds
                delegate: PlainButton {
                    required property var modelData
                    required property int index
                    objectName: "kindSegment" + index
                    text: modelData.label
                    checkable: true
                    checked: index === editorModel.kindIndex
                    focusPolicy: Qt.TabFocus
                    onClicked: editorModel.kind = modelData.kind
                }
            }
        }

        // The kind of a replaced note, which it keeps.
        RowLayout {
            visible: editorModel.replacing
            spacing: 5
            Icon {
                objectName: "editingSymbol"
                name: editorModel.symbol
                width: 14
                height: 14
                color: Theme.secondaryInk
            }
            PlainLabel {
                objectName: "editingLabel"
                text: editorModel.editingText
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
        }

        ScrollView {
            id: scroller
            objectName: "noteTextBox"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(field.contentHeight, 2 * lines.lineSpacing), 10 * lines.lineSpacing)
                                    + field.topPadding + field.bottomPadding
            background: Rectangle {
                radius: 9
                color: Theme.field
                border.width: 1
                border.color: field.activeFocus ? Theme.fieldFocus : Theme.fieldStroke
            }

            TextArea {
                id: field
                objectName: "noteText"
                textFormat: TextArea.PlainText
                wrapMode: TextEdit.Wrap
                padding: 10
                background: null
                text: editorModel.text
                onTextChanged: editorModel.text = text
                font.pixelSize: Theme.body
                color: Theme.ink
                selectionColor: Theme.accent
                selectedTextColor: Theme.onAccent
                Accessible.name: editorModel.prompt
                focus: true
                Keys.onPressed: (event) => editor.key(event)
                Component.onCompleted: forceActiveFocus()
                FontMetrics {
                    id: lines
                    font: field.font
                }
                PlainLabel {
                    objectName: "notePrompt"
                    anchors { left: parent.left; right: parent.right; top: parent.top
                              leftMargin: field.leftPadding; rightMargin: field.rightPadding
                              topMargin: field.topPadding }
                    visible: field.text === "" && field.preeditText === ""
                    text: editorModel.prompt
                    wrapMode: Text.Wrap
                    font: field.font
                    color: Theme.tertiaryInk
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PlainLabel {
                objectName: "noteCounter"
                text: editorModel.counter
                font.pixelSize: Theme.caption
                color: editorModel.counterOver ? Theme.alert : Theme.secondaryInk
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "noteCancel"
                text: editorModel.cancelTitle
                onClicked: editor.done()
            }
            TintedButton {
                objectName: "noteSave"
                text: editorModel.saveTitle
                prominent: true
                tint: Theme.controlFill
                enabled: editorModel.saveEnabled
                onClicked: editorModel.save()
            }
        }
    }
}
