// The capsule button of the brief panel and the guide's notes: prominent (the
// accent behind its label, semibold) or quiet (the selection colour). The
// capsule is also its hit area. Faded while pressed, more while disabled.
import QtQuick
import QtQuick.Controls
import Ombrel

Button {
    id: button
    property bool prominent: false
    readonly property color fillColor: prominent ? Theme.accent : Theme.selection
    readonly property color textColor: prominent ? Theme.onAccent : Theme.ink

    font.pixelSize: Theme.callout
    font.weight: prominent ? Font.DemiBold : Font.Normal
    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    opacity: enabled ? (down ? 0.75 : 1) : 0.45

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
        radius: height / 2
        color: button.fillColor
    }
}
