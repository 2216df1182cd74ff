// A context-menu item of the chat list whose text is shown as written: the
// texts carry team labels and section titles.
import QtQuick
import QtQuick.Controls
import Ombrel

MenuItem {
    id: item
    // An item that destroys something (leaving a team) reads in red.
    property bool destructive: false

    contentItem: PlainLabel {
        text: item.text
        font: item.font
        color: item.highlighted ? item.palette.highlightedText
                                : item.destructive ? Theme.alert : item.palette.windowText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        leftPadding: item.leftPadding
    }
}
