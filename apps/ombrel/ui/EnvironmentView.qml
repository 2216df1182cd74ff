// The environment pane. For now a bare frame: the "New team" buttons (guide
// targets "newTeam" and "newTeamEmpty"), the shown team's place, and the
// new-team sheet.
import QtQuick
import QtQuick.Layouts
import Ombrel

Item {
    id: pane
    objectName: "environmentView"
    readonly property string name: "EnvironmentView"
    readonly property alias model: envModel

    EnvironmentModel { id: envModel }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            PlainLabel {
                text: qsTr("David")
                color: Theme.secondaryInk
                font.pixelSize: Theme.subheadline
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                id: newTeamButton
                objectName: "newTeamButton"
                text: qsTr("New team")
                onClicked: envModel.newTeam()
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: envModel.shownTeam !== "" ? placeComponent : emptyComponent
        }
    }
    Component {
        id: placeComponent
        PlaceView { team: envModel.shownTeam }
    }
    Component {
        id: emptyComponent
        Item {
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 10
                PlainLabel {
                    objectName: "environmentEmptyText"
                    text: envModel.emptyText
                    color: Theme.secondaryInk
                }
                BriefButton {
                    id: newTeamEmpty
                    objectName: "newTeamEmptyButton"
                    prominent: true
                    text: qsTr("New team")
                    onClicked: envModel.newTeam()
                    Component.onCompleted: if (pane.Env.rootView) pane.Env.rootView.publishTarget("newTeamEmpty", newTeamEmpty)
                    Component.onDestruction: if (pane.Env.rootView) pane.Env.rootView.publishTarget("newTeamEmpty", null)
                }
            }
        }
    }
    Component.onCompleted: if (Env.rootView) Env.rootView.publishTarget("newTeam", newTeamButton)
    Component.onDestruction: if (Env.rootView) Env.rootView.publishTarget("newTeam", null)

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
