// The chat list: the answers to continue, the request sections and one
// foldable, draggable section per team, as one list of rows by kind
// (ChatListModel's). A click selects a thread; while the list has the
// keyboard, Up and Down step through the threads as shown.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

SidebarSurface {
    id: surface
    property ChatListModel model

    objectName: "chatListSurface"

    ListView {
        id: list
        objectName: "chatList"
        anchors { fill: parent; topMargin: 6; bottomMargin: 6 }
        model: surface.model
        focus: true
        activeFocusOnTab: true
        keyNavigationEnabled: false
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // The Store steps through the rows as shown; the list's own arrow
        // handling must not run as well.
        Keys.onUpPressed: (event) => { surface.model.step(-1); event.accepted = true }
        Keys.onDownPressed: (event) => { surface.model.step(1); event.accepted = true }
        ScrollBar.vertical: ScrollBar {}

        // Rows that fold away, come back, or move between sections fade
        // with an ease-out over 0.18 s. Their places change at once: a
        // transition of `y` keeps the place it computed when it started, and
        // rows that measure themselves after that (wrapped sender lines)
        // were left lying over their neighbours.
        delegate: Item {
            id: entry
            required property int index
            required property string kind
            required property string title
            required property string answer
            required property string thread
            required property string subject
            required property bool strong
            required property string age
            required property bool hasSender
            required property string sender
            required property string senderFrom
            required property int senderShade
            required property string senderText
            required property int unseen
            required property string teamLine
            required property bool asksYou
            required property bool resolved
            required property bool inRequests
            required property string unpinTip
            required property string unpinLabel
            required property string menuText
            required property bool picked
            required property string team
            required property bool pinned
            required property string newMessageText
            required property string environmentText
            required property string leaveText

            objectName: kind + ":" + (thread !== "" ? thread : team !== "" ? team : title)
            width: ListView.view ? ListView.view.width : 0
            height: loader.item ? loader.item.implicitHeight : 0

            // Rows that come back or move between sections fade in with an
            // ease-out over 0.18 s. The list's own add and remove transitions
            // are not used: the places they compute are those of the moment
            // they start, and rows that measure themselves after that
            // (wrapped lines) were left lying over their neighbours. Rows
            // that go leave at once: a row kept for a fade-out
            // (`delayRemove`) keeps its old place while the rows after it
            // move up into it, so both were drawn over each other.
            ListView.onAdd: fadeIn.start()
            NumberAnimation {
                id: fadeIn
                target: entry
                property: "opacity"
                from: 0
                to: 1
                duration: 180
                easing.type: Easing.OutQuad
            }

            Loader {
                id: loader
                width: parent.width
                sourceComponent: ({
                    answersHeader: sectionTitle,
                    requestHeader: sectionTitle,
                    answer: answerEntry,
                    teamHeader: teamHeader,
                    teamEmpty: teamEmpty,
                    request: threadEntry,
                    thread: threadEntry
                })[entry.kind]
            }

            Component {
                id: sectionTitle
                Item {
                    implicitHeight: 26
                    PlainLabel {
                        objectName: "sectionTitle"
                        anchors { left: parent.left; right: parent.right; leftMargin: 20; rightMargin: 10
                                  verticalCenter: parent.verticalCenter }
                        text: entry.title
                        elide: Text.ElideRight
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.subheadline
                        font.weight: Font.DemiBold
                    }
                }
            }

            Component {
                id: answerEntry
                Item {
                    implicitHeight: answerColumn.implicitHeight + 8
                    ColumnLayout {
                        id: answerColumn
                        anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 20
                                  rightMargin: 20; topMargin: 4 }
                        spacing: 5
                        PlainLabel {
                            objectName: "answerSubject"
                            Layout.fillWidth: true
                            text: entry.title
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.ink
                            font.pixelSize: Theme.body
                            font.weight: Font.Medium
                        }
                        PlainLabel {
                            objectName: "answerText"
                            Layout.fillWidth: true
                            text: entry.answer
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.callout
                        }
                        AbstractButton {
                            id: continueButton
                            objectName: "continueButton"
                            text: surface.model.continueText
                            Accessible.name: text
                            contentItem: PlainLabel {
                                text: continueButton.text
                                color: Theme.accentText
                                font.pixelSize: Theme.body
                            }
                            onClicked: surface.model.continueWith(entry.thread)
                        }
                    }
                }
            }

            Component {
                id: teamHeader
                Item {
                    implicitHeight: 30
                    FoldHeader {
                        id: fold
                        anchors.fill: parent
                        key: entry.team
                        label: entry.title
                        unseen: entry.unseen
                        pinned: entry.pinned
                        menu: [
                            ChatMenuItem {
                                objectName: "newMessageItem"
                                text: entry.newMessageText
                                onTriggered: surface.model.newMessage(entry.team)
                            },
                            ChatMenuItem {
                                objectName: "environmentItem"
                                text: entry.environmentText
                                onTriggered: surface.model.openEnvironment(entry.team)
                            },
                            MenuSeparator {},
                            PinButton { team: entry.team; label: entry.title },
                            MenuSeparator {},
                            ChatMenuItem {
                                objectName: "collapseAllItem"
                                text: surface.model.collapseAllText
                                onTriggered: surface.model.collapseAll()
                            },
                            ChatMenuItem {
                                objectName: "expandAllItem"
                                text: surface.model.expandAllText
                                onTriggered: surface.model.expandAll()
                            },
                            MenuSeparator {},
                            ChatMenuItem {
                                objectName: "leaveItem"
                                destructive: true
                                text: entry.leaveText
                                onTriggered: surface.model.leave(entry.team)
                            }
                        ]
                    }
                    TeamDragDrop {
                        team: entry.team
                        shown: surface.model.shown
                        header: fold
                    }
                }
            }

            Component {
                id: teamEmpty
                Item {
                    implicitHeight: 24
                    PlainLabel {
                        objectName: "teamEmptyText"
                        anchors { left: parent.left; right: parent.right; leftMargin: 20; rightMargin: 10
                                  verticalCenter: parent.verticalCenter }
                        text: entry.title
                        elide: Text.ElideRight
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.callout
                    }
                }
            }

            Component {
                id: threadEntry
                SidebarRow {
                    objectName: "sidebarRow"
                    width: entry.width
                    picked: entry.picked
                    onPick: {
                        list.forceActiveFocus()
                        surface.model.select(entry.thread)
                    }
                    ThreadRow {
                        width: parent.width
                        subject: entry.subject
                        strong: entry.strong
                        age: entry.age
                        hasSender: entry.hasSender
                        sender: entry.sender
                        senderFrom: entry.senderFrom
                        senderShade: entry.senderShade
                        senderText: entry.senderText
                        unseen: entry.unseen
                        teamLine: entry.teamLine
                        asksYou: entry.asksYou
                        resolved: entry.resolved
                        inRequests: entry.inRequests
                        unpinTip: entry.unpinTip
                        unpinLabel: entry.unpinLabel
                        asksYouText: surface.model.asksYouText
                        resolvedText: surface.model.resolvedText
                        onUnpin: surface.model.unpin(entry.thread)
                    }
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (point) => {
                            if (entry.menuText !== "")
                                rowMenu.popup(entry, point.position)
                        }
                    }
                    Menu {
                        id: rowMenu
                        objectName: "rowMenu"
                        ChatMenuItem {
                            objectName: "rowMenuItem"
                            text: entry.menuText
                            onTriggered: surface.model.pressMenu(entry.thread)
                        }
                    }
                }
            }
        }
    }
}
