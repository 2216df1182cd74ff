// A context-menu item of the chat list whose text is shown as written: the
// texts carry team labels and section titles.
import QtQuick
import QtQuick.Controls
import Ombrel

MenuItem {
    id: item

    contentItem: PlainLabel {
        text: item.text
        font: item.font
        color: item.highlighted ? item.palette.highlightedText : item.palette.windowText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        leftPadding: item.leftPadding
    }
}
