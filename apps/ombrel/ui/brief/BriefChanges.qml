// The brief box's change view: one row per line of a proposal's change,
// added lines on green, removed ones struck through in red on red, an empty
// line as tall as a line of text. On appearing it shows the first change
// with one unchanged line above it, once.
import QtQuick
import QtQuick.Controls
import Ombrel

ListView {
    id: changes
    // Each line a map of kind ("same", "added", "removed") and text.
    property var lines: []
    // The first changed line; -1 (or 0) starts at the top.
    property int first: -1
    // The red and the green of the marks, a shade lighter in the dark look.
    readonly property color removedInk: Theme.alert
    readonly property color addedFill: Theme.added

    implicitHeight: 64
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    spacing: 0
    model: lines
    header: Item { width: 1; height: 8 }
    footer: Item { width: 1; height: 8 }
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    delegate: Rectangle {
        required property var modelData
        required property int index
        objectName: "changeRow" + index
        width: ListView.view.width
        height: line.implicitHeight
        color: modelData.kind === "added" ? Qt.rgba(changes.addedFill.r, changes.addedFill.g, changes.addedFill.b, 0.18)
             : modelData.kind === "removed" ? Qt.rgba(changes.removedInk.r, changes.removedInk.g, changes.removedInk.b, 0.08)
             : "transparent"
        TextEdit {
            id: line
            objectName: "changeText"
            width: parent.width
            leftPadding: 12
            rightPadding: 12
            text: modelData.text.length > 0 ? modelData.text : " "
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: Theme.body
            font.strikeout: modelData.kind === "removed"
            color: modelData.kind === "removed" ? Qt.rgba(changes.removedInk.r, changes.removedInk.g, changes.removedInk.b, 0.8)
                                                : Theme.ink
            selectionColor: Theme.accent
            selectedTextColor: Theme.onAccent
        }
    }

    // Once, as soon as the rows and the view's height are there; row 0 at
    // the top is where the view starts, its top padding showing.
    property bool placed: false
    function place() {
        if (placed || count === 0 || height <= 0)
            return
        placed = true
        if (first - 1 > 0 && first - 1 < count)
            positionViewAtIndex(first - 1, ListView.Beginning)
    }
    // After the bindings of the moment have all settled (the lines may come
    // before the first change does).
    onCountChanged: Qt.callLater(place)
    onHeightChanged: Qt.callLater(place)
    Component.onCompleted: Qt.callLater(place)
}
