// A section's heading: the title, its one-line explanation below it (both
// lines always laid out, also when a text is empty), and the caller's
// buttons, its children, at the trailing end on the explanation's baseline.
import QtQuick
import QtQuick.Layouts
import Ombrel

RowLayout {
    id: sectionTitle
    property string title
    property string detail
    default property alias actions: actionRow.data
    spacing: 8

    // A layout, not a Column: a Column skips an empty line.
    ColumnLayout {
        id: titleBlock
        objectName: "titleBlock"
        Layout.alignment: Qt.AlignLeft | Qt.AlignBaseline
        spacing: 2
        baselineOffset: detailLine.y + detailLine.baselineOffset

        PlainLabel {
            objectName: "title"
            text: sectionTitle.title
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.ink
        }
        PlainLabel {
            id: detailLine
            objectName: "detail"
            text: sectionTitle.detail
            font.pixelSize: Theme.caption
            color: Theme.secondaryInk
        }
    }
    Item {
        objectName: "spacer"
        Layout.fillWidth: true
        Layout.minimumWidth: 8
        implicitHeight: 1
    }
    // The caller's items, each on the row's baseline (a Row sets only x).
    Row {
        id: actionRow
        objectName: "actions"
        Layout.alignment: Qt.AlignRight | Qt.AlignBaseline
        spacing: 8
        readonly property real lowestBaseline: {
            let lowest = 0
            for (let i = 0; i < children.length; ++i)
                lowest = Math.max(lowest, children[i].baselineOffset)
            return lowest
        }
        baselineOffset: lowestBaseline
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i) {
                const item = children[i]
                item.y = Qt.binding(() => actionRow.lowestBaseline - item.baselineOffset)
            }
        }
    }
}
