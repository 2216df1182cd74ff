// The detail of the chats pane: the open conversation. The header, the
// messages with their day lines and the replies still being sent, the reply
// options and the reply box; the hand-off and correction sheets hang on it.
// Every value comes from ThreadModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Rectangle {
    id: detail
    objectName: "threadDetail"
    readonly property alias model: threadModel

    color: Theme.canvas
    implicitWidth: 420
    implicitHeight: 480

    ThreadModel {
        id: threadModel
    }

    // Return and Enter send when the reply is ready; with Shift (and any
    // other modifier) they add a line; Ctrl presses the send button. While
    // the input method composes, the key is its own.
    function replyKey(event) {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        if (replyField.inputMethodComposing) {
            event.accepted = false
            return
        }
        event.accepted = true
        if (event.modifiers & Qt.ShiftModifier) {
            if (replyField.selectedText.length > 0)
                replyField.remove(replyField.selectionStart, replyField.selectionEnd)
            replyField.insert(replyField.cursorPosition, "\n")
            return
        }
        if (event.modifiers & Qt.ControlModifier) {
            sendButton.press()
            return
        }
        if (threadModel.ready)
            threadModel.send()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The header.
        RowLayout {
            objectName: "threadHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                PlainLabel {
                    objectName: "threadSubject"
                    Layout.fillWidth: true
                    text: threadModel.subject
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.ink
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Row {
                    objectName: "linkedQuestion"
                    visible: threadModel.linkedQuestion
                    spacing: 4
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 10
                        height: 10
                        name: "link"
                        color: Theme.secondaryInk
                    }
                    PlainLabel {
                        text: threadModel.linkedQuestionText
                        font.pixelSize: Theme.caption
                        color: Theme.secondaryInk
                    }
                }
                Flow {
                    objectName: "participants"
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: threadModel.participants
                        delegate: Row {
                            required property string modelData
                            required property int index
                            objectName: "participant" + index
                            spacing: 4
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 7
                                height: 7
                                radius: 3.5
                                color: Theme.people, Theme.dot(parent.modelData)
                            }
                            PlainLabel {
                                objectName: "participantLabel"
                                text: threadModel.participantLabels[parent.index] ?? ""
                                font.pixelSize: Theme.caption
                                color: Theme.secondaryInk
                            }
                        }
                    }
                }
            }

            ToolButton {
                id: unpinButton
                objectName: "unpinButton"
                visible: threadModel.unpinShown
                flat: true
                Accessible.name: threadModel.unpinLabel
                implicitWidth: 26
                implicitHeight: 26
                contentItem: Icon {
                    name: "pin.slash"
                    color: Theme.secondaryInk
                }
                background: Item {}
                onClicked: threadModel.unpin()
                PlainToolTip {
                    visible: unpinButton.hovered
                    text: threadModel.unpinHelp
                }
            }

            ToolButton {
                id: actionsButton
                objectName: "actionsButton"
                visible: threadModel.menuShown
                flat: true
                Accessible.name: threadModel.menuLabel
                implicitWidth: 26
                implicitHeight: 26
                contentItem: Icon {
                    name: "ellipsis.circle"
                    color: Theme.secondaryInk
                }
                background: Item {}
                onClicked: actionsMenu.open()

                Menu {
                    id: actionsMenu
                    objectName: "actionsMenu"
                    y: actionsButton.height
                    ThreadMenuItem {
                        objectName: "correctItem"
                        shown: threadModel.canCorrect
                        text: threadModel.correctText
                        onTriggered: threadModel.startCorrection()
                    }
                    ThreadMenuItem {
                        objectName: "openOriginalItem"
                        shown: threadModel.canOpenOriginal
                        text: threadModel.openOriginalText
                        onTriggered: threadModel.openOriginal()
                    }
                    ThreadMenuItem {
                        objectName: "askAnotherItem"
                        shown: threadModel.canHandOff
                        text: threadModel.askAnotherText
                        onTriggered: threadModel.startHandoff("linked")
                    }
                    ThreadMenuItem {
                        objectName: "addItem"
                        shown: threadModel.canHandOff
                        text: threadModel.addText
                        onTriggered: threadModel.startHandoff("add")
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.fieldStroke
        }

        // The messages, built as they scroll into view.
        ListView {
            id: messageList
            objectName: "messageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            leftMargin: 18
            rightMargin: 18
            boundsBehavior: Flickable.StopAtBounds
            model: threadModel.rows
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            delegate: Column {
                id: row
                required property string id
                required property var message
                required property bool mine
                required property bool header
                required property var ticker
                required property bool startsDay
                required property real at
                required property int dayTop
                required property int bubbleTop
                objectName: "row" + id
                width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
                spacing: 0

                Item {
                    visible: row.startsDay
                    width: 1
                    height: row.dayTop
                }
                DayLine {
                    objectName: "dayLine"
                    visible: row.startsDay
                    anchors.horizontalCenter: parent.horizontalCenter
                    at: row.at
                    // "Today" and "Yesterday" move on at midnight.
                    now: threadModel.now
                }
                Item {
                    visible: row.startsDay
                    width: 1
                    height: 14
                }
                Item {
                    width: 1
                    height: row.bubbleTop
                }
                Bubble {
                    objectName: "bubble"
                    width: row.width
                    message: row.message
                    mine: row.mine
                    header: row.header
                    ticker: row.ticker
                    plain: threadModel.plain
                    onRetry: threadModel.retry(Number(row.id))
                }
            }

            // The list's padding above and below is its header and footer:
            // positionViewAtEnd brings the footer in, not a bottom margin.
            header: Item {
                width: 1
                height: 16
            }
            footer: Item {
                width: messageList.width - messageList.leftMargin - messageList.rightMargin
                height: (threadModel.outcomeShown ? outcome.height + 18 : 0) + 16
                Rectangle {
                    id: outcome
                    objectName: "outcome"
                    visible: threadModel.outcomeShown
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 16
                    width: outcomeRow.implicitWidth + 24
                    height: outcomeRow.implicitHeight + 12
                    radius: height / 2
                    color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.12)
                    Row {
                        id: outcomeRow
                        anchors.centerIn: parent
                        spacing: 4
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 12
                            height: 12
                            name: "checkmark.circle"
                            color: Theme.secondaryInk
                        }
                        PlainLabel {
                            objectName: "outcomeText"
                            text: threadModel.outcomeText
                            font.pixelSize: Theme.callout
                            color: Theme.secondaryInk
                        }
                    }
                }
            }

            // When the rows come or go the last one is brought to the bottom
            // edge, once laid out. Rows measure themselves as they are built
            // near the end, which changes the content's height: until the
            // user scrolls, the list keeps the end in sight as it (or the
            // list's own height) changes.
            property bool followsEnd: true
            onCountChanged: {
                followsEnd = true
                Qt.callLater(messageList.showEnd)
            }
            onContentHeightChanged: if (followsEnd) Qt.callLater(messageList.showEnd)
            // Laid out before the window had its size, the end sits at the
            // bottom edge again once the list has its height.
            onHeightChanged: if (followsEnd) Qt.callLater(messageList.showEnd)
            onMovementStarted: followsEnd = false
            Component.onCompleted: Qt.callLater(messageList.showEnd)
            function showEnd() {
                if (count === 0 || !followsEnd)
                    return
                forceLayout()
                positionViewAtEnd()
            }
        }

        // The reply options.
        ColumnLayout {
            objectName: "replyOptions"
            visible: threadModel.optionsShown
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 6
            spacing: 5

            ReplyOwnerPicker {
                objectName: "ownerPicker"
                visible: threadModel.canNameOwner
                owner: threadModel.replyOwner
                choices: threadModel.otherParticipants
                onPicked: chosen => threadModel.replyOwner = chosen
            }
            CheckBox {
                id: shareBox
                objectName: "shareBox"
                visible: threadModel.canShare
                checked: threadModel.returnToParent
                text: threadModel.shareText
                font.pixelSize: Theme.callout
                padding: 0
                contentItem: PlainLabel {
                    leftPadding: shareBox.indicator.width + 6
                    text: shareBox.text
                    font: shareBox.font
                    color: Theme.ink
                    verticalAlignment: Text.AlignVCenter
                }
                onToggled: threadModel.returnToParent = checked
            }
            PlainLabel {
                objectName: "shareNote"
                visible: threadModel.canShare && threadModel.returnToParent
                text: threadModel.shareNote
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
        }

        // The reply box.
        Rectangle {
            id: composer
            objectName: "composer"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 6
            Layout.bottomMargin: 14
            implicitHeight: composerColumn.implicitHeight + 22
            radius: 14
            color: Theme.field
            border.width: 1
            border.color: replyField.activeFocus ? Theme.fieldFocus : Theme.fieldStroke

            TapHandler {
                onTapped: replyField.forceActiveFocus()
            }

            ColumnLayout {
                id: composerColumn
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 12
                anchors.bottomMargin: 10
                spacing: 10

                ScrollView {
                    id: replyScroll
                    Layout.fillWidth: true
                    // The text wraps, so there is nothing to scroll sideways;
                    // a horizontal bar would lie over the one-line box and
                    // take the click meant for the text.
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    // One line up to eight, then it scrolls.
                    Layout.preferredHeight: Math.min(replyField.implicitHeight,
                                                     replyField.topPadding + replyField.bottomPadding
                                                     + 8 * replyMetrics.height)
                    TextArea {
                        id: replyField
                        objectName: "replyField"
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 14
                        color: Theme.ink
                        padding: 0
                        background: Item {}
                        focus: true
                        text: threadModel.draft
                        onTextChanged: if (text !== threadModel.draft) threadModel.draft = text
                        Keys.onPressed: event => detail.replyKey(event)
                        PlainLabel {
                            objectName: "replyPlaceholder"
                            visible: replyField.length === 0 && !replyField.inputMethodComposing
                            text: threadModel.placeholder
                            font: replyField.font
                            color: Theme.tertiaryInk
                        }
                    }
                }
                FontMetrics {
                    id: replyMetrics
                    font: replyField.font
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    PlainLabel {
                        objectName: "replyHint"
                        Layout.fillWidth: true
                        text: threadModel.hint
                        font.pixelSize: Theme.caption
                        color: Theme.tertiaryInk
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    AbstractButton {
                        id: sendButton
                        objectName: "sendButton"
                        implicitWidth: 28
                        implicitHeight: 28
                        enabled: threadModel.ready
                        Accessible.name: threadModel.sendHelp
                        function press() {
                            if (enabled)
                                clicked()
                        }
                        background: Rectangle {
                            radius: 14
                            color: threadModel.ready ? Theme.accent
                                                     : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.12)
                        }
                        contentItem: Icon {
                            name: "arrow.up"
                            color: threadModel.ready ? Theme.onAccent
                                                     : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.45)
                        }
                        leftPadding: 7
                        rightPadding: 7
                        topPadding: 7
                        bottomPadding: 7
                        onClicked: threadModel.send()
                        PlainToolTip {
                            visible: sendButton.hovered
                            text: threadModel.sendHelp
                        }
                    }
                }
            }
        }
    }

    // The hand-off sheet and the correction sheet: modal, as the root view's
    // new-message sheet, so that the rest of the window takes no press
    // while one shows; locked while they send. Each acts on the thread it
    // was opened for, which ThreadModel keeps until it closes.
    Popover {
        id: composeSheet
        objectName: "handoffSheet"
        modal: true
        shown: threadModel.handoffShown
        locked: composeView.busy
        onDismissed: threadModel.endHandoff()
        ComposeView {
            id: composeView
            objectName: "handoffView"
            handoff: threadModel.handoff
            parentThread: threadModel.handoffParent
            onDone: threadModel.endHandoff()
        }
    }
    Popover {
        id: correctSheet
        objectName: "correctSheet"
        modal: true
        shown: threadModel.correcting
        locked: correctView.busy
        onDismissed: threadModel.endCorrection()
        CorrectAnswerSheet {
            id: correctView
            objectName: "correctView"
            thread: threadModel.correctionThread
            seq: threadModel.correctionSeq
            previous: threadModel.correctionPrevious
            onDone: threadModel.endCorrection()
        }
    }
}
