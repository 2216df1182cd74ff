// An entry of the conversation actions menu, left out (no room taken) while
// its condition does not hold; its text is plain.
import QtQuick
import QtQuick.Controls
import Ombrel

MenuItem {
    id: item
    property bool shown: true
    visible: shown
    height: shown ? implicitHeight : 0
    contentItem: PlainLabel {
        leftPadding: item.leftPadding
        text: item.text
        font: item.font
        color: item.highlighted ? item.palette.highlightedText : item.palette.text
        verticalAlignment: Text.AlignVCenter
    }
}
