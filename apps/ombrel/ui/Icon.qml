// A symbol of the app's icons drawn at the item's size in one or two
// colours (the second defaults to the first).
import QtQuick
import Ombrel

Image {
    id: icon
    property string name
    property color color: Theme.ink
    property color secondColor: color

    function hex(c) {
        return String(c).substring(1)
    }

    width: 16
    height: 16
    sourceSize: Qt.size(Math.max(1, Math.round(width)), Math.max(1, Math.round(height)))
    fillMode: Image.PreserveAspectFit
    cache: false
    source: name === "" ? "" : "image://icon/" + name + "/" + hex(color) + "/" + hex(secondColor)
}
