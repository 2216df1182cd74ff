// One conversation of the chat list: the subject with its age (or, in a
// request section while the pointer is over it, the unpin button), the
// sender line of the latest message with the unseen count, and the team
// line of a request or the "Asks you" and "Resolved" labels. Every text is
// ChatListModel's; `unpin` asks the list to move the thread to its team.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: threadRow
    property string subject
    property bool strong: false
    property string age
    property bool hasSender: false
    property string sender
    property string senderFrom
    property int senderShade: 0
    property string senderText
    property int unseen: 0
    property string teamLine
    property bool asksYou: false
    property bool resolved: false
    property bool inRequests: false
    property string unpinTip
    property string unpinLabel
    property string asksYouText
    property string resolvedText
    readonly property bool hovering: hover.hovered
    signal unpin()

    objectName: "threadRow"
    implicitWidth: 200
    implicitHeight: column.implicitHeight + 6

    HoverHandler { id: hover }

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; topMargin: 3 }
        spacing: 3

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            PlainLabel {
                objectName: "rowSubject"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: threadRow.subject
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.ink
                font.pixelSize: Theme.body
                font.weight: threadRow.strong ? Font.DemiBold : Font.Medium
            }
            PlainLabel {
                objectName: "rowAge"
                visible: !unpinButton.visible
                text: threadRow.age
                color: Theme.tertiaryInk
                font.pixelSize: Theme.caption
            }
            AbstractButton {
                id: unpinButton
                objectName: "unpinButton"
                visible: threadRow.inRequests && threadRow.hovering
                implicitWidth: 16
                implicitHeight: 16
                Accessible.name: threadRow.unpinLabel
                contentItem: Icon {
                    name: "pin.slash"
                    color: Theme.secondaryInk
                }
                onClicked: threadRow.unpin()
                HoverHandler { id: unpinHover }
                PlainToolTip {
                    objectName: "unpinTip"
                    visible: unpinHover.hovered
                    text: threadRow.unpinTip
                }
            }
        }

        // The sender and the text read as one line ("Ann: ..."): the name in
        // full up to half the row, the text in the rest, the count beside.
        Item {
            id: senderLine
            Layout.fillWidth: true
            visible: threadRow.hasSender || threadRow.unseen >= 1
            implicitHeight: Math.max(senderText.visible ? senderText.implicitHeight : 0,
                                     rowBadge.visible ? rowBadge.implicitHeight + 1 : 0)
            readonly property real room: width - (rowBadge.visible ? rowBadge.width + 6 : 0)
            PlainLabel {
                id: senderName
                objectName: "rowSender"
                x: 0
                width: Math.min(implicitWidth, senderLine.room / 2)
                visible: threadRow.hasSender
                text: threadRow.sender
                font.pixelSize: Theme.callout
                font.weight: Font.Medium
                color: { Theme.people; return Theme.name(threadRow.senderFrom, threadRow.senderShade) }
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            PlainLabel {
                id: senderText
                objectName: "rowSenderText"
                x: senderName.width
                width: Math.max(0, senderLine.room - senderName.width)
                visible: threadRow.hasSender
                text: ": " + threadRow.senderText
                font.pixelSize: Theme.callout
                color: Theme.secondaryInk
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            CountBadge {
                id: rowBadge
                objectName: "rowBadge"
                anchors.right: parent.right
                y: 1
                visible: threadRow.unseen >= 1
                count: threadRow.unseen
            }
        }

        PlainLabel {
            objectName: "rowTeamLine"
            Layout.fillWidth: true
            visible: threadRow.teamLine !== ""
            text: threadRow.teamLine
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.secondaryInk
            font.pixelSize: Theme.caption
        }

        RowLayout {
            visible: threadRow.teamLine === "" && (threadRow.asksYou || threadRow.resolved)
            spacing: 8
            Row {
                objectName: "asksYouLabel"
                visible: threadRow.asksYou
                spacing: 3
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 11
                    height: 11
                    name: "questionmark.bubble"
                    color: Theme.secondaryInk
                }
                PlainLabel {
                    text: threadRow.asksYouText
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                }
            }
            Row {
                objectName: "resolvedLabel"
                visible: threadRow.resolved
                spacing: 3
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 11
                    height: 11
                    name: "checkmark.circle"
                    color: Theme.secondaryInk
                }
                PlainLabel {
                    text: threadRow.resolvedText
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                }
            }
        }
    }
}
