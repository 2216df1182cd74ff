// A button whose label is plain text (PlainLabel): Fusion's own label reads
// a text that looks like markup as styled text. Drawn as Fusion draws it.
import QtQuick
import QtQuick.Controls
import Ombrel

Button {
    id: control
    contentItem: PlainLabel {
        text: control.text
        font: control.font
        color: control.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
