// Stands in a slot of the root view until the view it names is built: a
// dimmed name on the canvas.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: placeholder
    property string name
    implicitWidth: 250
    implicitHeight: 120

    PlainLabel {
        anchors.centerIn: parent
        text: placeholder.name
        color: Theme.tertiaryInk
        font.pixelSize: Theme.body
    }
}
