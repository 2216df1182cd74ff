// The popovers' and the setup page's buttons: prominent (a fill in `tint`,
// its label in `labelColor`) or bordered (label in `tint` on a faint fill);
// `small` for the small control size. Dimmed while disabled.
import QtQuick
import QtQuick.Controls
import Ombrel

Button {
    id: button
    property color tint: Theme.control
    property bool prominent: false
    property color labelColor: prominent ? Theme.onAccent : Theme.ink
    property bool small: false

    font.pixelSize: small ? Theme.callout : Theme.body
    leftPadding: small ? 8 : 12
    rightPadding: small ? 8 : 12
    topPadding: small ? 3 : 5
    bottomPadding: small ? 3 : 5
    opacity: enabled ? (down ? 0.8 : 1) : 0.45

    contentItem: Text {
        textFormat: Text.PlainText
        text: button.text
        font: button.font
        color: button.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitHeight: button.small ? 20 : 24
        radius: 6
        color: button.prominent ? button.tint : Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.14)
        border.width: button.prominent ? 0 : 1
        border.color: Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.35)
    }
}
