// A list beside a detail. The list shows inline, 250 wide with a divider,
// unless folded or the window is narrow; the sidebar button goes into the
// window's toolbar (Env.toolbar) and folds the list, or in a narrow window
// opens it in a 250 by 320 popover. The rules are SidebarModel's.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: adaptive
    // The list's name ("Conversations", "David", "Parts"), the pane's
    // selection ("" for none), and the two views.
    property string listName
    property string selection
    property Component sidebar
    property Component detail
    readonly property alias model: sidebarModel

    SidebarModel {
        id: sidebarModel
        compact: adaptive.Env.compactWindow
        listName: adaptive.listName
        selection: adaptive.selection
    }

    Loader {
        id: inlineList
        objectName: "inlineList"
        active: sidebarModel.listInline
        visible: active
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: active ? sidebarModel.listWidth : 0
        sourceComponent: adaptive.sidebar
    }
    Rectangle {
        id: divider
        objectName: "divider"
        visible: inlineList.active
        anchors { left: inlineList.right; top: parent.top; bottom: parent.bottom }
        width: visible ? 1 : 0
        color: Theme.cardStroke
    }
    Loader {
        id: detailView
        objectName: "detail"
        anchors { left: divider.right; right: parent.right; top: parent.top; bottom: parent.bottom }
        sourceComponent: adaptive.detail
    }

    ToolbarButton {
        id: sidebarButton
        objectName: "sidebarButton"
        parent: adaptive.Env.toolbar ? adaptive.Env.toolbar : adaptive
        symbol: sidebarModel.symbol
        title: sidebarModel.label
        tip: sidebarModel.label
        onClicked: sidebarModel.toggle()

        Popover {
            objectName: "sidebarPopover"
            anchor: sidebarButton
            shown: sidebarModel.showingList
            onDismissed: sidebarModel.showingList = false
            width: sidebarModel.popoverWidth
            height: sidebarModel.popoverHeight
            padding: 0
            contentItem: Loader {
                active: sidebarModel.showingList
                sourceComponent: adaptive.sidebar
            }
        }
    }
}
