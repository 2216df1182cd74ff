// The fade over the bottom edge of a brief box whose text goes on below:
// from clear to the face's fill, 36 high, its bottom corners rounded like
// the box and 1 px inside the box's border. It takes no click and no hover.
import QtQuick
import Ombrel

Item {
    id: fade
    property color color: Theme.card
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.left: parent ? parent.left : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.margins: 1
    height: 36
    enabled: false
    clip: true

    // Taller than the fade by the radius and cut at the top, so only the
    // bottom corners are round.
    Rectangle {
        objectName: "fadeFill"
        y: -radius
        width: parent.width
        height: parent.height + radius
        radius: 9
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(fade.color.r, fade.color.g, fade.color.b, 0) }
            GradientStop { position: 9 / (fade.height + 9); color: Qt.rgba(fade.color.r, fade.color.g, fade.color.b, 0) }
            GradientStop { position: 1; color: fade.color }
        }
    }
}
