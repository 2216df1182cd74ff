// One note in the place's notes card: the kind's symbol, the text
// (selectable), the meta line (kind, author, age, the stale mark) and the
// menu of Edit and Forget by the person's rights. `note` holds the Note
// record; the place gives the rights and opens the editor on edit(). Forget
// asks first, then the Store forgets the note.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: row
    objectName: "noteRow"
    property var note
    property bool manages: false
    property bool adds: false
    signal edit()
    readonly property alias model: rowModel
    readonly property bool hovering: hover.hovered
    property bool forgetting: false

    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 20

    NoteRowModel {
        id: rowModel
        note: row.note
        manages: row.manages
        adds: row.adds
    }

    HoverHandler {
        id: hover
    }

    RowLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top
                  leftMargin: 12; rightMargin: 12; topMargin: 10 }
        spacing: 10

        Item {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 20
            Layout.preferredHeight: kindSymbol.height + 1
            Icon {
                id: kindSymbol
                objectName: "kindSymbol"
                y: 1
                anchors.horizontalCenter: parent.horizontalCenter
                name: rowModel.symbol
                color: Theme.secondaryInk
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 4

            TextEdit {
                objectName: "noteText"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: rowModel.text
                color: Theme.ink
                font.pixelSize: Theme.body
                selectionColor: Theme.accent
                selectedTextColor: Theme.onAccent
            }

            RowLayout {
                objectName: "noteMeta"
                Layout.fillWidth: true
                spacing: 5
                PlainLabel {
                    objectName: "kindLabel"
                    text: rowModel.label
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.secondaryInk
                }
                PlainLabel {
                    objectName: "byWord"
                    visible: rowModel.byShown
                    text: rowModel.byWord
                    font.pixelSize: Theme.caption
                    color: Theme.tertiaryInk
                }
                PlainLabel {
                    objectName: "byName"
                    visible: rowModel.byShown
                    text: rowModel.by
                    font.pixelSize: Theme.caption
                    color: Theme.people >= 0 ? Theme.name(rowModel.author, 0) : Theme.ink
                }
                PlainLabel {
                    objectName: "age"
                    text: rowModel.age
                    font.pixelSize: Theme.caption
                    color: Theme.tertiaryInk
                }
                RowLayout {
                    objectName: "staleMark"
                    visible: rowModel.stale
                    spacing: 3
                    Icon {
                        name: "clock.arrow.circlepath"
                        width: 12
                        height: 12
                        color: Theme.secondaryInk
                    }
                    PlainLabel {
                        objectName: "staleText"
                        text: rowModel.staleText
                        font.pixelSize: Theme.caption
                        color: Theme.secondaryInk
                    }
                }
                Item { Layout.fillWidth: true }
            }
        }

        // The flexible space before the menu: at least 8.
        Item {
            Layout.preferredWidth: 8
        }

        ToolButton {
            id: menuButton
            objectName: "noteMenuButton"
            Layout.alignment: Qt.AlignTop
            visible: rowModel.menuShown
            flat: true
            hoverEnabled: true
            Accessible.name: rowModel.menuHelp
            implicitWidth: 22
            implicitHeight: 22
            opacity: row.hovering ? 1 : 0.45
            contentItem: Icon {
                name: "ellipsis.circle"
                color: Theme.secondaryInk
            }
            background: Item {}
            onClicked: noteMenu.open()
            PlainToolTip {
                visible: menuButton.hovered && !noteMenu.visible
                text: rowModel.menuHelp
            }

            Menu {
                id: noteMenu
                objectName: "noteMenu"
                y: menuButton.height
                ThreadMenuItem {
                    objectName: "editItem"
                    shown: rowModel.canEdit
                    text: rowModel.editTitle
                    onTriggered: row.edit()
                }
                MenuItem {
                    id: forgetItem
                    objectName: "forgetItem"
                    visible: rowModel.canForget
                    height: visible ? implicitHeight : 0
                    text: rowModel.forgetTitle
                    contentItem: PlainLabel {
                        leftPadding: forgetItem.leftPadding
                        text: forgetItem.text
                        font: forgetItem.font
                        color: Theme.alert
                        verticalAlignment: Text.AlignVCenter
                    }
                    onTriggered: row.forgetting = true
                }
            }
        }
    }

    Confirm {
        name: "forget"
        title: rowModel.forgetQuestion
        message: rowModel.forgetMessage
        action: rowModel.forgetTitle
        shown: row.forgetting
        onConfirmed: rowModel.forget()
        onClosed: row.forgetting = false
    }
}
