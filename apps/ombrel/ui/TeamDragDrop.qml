// Laid over a team header (its parent, which it fills): the header drags as
// its team's URL ("ombrel-team:" and the id), pictured by a grab of itself,
// since the system draws no preview of its own; and a drag of URLs over it
// (files too) shows a thin accent bar just above its top edge. A team
// dropped on it takes its place in the list's order, and its pin; a drop
// that carries no team is refused.
import QtQuick
import Ombrel

Item {
    id: dragDrop
    property alias team: dragModel.team
    // The ids of every team of the list, in the order it shows them.
    property alias shown: dragModel.shown
    // The header that is dragged and pictured.
    property Item header: parent
    readonly property bool over: dropArea.containsDrag
    readonly property alias model: dragModel

    objectName: "teamDragDrop"
    anchors.fill: parent
    z: 1

    TeamDragDropModel { id: dragModel }

    // The picture is taken on the press, before the drag starts: a grab
    // takes a frame, and the drag's own loop would hold it back.
    function grabHeader() {
        if (!dragDrop.header || dragDrop.header.width <= 0 || dragDrop.header.height <= 0)
            return
        dragDrop.header.grabToImage(function (result) {
            // Set, not bound: the drag loads the picture now, and the grab
            // (whose address it is) may be collected any time after.
            dragDrop.Drag.imageSource = result.url
        })
    }

    DragHandler {
        id: dragHandler
        target: null
        acceptedButtons: Qt.LeftButton
        onGrabChanged: (transition, point) => {
            if (transition === PointerDevice.GrabPassive)
                dragDrop.grabHeader()
        }
        // Set, not bound: the system's drag ends on its own, and the drag
        // then sets its flag back itself.
        onActiveChanged: {
            if (active)
                dragDrop.Drag.active = true
        }
    }
    Drag.onDragFinished: dragDrop.Drag.active = false
    Drag.dragType: Drag.Automatic
    Drag.supportedActions: Qt.MoveAction
    Drag.proposedAction: Qt.MoveAction
    Drag.mimeData: ({ "text/uri-list": dragModel.payload })
    Drag.hotSpot.x: dragHandler.centroid.pressPosition.x
    Drag.hotSpot.y: dragHandler.centroid.pressPosition.y

    DropArea {
        id: dropArea
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: (drop) => {
            if (dragModel.drop(drop.getDataAsString("text/uri-list")))
                drop.accept(Qt.MoveAction)
            else
                drop.accepted = false
        }
    }

    Rectangle {
        objectName: "dropBar"
        visible: dragDrop.over
        x: 0
        y: -3
        width: dragDrop.width
        height: 2
        color: Theme.accent
    }
}
