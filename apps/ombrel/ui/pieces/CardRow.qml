// One row of a card that the place draws row by row: the card's surface and
// border behind it, rounded only at the card's first and last rows, and a
// divider `indent` pixels in above every row but the first. Its children
// are the row's content, laid out in a column.
import QtQuick
import QtQuick.Layouts
import Ombrel

Item {
    id: cardRow
    property bool first: true
    property bool last: true
    property real indent: 0
    default property alias content: stack.data
    implicitWidth: stack.implicitWidth
    implicitHeight: stack.implicitHeight

    // The rounded shape runs on past the row's edges that are inside the
    // card, and the row clips it there.
    Item {
        anchors.fill: parent
        clip: true
        Rectangle {
            objectName: "surface"
            x: 0
            y: cardRow.first ? 0 : -14
            width: parent.width
            height: parent.height + (cardRow.first ? 0 : 14) + (cardRow.last ? 0 : 14)
            radius: 12
            color: Theme.card
            border.width: 1
            border.color: Theme.cardStroke
        }
    }
    ColumnLayout {
        id: stack
        anchors { left: parent.left; right: parent.right; top: parent.top }
        spacing: 0
    }
    Rectangle {
        objectName: "divider"
        visible: !cardRow.first
        x: cardRow.indent
        width: Math.max(0, parent.width - cardRow.indent)
        height: 1
        color: Theme.cardStroke
    }
}
