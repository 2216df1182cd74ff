// Laid over a team header (its parent, which it fills): the header drags as
// its team's URL ("ombrel-team:" and the id) in the system's drag, pictured
// by a grab of itself, since the system draws no preview of its own; and a
// drag of URLs over it (files too) shows a thin accent bar just above its
// top edge. A team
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
    // False where the header handles drops itself (an environment row,
    // which also takes files): then only the drag is this item's.
    property bool takesDrops: true
    readonly property bool over: dropArea.containsDrag
    readonly property alias model: dragModel

    objectName: "teamDragDrop"
    anchors.fill: parent
    z: 1

    TeamDragDropModel { id: dragModel }

    // A drag starts once the header's picture is taken: a grab takes a
    // frame, and the drag's own loop would hold that frame back. A button
    // let go meanwhile starts none.
    function startDrag() {
        const header = dragDrop.header
        if (!header || header.width <= 0 || header.height <= 0) {
            dragModel.drag(dragDrop, dragHandler.centroid.pressPosition)
            return
        }
        header.grabToImage(function (result) {
            dragModel.picture = result.image
            if (dragHandler.active)
                dragModel.drag(dragDrop, dragHandler.centroid.pressPosition)
        })
    }

    DragHandler {
        id: dragHandler
        target: null
        acceptedButtons: Qt.LeftButton
        onActiveChanged: {
            if (active)
                dragDrop.startDrag()
        }
    }

    DropArea {
        id: dropArea
        anchors.fill: parent
        enabled: dragDrop.takesDrops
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
