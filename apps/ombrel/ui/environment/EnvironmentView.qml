// The environment pane: the teams sidebar ("David", the "New team" button,
// the teams in the one team order with their counts, pins and a spinner
// while a transfer runs) beside the chosen team's place, or the empty state.
// A row is dragged onto another to reorder the teams, takes files dropped
// from a file manager for its team, and steps with the arrow keys. The
// place is made afresh per team id, so another team starts its states over
// while a refresh keeps them. The new-team sheet opens from either "New
// team" button or from the guide. The rules are EnvironmentModel's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: pane
    objectName: "environmentView"
    readonly property string name: "EnvironmentView"
    readonly property alias model: envModel

    EnvironmentModel { id: envModel }

    // Publishes a guide target while its item lives; a second copy of the
    // list (the narrow window's popover) takes over and gives it back.
    function publish(target, item) {
        if (pane.Env.rootView)
            pane.Env.rootView.publishTarget(target, item)
    }
    function unpublish(target, item) {
        const root = pane.Env.rootView
        if (root && root.guideTargets[target] === item)
            root.publishTarget(target, null)
    }

    AdaptiveSidebar {
        id: adaptive
        anchors.fill: parent
        listName: envModel.listName
        selection: envModel.selection

        sidebar: Component {
            Rectangle {
                color: Theme.sidebar
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 20
                        Layout.topMargin: 10
                        Layout.leftMargin: 20
                        Layout.rightMargin: 22
                        PlainLabel {
                            objectName: "environmentListTitle"
                            text: envModel.listName
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.subheadline
                            font.weight: Font.DemiBold
                        }
                        Item { Layout.fillWidth: true }
                        ToolButton {
                            id: newTeamButton
                            objectName: "newTeamButton"
                            implicitWidth: 22
                            implicitHeight: 20
                            flat: true
                            hoverEnabled: true
                            Accessible.name: envModel.newTeamTitle
                            contentItem: Item {
                                Icon {
                                    anchors.centerIn: parent
                                    width: 14
                                    height: 14
                                    name: "plus"
                                    color: Theme.secondaryInk
                                }
                            }
                            background: Item {}
                            PlainToolTip {
                                visible: newTeamButton.hovered
                                text: envModel.newTeamTitle
                            }
                            onClicked: envModel.newTeam()
                            Component.onCompleted: pane.publish("newTeam", newTeamButton)
                            Component.onDestruction: pane.unpublish("newTeam", newTeamButton)
                        }
                    }
                    SidebarSurface {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.topMargin: 6
                        ListView {
                            id: teamList
                            objectName: "teamList"
                            anchors.fill: parent
                            focus: true
                            activeFocusOnTab: true
                            boundsBehavior: Flickable.StopAtBounds
                            model: envModel.rows
                            Component.onCompleted: forceActiveFocus()
                            Keys.onUpPressed: envModel.step(-1)
                            Keys.onDownPressed: envModel.step(1)
                            // A reorder eases the rows to their new places.
                            move: Transition { NumberAnimation { properties: "y"; duration: 180; easing.type: Easing.OutQuad } }
                            displaced: Transition { NumberAnimation { properties: "y"; duration: 180; easing.type: Easing.OutQuad } }

                            delegate: SidebarRow {
                                id: teamRow
                                required property string id
                                required property string label
                                required property bool pinned
                                required property string counts
                                required property bool busy
                                required property bool current
                                // The team's id, for whoever looks for the row.
                                readonly property string team: id
                                objectName: "teamRow-" + id
                                picked: current
                                implicitHeight: rowContent.implicitHeight + 8
                                onPick: {
                                    teamList.forceActiveFocus()
                                    envModel.pick(teamRow.id)
                                }

                                RowLayout {
                                    id: rowContent
                                    width: parent.width
                                    ColumnLayout {
                                        spacing: 1
                                        Layout.fillWidth: true
                                        RowLayout {
                                            spacing: 5
                                            Layout.fillWidth: true
                                            PlainLabel {
                                                objectName: "teamLabel"
                                                text: teamRow.label
                                                color: Theme.ink
                                                font.pixelSize: Theme.body
                                                elide: Text.ElideRight
                                                Layout.fillWidth: false
                                                Layout.maximumWidth: rowContent.width - 40
                                            }
                                            Icon {
                                                id: pinIcon
                                                objectName: "teamPinned"
                                                visible: teamRow.pinned
                                                name: "pin.fill"
                                                color: Theme.tertiaryInk
                                                width: 9
                                                height: 9
                                                Layout.preferredWidth: 9
                                                Layout.preferredHeight: 9
                                                HoverHandler { id: pinHover }
                                                PlainToolTip {
                                                    visible: pinHover.hovered
                                                    text: envModel.pinnedTip
                                                }
                                            }
                                            Item { Layout.fillWidth: true }
                                        }
                                        PlainLabel {
                                            objectName: "teamCounts"
                                            text: teamRow.counts
                                            color: Theme.secondaryInk
                                            font.pixelSize: Theme.caption
                                        }
                                    }
                                    BusyIndicator {
                                        objectName: "teamBusy"
                                        visible: teamRow.busy
                                        running: teamRow.busy
                                        // The style's padding would leave a dot.
                                        padding: 0
                                        implicitWidth: 14
                                        implicitHeight: 14
                                        Layout.preferredWidth: 14
                                        Layout.preferredHeight: 14
                                    }
                                }

                                // Dragged as the team's URL; its drops are
                                // the row's own (files too), with no bar.
                                TeamDragDrop {
                                    team: teamRow.id
                                    shown: envModel.teamIds
                                    header: teamRow
                                    takesDrops: false
                                }
                                DropArea {
                                    objectName: "teamDrop"
                                    anchors.fill: parent
                                    keys: ["text/uri-list"]
                                    onDropped: (drop) => {
                                        const action = envModel.drop(teamRow.id, drop.getDataAsString("text/uri-list"))
                                        if (action !== Qt.IgnoreAction)
                                            drop.accept(action)
                                        else
                                            drop.accepted = false
                                    }
                                }
                                TapHandler {
                                    acceptedButtons: Qt.RightButton
                                    onTapped: (point) => rowMenu.popup(teamRow, point.position)
                                }
                                Menu {
                                    id: rowMenu
                                    objectName: "teamMenu"
                                    PinButton { team: teamRow.id; label: teamRow.label }
                                    MenuSeparator {}
                                    MenuItem {
                                        id: leaveItem
                                        objectName: "leaveTeam"
                                        text: envModel.leaveTitle(teamRow.label)
                                        contentItem: PlainLabel {
                                            text: leaveItem.text
                                            font: leaveItem.font
                                            color: Theme.alert
                                            elide: Text.ElideRight
                                            verticalAlignment: Text.AlignVCenter
                                            leftPadding: leaveItem.leftPadding
                                        }
                                        onTriggered: envModel.leave(teamRow.id)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        detail: Component {
            Rectangle {
                color: Theme.canvas
                // One place per team id: another team makes a new one.
                Repeater {
                    model: envModel.shownTeam !== "" ? [envModel.shownTeam] : []
                    PlaceView {
                        required property string modelData
                        width: parent.width
                        height: parent.height
                        team: modelData
                    }
                }
                ColumnLayout {
                    objectName: "environmentEmpty"
                    readonly property bool showing: envModel.shownTeam === ""
                    visible: showing
                    anchors.centerIn: parent
                    spacing: 10
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "square.stack.3d.up"
                        color: Theme.tertiaryInk
                        width: 30
                        height: 30
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                    }
                    PlainLabel {
                        objectName: "environmentEmptyText"
                        Layout.alignment: Qt.AlignHCenter
                        text: envModel.emptyText
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.body
                    }
                    BriefButton {
                        id: newTeamEmpty
                        objectName: "newTeamEmptyButton"
                        Layout.alignment: Qt.AlignHCenter
                        prominent: true
                        text: envModel.newTeamTitle
                        onClicked: envModel.newTeam()
                    }
                    // The target is there only while the empty state shows.
                    onShowingChanged: showing ? pane.publish("newTeamEmpty", newTeamEmpty)
                                              : pane.unpublish("newTeamEmpty", newTeamEmpty)
                    Component.onCompleted: if (showing) pane.publish("newTeamEmpty", newTeamEmpty)
                    Component.onDestruction: pane.unpublish("newTeamEmpty", newTeamEmpty)
                }
            }
        }
    }

    // The sheet closes itself (Escape, Cancel, a created team); the model
    // hears each close and opens it again on the next "New team".
    NewTeamSheet {
        id: sheet
        modal: true
        onShownChanged: if (!shown) envModel.sheetClosed()
    }
    Binding {
        target: sheet
        property: "shown"
        value: envModel.creating
    }
}
