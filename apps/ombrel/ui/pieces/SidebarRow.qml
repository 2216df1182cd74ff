// A selectable row of a sidebar list: the full width, clickable all over, a
// rounded selection behind it while picked, one accessible button. Put the
// row's content inside; `pick` runs on a click.
import QtQuick
import Ombrel

Item {
    id: row
    property bool picked: false
    signal pick()
    default property alias content: holder.data
    readonly property color fill: picked ? Theme.selection : "transparent"

    width: ListView.view ? ListView.view.width : implicitWidth
    implicitWidth: holder.childrenRect.width + 40
    implicitHeight: Math.max(28, holder.childrenRect.height + 8)

    Rectangle {
        objectName: "rowBackground"
        anchors { fill: parent; leftMargin: 10; rightMargin: 10 }
        radius: 8
        color: row.fill
    }
    Item {
        id: holder
        anchors { fill: parent; leftMargin: 20; rightMargin: 20; topMargin: 4; bottomMargin: 4 }
    }
    TapHandler {
        onTapped: row.pick()
    }

    Accessible.role: Accessible.Button
    Accessible.selectable: true
    Accessible.selected: picked
    Accessible.onPressAction: row.pick()
}
