// The sheet that hands an answer on to one of the user's AI chats. `answer`
// holds an ombrel::AnswerContinuation; `busy` keeps the host's popover locked;
// `done` asks it to close ("Cancel", or "Done" once the answer went: the
// sheet stays open to say where). Texts and rules come from
// ContinueAnswerModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

FocusScope {
    id: sheet
    objectName: "continueAnswerSheet"
    property var answer
    property alias model: continueModel
    readonly property bool busy: continueModel.busy
    signal done()

    implicitWidth: 470
    implicitHeight: column.implicitHeight + 44
    focus: true

    ContinueAnswerModel {
        id: continueModel
        answer: sheet.answer
    }

    // Return is the continue button's while it shows.
    Keys.onReturnPressed: if (continueModel.continueShown) continueModel.submit()
    Keys.onEnterPressed: if (continueModel.continueShown) continueModel.submit()

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 22 }
        spacing: 12

        PlainLabel {
            objectName: "continueSubject"
            Layout.fillWidth: true
            text: continueModel.subject
            color: Theme.ink
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Repeater {
            model: continueModel.details
            delegate: ColumnLayout {
                id: block
                required property var modelData
                Layout.fillWidth: true
                spacing: 3
                PlainLabel {
                    text: block.modelData.title
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                    font.weight: Font.DemiBold
                }
                TextEdit {
                    Layout.fillWidth: true
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: block.modelData.text
                    color: Theme.ink
                    selectionColor: Theme.selection
                    font.pixelSize: Theme.callout
                }
            }
        }
        PlainLabel {
            objectName: "continueError"
            visible: continueModel.errorShown
            Layout.fillWidth: true
            text: continueModel.error
            color: Theme.alert
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
        }
        PlainLabel {
            objectName: "continueOutcome"
            visible: continueModel.outcomeShown
            Layout.fillWidth: true
            text: continueModel.outcome
            color: Theme.secondaryInk
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "continueClose"
                text: continueModel.closeTitle
                enabled: !continueModel.busy
                onClicked: sheet.done()
            }
            SendButton {
                objectName: "continueSend"
                visible: continueModel.continueShown
                text: continueModel.continueTitle
                enabled: !continueModel.busy
                onClicked: continueModel.submit()
            }
        }
    }
}
