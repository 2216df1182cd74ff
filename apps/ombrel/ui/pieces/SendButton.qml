// The send buttons' style: medium text on an accent capsule while enabled,
// dimmed ink on a faint capsule while not; slightly transparent while
// pressed.
import QtQuick
import QtQuick.Controls
import Ombrel

Button {
    id: button
    readonly property color textColor: enabled ? Theme.onAccent : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.45)
    readonly property color fillColor: enabled ? Theme.accent : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.12)

    font.weight: Font.Medium
    font.pixelSize: Theme.body
    leftPadding: 16
    rightPadding: 16
    topPadding: 5
    bottomPadding: 5
    opacity: down ? 0.8 : 1

    contentItem: Text {
        textFormat: Text.PlainText
        text: button.text
        font: button.font
        color: button.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitHeight: 24
        radius: height / 2
        color: button.fillColor
    }
}
