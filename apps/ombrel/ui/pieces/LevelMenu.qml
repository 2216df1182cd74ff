// A level shown as a borderless menu button that offers other levels: one
// entry per choice, the current one checked, each with the help of its own
// level; then the caller's extra items, its children. Picking the current
// level does nothing; any other calls pick(level).
import QtQuick
import QtQuick.Controls
import Ombrel

Button {
    id: levelMenu
    property string current
    property var choices: []
    default property alias extra: menu.contentData
    readonly property alias model: menuModel
    readonly property alias menu: menu
    signal pick(string level)

    LevelMenuModel {
        id: menuModel
        current: levelMenu.current
        choices: levelMenu.choices
        onPicked: level => levelMenu.pick(level)
    }

    flat: true
    hoverEnabled: true
    font.pixelSize: Theme.callout
    leftPadding: 4
    rightPadding: 4
    topPadding: 2
    bottomPadding: 2
    text: menuModel.title
    contentItem: PlainLabel {
        objectName: "label"
        text: levelMenu.text
        font: levelMenu.font
        color: Theme.ink
        verticalAlignment: Text.AlignVCenter
    }
    onClicked: menu.open()

    ToolTip {
        id: help
        objectName: "help"
        visible: levelMenu.hovered && !menu.visible
        text: menuModel.help
        delay: 600
        contentItem: PlainLabel {
            text: help.text
            font: help.font
            wrapMode: Text.Wrap
            color: help.palette.toolTipText
        }
    }

    Menu {
        id: menu
        objectName: "levelMenuItems"
        y: levelMenu.height

        // The levels come first, before any item of the caller.
        Instantiator {
            model: menuModel.entries
            delegate: MenuItem {
                id: entry
                required property var modelData
                readonly property bool checkmark: modelData.level === menuModel.checkedLevel
                readonly property string help: modelData.help
                objectName: "level-" + modelData.level
                text: modelData.title
                hoverEnabled: true
                contentItem: Row {
                    spacing: 6
                    Icon {
                        objectName: "checkmark"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 12
                        height: 12
                        name: "checkmark"
                        color: entryLabel.color
                        visible: entry.checkmark
                    }
                    // Titles line up whether checked or not.
                    Item {
                        width: 12
                        height: 1
                        visible: !entry.checkmark
                    }
                    PlainLabel {
                        id: entryLabel
                        text: entry.text
                        font: entry.font
                        color: entry.highlighted ? entry.palette.highlightedText : entry.palette.text
                    }
                }
                ToolTip {
                    id: entryHelp
                    visible: entry.hovered
                    text: entry.help
                    delay: 600
                    contentItem: PlainLabel {
                        text: entryHelp.text
                        font: entryHelp.font
                        wrapMode: Text.Wrap
                        color: entryHelp.palette.toolTipText
                    }
                }
                onTriggered: menuModel.choose(modelData.level)
            }
            // Each change is laid out at once: a closed menu's list leaves
            // them pending, and at the next press on one of its items it
            // would take another item for it.
            onObjectAdded: (index, object) => {
                menu.insertItem(index, object)
                menu.contentItem.forceLayout()
            }
            // The object itself, not its index: when the choices change, the
            // old entries go one by one with the indexes they had before any
            // went, which by then name the caller's items.
            onObjectRemoved: (index, object) => {
                menu.removeItem(object)
                menu.contentItem.forceLayout()
            }
        }
    }
}
