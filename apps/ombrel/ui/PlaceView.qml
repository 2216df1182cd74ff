// One team's place in the environment pane; `team` is the team's id.
import QtQuick
import Ombrel

SlotPlaceholder {
    property string team
    objectName: "placeView"
    name: "PlaceView " + team
}
