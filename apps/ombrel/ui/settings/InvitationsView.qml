// The invitations popover: the pending team invitations with Accept and
// Decline, or a line saying there are none. Every text, flag and rule is
// InvitationsModel's; this file lays them out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

// A fixed width; the height follows the content.
Item {
    id: form
    objectName: "invitationsView"
    readonly property string name: "InvitationsView"
    readonly property alias model: invitationsModel
    implicitWidth: invitationsModel.width
    implicitHeight: column.implicitHeight

    InvitationsModel { id: invitationsModel }

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top }
        spacing: 12

        FormSection {
            header: invitationsModel.header
            PlainLabel {
                objectName: "invitationsEmpty"
                visible: invitationsModel.empty
                Layout.fillWidth: true
                text: invitationsModel.emptyText
                wrapMode: Text.Wrap
                color: Theme.secondaryInk
                font.pixelSize: Theme.body
            }
            Repeater {
                model: invitationsModel.rows
                delegate: RowLayout {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "invitation" + index
                    Layout.fillWidth: true
                    spacing: 12
                    enabled: invitationsModel.rowsEnabled
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel {
                            objectName: "invitationTeam"
                            Layout.fillWidth: true
                            text: row.modelData.team
                            maximumLineCount: 1
                            elide: Text.ElideRight
                            color: Theme.ink
                            font.pixelSize: Theme.body
                            font.weight: Font.DemiBold
                        }
                        PlainLabel {
                            objectName: "invitationDetail"
                            Layout.fillWidth: true
                            text: row.modelData.detail
                            elide: Text.ElideRight
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.callout
                        }
                    }
                    Item { Layout.minimumWidth: 8 }
                    TintedButton {
                        objectName: "declineButton"
                        text: invitationsModel.declineTitle
                        tint: Theme.control
                        onClicked: invitationsModel.decline(row.modelData.id)
                    }
                    TintedButton {
                        objectName: "acceptButton"
                        text: invitationsModel.acceptTitle
                        prominent: true
                        tint: Theme.accent
                        labelColor: Theme.onAccent
                        onClicked: invitationsModel.accept(row.modelData.id)
                    }
                }
            }
        }
    }
}
