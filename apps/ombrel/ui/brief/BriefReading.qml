// The brief box's reading face: the text as written (a "## " stays as it
// is), selectable, scrolling inside the box's height, with the scroll bar
// showing.
import QtQuick
import QtQuick.Controls
import Ombrel

Flickable {
    id: reading
    property string text
    implicitHeight: 64
    contentWidth: width
    contentHeight: shown.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    TextEdit {
        id: shown
        objectName: "readingText"
        width: reading.width
        leftPadding: 12
        rightPadding: 12
        topPadding: 8
        bottomPadding: 8
        text: reading.text
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.pixelSize: Theme.body
        color: Theme.ink
        selectionColor: Theme.accent
        selectedTextColor: Theme.onAccent
    }
}
