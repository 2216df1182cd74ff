// A rounded container for a list of rows, its children. It adds no padding:
// rows pad themselves and touch their dividers. The border is drawn inside
// the edge, over the rows.
import QtQuick
import QtQuick.Layouts
import Ombrel

Item {
    id: card
    default property alias content: stack.data
    implicitWidth: stack.implicitWidth
    implicitHeight: stack.implicitHeight

    Rectangle {
        objectName: "surface"
        anchors.fill: parent
        radius: 12
        color: Theme.card
    }
    ColumnLayout {
        id: stack
        anchors { left: parent.left; right: parent.right; top: parent.top }
        spacing: 0
    }
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Theme.cardStroke
    }
}
