// The new-conversation sheet: a new conversation (presets from the Store), or
// a hand-off from the open conversation (`handoff` "linked" or "add", with
// `parentThread` holding its ombrel::ThreadHead). Every text, list and rule
// comes from ComposeModel. `busy` keeps the host's popover locked; `done`
// asks the host to close it (after a send, or on "Cancel").
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Rectangle {
    id: sheet
    objectName: "composeView"
    property string handoff
    property var parentThread
    property alias model: composeModel
    property string name: "ComposeView"
    readonly property bool busy: composeModel.sending
    signal done()

    implicitWidth: 460
    implicitHeight: 500
    color: Theme.canvas

    ComposeModel {
        id: composeModel
        handoff: sheet.handoff
        parentThread: sheet.parentThread
        onDone: sheet.done()
    }

    // Each showing starts over.
    Component.onCompleted: if (visible) composeModel.appear()
    onVisibleChanged: if (visible) composeModel.appear()

    // Return sends; with Shift it adds a line in the message box (`lines`),
    // and sends from a one-line field as Return does; while an input method
    // composes, it is the input method's.
    function returnKey(event, field, lines) {
        if (field.inputMethodComposing) {
            event.accepted = false
            return
        }
        event.accepted = true
        if (lines && (event.modifiers & Qt.ShiftModifier)) {
            if (field.selectedText.length > 0)
                field.remove(field.selectionStart, field.selectionEnd)
            field.insert(field.cursorPosition, "\n")
        } else {
            composeModel.submit()
        }
    }

    component FieldBox: Rectangle {
        color: Theme.field
        border.color: Theme.fieldStroke
        radius: 5
    }
    component Prompt: PlainLabel {
        color: Theme.tertiaryInk
        font.pixelSize: Theme.body
        elide: Text.ElideRight
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: form.implicitHeight + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: form
                objectName: "composeForm"
                enabled: !composeModel.sending
                x: 16
                y: 16
                width: flick.width - 32
                spacing: 12

                // The team, or what the hand-off does.
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: (composeModel.teamPicker ? firstRow : handoffLines).implicitHeight + 20
                    radius: 8
                    color: Theme.card
                    border.color: Theme.cardStroke
                    RowLayout {
                        id: firstRow
                        visible: composeModel.teamPicker
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                        PlainLabel {
                            text: composeModel.teamTitle
                            color: Theme.ink
                            font.pixelSize: Theme.body
                        }
                        Item { Layout.fillWidth: true }
                        PlainComboBox {
                            objectName: "composeTeam"
                            Layout.preferredWidth: 200
                            model: composeModel.teamLabels
                            currentIndex: composeModel.teamIndex
                            onActivated: (index) => composeModel.pickTeam(index)
                            font.pixelSize: Theme.body
                        }
                    }
                    ColumnLayout {
                        id: handoffLines
                        visible: !composeModel.teamPicker
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                        spacing: 5
                        PlainLabel {
                            objectName: "composeHeadline"
                            Layout.fillWidth: true
                            text: composeModel.headline
                            color: Theme.ink
                            font.pixelSize: Theme.headline
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        PlainLabel {
                            objectName: "composeCallout"
                            Layout.fillWidth: true
                            text: composeModel.callout
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.callout
                            wrapMode: Text.Wrap
                        }
                    }
                }

                // "To": the search and one switch per teammate shown.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    PlainLabel {
                        text: composeModel.toTitle
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.callout
                        font.weight: Font.DemiBold
                        leftPadding: 4
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: toRows.implicitHeight + 20
                        radius: 8
                        color: Theme.card
                        border.color: Theme.cardStroke
                        ColumnLayout {
                            id: toRows
                            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 10 }
                            spacing: 8
                            TextField {
                                id: searchField
                                objectName: "composeSearch"
                                Layout.fillWidth: true
                                text: composeModel.search
                                onTextEdited: composeModel.search = text
                                font.pixelSize: Theme.body
                                color: Theme.ink
                                Accessible.name: composeModel.searchAccessible
                                background: FieldBox {}
                                Keys.onReturnPressed: (event) => sheet.returnKey(event, searchField, false)
                                Keys.onEnterPressed: (event) => sheet.returnKey(event, searchField, false)
                                Prompt {
                                    anchors { fill: parent; leftMargin: searchField.leftPadding; rightMargin: searchField.rightPadding }
                                    verticalAlignment: Text.AlignVCenter
                                    visible: searchField.text === "" && !searchField.inputMethodComposing
                                    text: composeModel.searchPrompt
                                }
                            }
                            PlainLabel {
                                objectName: "composeEmpty"
                                visible: composeModel.emptyText !== ""
                                text: composeModel.emptyText
                                color: Theme.secondaryInk
                                font.pixelSize: Theme.body
                            }
                            Repeater {
                                model: composeModel.members
                                delegate: Item {
                                    id: memberRow
                                    required property var modelData
                                    objectName: "member:" + modelData.username
                                    Layout.fillWidth: true
                                    Layout.preferredWidth: toRows.width
                                    implicitHeight: Math.max(labels.implicitHeight, memberSwitch.implicitHeight)
                                    Column {
                                        id: labels
                                        anchors { left: parent.left; right: memberSwitch.left; rightMargin: 8
                                                  verticalCenter: parent.verticalCenter }
                                        spacing: 1
                                        Row {
                                            PlainLabel {
                                                text: memberRow.modelData.handle
                                                color: { Theme.people; return Theme.name(memberRow.modelData.username, 0) }
                                                font.pixelSize: Theme.body
                                            }
                                            PlainLabel {
                                                text: memberRow.modelData.suffix
                                                color: Theme.ink
                                                font.pixelSize: Theme.body
                                            }
                                        }
                                        PlainLabel {
                                            width: parent.width
                                            visible: text !== ""
                                            text: memberRow.modelData.detail
                                            color: Theme.secondaryInk
                                            font.pixelSize: Theme.caption
                                            elide: Text.ElideRight
                                        }
                                    }
                                    Switch {
                                        id: memberSwitch
                                        objectName: "memberSwitch:" + memberRow.modelData.username
                                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                                        Accessible.name: memberRow.modelData.accessible
                                        checked: memberRow.modelData.on
                                        onToggled: composeModel.select(memberRow.modelData.username, checked)
                                        palette.highlight: Theme.switchOn
                                        palette.dark: Theme.switchOn
                                    }
                                }
                            }
                        }
                    }
                }

                ReplyOwnerPicker {
                    objectName: "composeOwner"
                    visible: composeModel.groupAsk
                    Layout.fillWidth: true
                    owner: composeModel.replyOwner
                    choices: composeModel.ownerChoices
                    onPicked: (owner) => composeModel.replyOwner = owner
                }

                TextField {
                    id: subjectField
                    objectName: "composeSubject"
                    visible: composeModel.subjectShown
                    Layout.fillWidth: true
                    text: composeModel.subject
                    onTextEdited: composeModel.subject = text
                    font.pixelSize: Theme.body
                    color: Theme.ink
                    Accessible.name: composeModel.subjectTitle
                    background: FieldBox {}
                    Keys.onReturnPressed: (event) => sheet.returnKey(event, subjectField, false)
                    Keys.onEnterPressed: (event) => sheet.returnKey(event, subjectField, false)
                    Prompt {
                        anchors { fill: parent; leftMargin: subjectField.leftPadding; rightMargin: subjectField.rightPadding }
                        verticalAlignment: Text.AlignVCenter
                        visible: subjectField.text === "" && !subjectField.inputMethodComposing
                        text: composeModel.subjectTitle
                    }
                }

                // The message, 3 to 10 lines high.
                TextArea {
                    id: messageField
                    objectName: "composeText"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(Math.max(contentHeight, 3 * lineHeight), 10 * lineHeight)
                                            + topPadding + bottomPadding
                    readonly property real lineHeight: fontMetrics.lineSpacing
                    textFormat: TextArea.PlainText
                    wrapMode: TextEdit.Wrap
                    text: composeModel.text
                    onTextChanged: composeModel.text = text
                    font.pixelSize: Theme.body
                    color: Theme.ink
                    Accessible.name: composeModel.prompt
                    background: FieldBox {}
                    Keys.onReturnPressed: (event) => sheet.returnKey(event, messageField, true)
                    Keys.onEnterPressed: (event) => sheet.returnKey(event, messageField, true)
                    FontMetrics { id: fontMetrics; font: messageField.font }
                    Prompt {
                        anchors { left: parent.left; right: parent.right; top: parent.top
                                  leftMargin: messageField.leftPadding; rightMargin: messageField.rightPadding
                                  topMargin: messageField.topPadding }
                        visible: messageField.text === "" && !messageField.inputMethodComposing
                        text: composeModel.prompt
                    }
                }
            }
        }

        PlainLabel {
            objectName: "composeError"
            visible: composeModel.errorShown
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 8
            text: composeModel.error
            color: Theme.alert
            font.pixelSize: Theme.callout
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 4
            Layout.bottomMargin: 16
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "composeCancel"
                text: composeModel.cancelTitle
                enabled: !composeModel.sending
                onClicked: sheet.done()
            }
            SendButton {
                objectName: "composeSend"
                text: composeModel.sendTitle
                enabled: composeModel.ready
                onClicked: composeModel.submit()
            }
        }
    }
}
