// The people of one team in its place: the title with the user's level and
// "Invite" for the lead and admins, the inline invite editor, the card of
// member and invitation rows with their level menus, the levels legend and
// the leave button; removing a member asks first. Every text, flag and rule
// is PeopleModel's; this file lays them out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: section
    objectName: "peopleSection"
    property string team
    readonly property alias model: peopleModel
    spacing: 10

    PeopleModel { id: peopleModel; team: section.team }

    SectionTitle {
        Layout.fillWidth: true
        title: peopleModel.title
        detail: peopleModel.detail
        ToolButton {
            id: inviteButton
            objectName: "inviteButton"
            visible: peopleModel.manages
            enabled: !peopleModel.inviting
            text: qsTr("Invite")
            font.pixelSize: Theme.callout
            contentItem: Row {
                spacing: 4
                opacity: inviteButton.enabled ? 1 : 0.45
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    name: "person.badge.plus"
                    color: Theme.accentText
                }
                PlainLabel {
                    text: inviteButton.text
                    font: inviteButton.font
                    color: Theme.accentText
                }
            }
            onClicked: peopleModel.inviting = true
        }
    }

    Loader {
        objectName: "inviteEditorSlot"
        Layout.fillWidth: true
        active: peopleModel.inviting
        visible: active
        sourceComponent: InviteEditor {
            team: section.team
            onDone: peopleModel.inviting = false
        }
    }

    Card {
        objectName: "peopleCard"
        Layout.fillWidth: true
        visible: peopleModel.rows.length > 0

        Repeater {
            model: peopleModel.list
            delegate: ColumnLayout {
                id: row
                required property int index
                required property bool invitation
                required property string member
                required property string shown
                required property string colourName
                required property string level
                required property string title
                required property string help
                required property bool changeable
                required property var choices
                required property bool you
                required property bool divider
                objectName: "peopleRow" + index
                Layout.fillWidth: true
                spacing: 0

                Rectangle {
                    objectName: "divider"
                    visible: row.divider
                    Layout.fillWidth: true
                    Layout.leftMargin: 36
                    implicitHeight: 1
                    color: Theme.cardStroke
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.topMargin: 9
                    Layout.bottomMargin: 9
                    spacing: 10

                    Item {
                        implicitWidth: 16
                        implicitHeight: 16
                        Rectangle {
                            objectName: "dot"
                            visible: !row.invitation
                            anchors.centerIn: parent
                            width: 8
                            height: 8
                            radius: 4
                            color: Theme.people, Theme.dot(row.colourName)
                        }
                        Icon {
                            objectName: "envelope"
                            visible: row.invitation
                            anchors.centerIn: parent
                            width: 12
                            height: 12
                            name: "envelope"
                            color: Theme.secondaryInk
                        }
                    }
                    PlainLabel {
                        objectName: "shown"
                        Layout.fillWidth: row.invitation ? true : false
                        Layout.maximumWidth: row.invitation ? -1 : implicitWidth
                        text: row.shown
                        maximumLineCount: 1
                        elide: row.invitation ? Text.ElideMiddle : Text.ElideRight
                        font.pixelSize: Theme.body
                        color: row.invitation ? Theme.ink
                                                        : (Theme.people, Theme.name(row.colourName, 0))
                    }
                    PlainLabel {
                        objectName: "invitedMark"
                        visible: row.invitation
                        text: qsTr("invited")
                        font.pixelSize: Theme.caption
                        color: Theme.tertiaryInk
                    }
                    Item { Layout.fillWidth: true; implicitHeight: 1; visible: !row.invitation }

                    LevelMenu {
                        objectName: "levelMenu"
                        visible: row.changeable
                        current: row.level
                        choices: row.choices
                        onPick: level => peopleModel.setLevel(row.member, level)
                        MenuSeparator {}
                        MenuItem {
                            id: dropItem
                            objectName: row.invitation ? "cancelInvitation" : "removeFromTeam"
                            text: row.invitation ? qsTr("Cancel invitation") : qsTr("Remove from team")
                            contentItem: PlainLabel {
                                text: dropItem.text
                                color: Theme.alert
                            }
                            onTriggered: row.invitation ? peopleModel.cancelInvitation(row.member)
                                                                  : peopleModel.askRemove(row.member)
                        }
                    }
                    PlainLabel {
                        id: levelText
                        objectName: "levelText"
                        visible: !row.changeable && row.level !== ""
                        text: row.title
                        font.pixelSize: Theme.callout
                        color: Theme.secondaryInk
                        HoverHandler { id: levelHover }
                        PlainToolTip {
                            visible: levelHover.hovered && row.help !== ""
                            text: row.help
                        }
                    }
                    ToolButton {
                        id: leaveMenuButton
                        objectName: "leaveMenu"
                        visible: row.you
                        opacity: 0.6
                        implicitWidth: 22
                        implicitHeight: 22
                        contentItem: Icon {
                            name: "ellipsis.circle"
                            color: Theme.ink
                        }
                        onClicked: leaveMenu.open()
                        PlainToolTip {
                            visible: leaveMenuButton.hovered
                            text: qsTr("Leave this team")
                        }
                        Menu {
                            id: leaveMenu
                            objectName: "leaveMenuItems"
                            y: leaveMenuButton.height
                            MenuItem {
                                id: leaveItem
                                objectName: "leaveTeamItem"
                                text: qsTr("Leave team\u2026")
                                contentItem: PlainLabel {
                                    text: leaveItem.text
                                    color: Theme.alert
                                }
                                onTriggered: peopleModel.leave()
                            }
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "legend"
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        spacing: 3
        Repeater {
            model: peopleModel.legend
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 6
                PlainLabel {
                    Layout.preferredWidth: 52
                    Layout.alignment: Qt.AlignTop
                    text: modelData.title
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.ink
                }
                PlainLabel {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    text: modelData.text
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryInk
                }
            }
        }
    }

    ToolButton {
        id: leaveButton
        objectName: "leaveButton"
        Layout.topMargin: 2
        text: peopleModel.leaveTitle
        font.pixelSize: Theme.callout
        contentItem: Row {
            spacing: 4
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                name: "rectangle.portrait.and.arrow.right"
                color: Theme.alert
            }
            PlainLabel {
                text: leaveButton.text
                font: leaveButton.font
                color: Theme.alert
            }
        }
        onClicked: peopleModel.leave()
        PlainToolTip {
            visible: leaveButton.hovered
            text: peopleModel.leaveHelp
        }
    }

    Confirm {
        id: removeDialog
        name: "remove"
        shown: peopleModel.removing !== ""
        title: peopleModel.removeTitle
        message: peopleModel.removeMessage
        action: qsTr("Remove")
        onClosed: peopleModel.dismissRemove()
        onConfirmed: peopleModel.confirmRemove()
    }
}
