// The sheet that replaces a shared answer. `previous` holds an ombrel::Message
// (or nothing); `busy` keeps the host's popover locked; `done` asks it to close
// (after the correction went, or on "Cancel"). Texts and rules come from
// CorrectAnswerModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: sheet
    objectName: "correctAnswerSheet"
    property string thread
    property real seq: 0
    property var previous
    property alias model: correctModel
    readonly property bool busy: correctModel.busy
    signal done()

    implicitWidth: 470
    implicitHeight: column.implicitHeight + 44

    CorrectAnswerModel {
        id: correctModel
        thread: sheet.thread
        seq: sheet.seq
        previous: sheet.previous
        onDone: sheet.done()
    }

    // Each showing starts empty.
    Component.onCompleted: if (visible) correctModel.appear()
    onVisibleChanged: if (visible) correctModel.appear()

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 22 }
        spacing: 12

        PlainLabel {
            Layout.fillWidth: true
            text: correctModel.title
            color: Theme.ink
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        PlainLabel {
            visible: correctModel.previousShown
            text: correctModel.previousTitle
            color: Theme.secondaryInk
            font.pixelSize: Theme.caption
            font.weight: Font.DemiBold
        }
        TextEdit {
            objectName: "correctPrevious"
            visible: correctModel.previousShown
            Layout.fillWidth: true
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            text: correctModel.previousText
            color: Theme.ink
            selectionColor: Theme.selection
            font.pixelSize: Theme.body
        }
        PlainLabel {
            Layout.fillWidth: true
            text: correctModel.note
            color: Theme.secondaryInk
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
        }
        TextArea {
            id: field
            objectName: "correctText"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(contentHeight, 4 * metrics.lineSpacing), 12 * metrics.lineSpacing)
                                    + topPadding + bottomPadding
            enabled: !correctModel.busy
            textFormat: TextArea.PlainText
            wrapMode: TextEdit.Wrap
            text: correctModel.text
            onTextChanged: correctModel.text = text
            font.pixelSize: Theme.body
            color: Theme.ink
            Accessible.name: correctModel.placeholder
            background: Rectangle {
                color: Theme.field
                border.color: field.activeFocus ? Theme.fieldFocus : Theme.fieldStroke
                radius: 5
            }
            // Return shares; with Shift it adds a line.
            Keys.onReturnPressed: (event) => sheet.returnKey(event)
            Keys.onEnterPressed: (event) => sheet.returnKey(event)
            FontMetrics { id: metrics; font: field.font }
            PlainLabel {
                anchors { left: parent.left; right: parent.right; top: parent.top
                          leftMargin: field.leftPadding; rightMargin: field.rightPadding; topMargin: field.topPadding }
                visible: field.text === "" && !field.inputMethodComposing
                text: correctModel.placeholder
                color: Theme.tertiaryInk
                font.pixelSize: Theme.body
                elide: Text.ElideRight
            }
        }
        PlainLabel {
            objectName: "correctError"
            visible: correctModel.errorShown
            Layout.fillWidth: true
            text: correctModel.error
            color: Theme.alert
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "correctCancel"
                text: correctModel.cancelTitle
                enabled: !correctModel.busy
                onClicked: sheet.done()
            }
            SendButton {
                objectName: "correctSend"
                text: correctModel.sendTitle
                enabled: correctModel.sendEnabled
                onClicked: correctModel.submit()
            }
        }
    }

    function returnKey(event) {
        if (field.inputMethodComposing) {
            event.accepted = false
            return
        }
        event.accepted = true
        if (event.modifiers & Qt.ShiftModifier)
            field.insert(field.cursorPosition, "\n")
        else
            correctModel.submit()
    }
}
