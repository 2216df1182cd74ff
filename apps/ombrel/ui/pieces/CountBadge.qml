// The count capsule of folded headers and rows: the number in small bold
// digits of one width, in the accent's own text colour on the accent.
import QtQuick
import Ombrel

Rectangle {
    id: badge
    property int count: 0
    readonly property string text: String(count)

    objectName: "countBadge"
    implicitWidth: digits.implicitWidth + 12
    implicitHeight: digits.implicitHeight + 2
    radius: height / 2
    color: Theme.accent
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    // Every digit in a cell as wide as the widest, so a count that changes
    // keeps its width (the fonts here have no tabular-digit switch in Qt 6.4).
    TextMetrics {
        id: widest
        text: "0"
        font: sample.font
    }
    PlainLabel {
        id: sample
        visible: false
        // Caption 2: the smallest text style, which is the caption's size here.
        font.pixelSize: Theme.caption
        font.bold: true
    }
    Row {
        id: digits
        anchors.centerIn: parent
        Repeater {
            model: badge.text.split("")
            delegate: PlainLabel {
                required property string modelData
                width: Math.ceil(widest.advanceWidth)
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                font: sample.font
                color: Theme.onAccent
            }
        }
    }
}
