// The chats pane: the chat list beside the open conversation. With none
// open the detail says "Loading" while a selected thread loads, else "Pick
// a conversation". "Continue with answer" opens the continue sheet, which
// stays open while it sends. Every text and rule is ChatListModel's.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: chats
    objectName: "chatsView"
    readonly property string name: "ChatsView"
    readonly property alias model: chatList

    ChatListModel { id: chatList }

    AdaptiveSidebar {
        id: adaptive
        objectName: "chatsSidebar"
        anchors.fill: parent
        listName: chatList.listName
        selection: chatList.selection
        sidebar: Component {
            ChatList { model: chatList }
        }
        detail: Component {
            Rectangle {
                objectName: "chatDetail"
                color: Theme.canvas
                // By file: the conversation's view, its sheets and
                // bubbles are read when a chat opens, not with the pane.
                Loader {
                    objectName: "threadDetailLoader"
                    anchors.fill: parent
                    active: chatList.hasOpen
                    source: "ThreadDetail.qml"
                }
                Column {
                    objectName: "emptyDetail"
                    visible: !chatList.hasOpen
                    anchors.centerIn: parent
                    spacing: 8
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 30
                        height: 30
                        name: chatList.emptySymbol
                        color: Theme.tertiaryInk
                    }
                    PlainLabel {
                        objectName: "emptyDetailText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: chatList.emptyText
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.body
                    }
                }
            }
        }
    }

    // The continue sheet, modal as the root view's new-message sheet.
    // Closing it by any means (done, Escape) clears the continuation; while
    // it sends it stays. The Loader passes the keyboard on to the sheet, so
    // Return reaches its continue button.
    Popover {
        id: continueSheet
        objectName: "continuePopover"
        modal: true
        shown: chatList.continuingShown
        locked: sheetLoader.item ? sheetLoader.item.busy : false
        onDismissed: chatList.stopContinuing()
        contentItem: Loader {
            id: sheetLoader
            objectName: "continueSheetLoader"
            focus: true
            active: chatList.continuingShown
            sourceComponent: ContinueAnswerSheet {
                objectName: "continueSheet"
                answer: chatList.continuing
                onDone: chatList.stopContinuing()
            }
        }
    }
}
