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

    // The title block and the actions each stand as far down as puts the
    // detail's baseline and the actions' on one line; the row is as tall as
    // the lower of the two reaches, so that a button taller than the detail
    // line pushes what follows down instead of hanging over it.
    readonly property real detailBaseline: titleBlock.baselineOffset
    readonly property real actionsBaseline: actionRow.shown ? actionRow.baselineOffset : detailBaseline

    // A layout, not a Column: a Column skips an empty line.
    ColumnLayout {
        id: titleBlock
        objectName: "titleBlock"
        Layout.alignment: Qt.AlignLeft | Qt.AlignTop
        Layout.topMargin: Math.max(0, sectionTitle.actionsBaseline - sectionTitle.detailBaseline)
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
    // The caller's items, each with its baseline on the row's (a Row sets
    // only x); the row reaches down to the lowest bottom among them.
    Row {
        id: actionRow
        objectName: "actions"
        Layout.alignment: Qt.AlignRight | Qt.AlignTop
        Layout.topMargin: Math.max(0, sectionTitle.detailBaseline - sectionTitle.actionsBaseline)
        Layout.preferredHeight: lowestBottom
        spacing: 8
        readonly property var shownItems: {
            const out = []
            for (let i = 0; i < children.length; ++i)
                if (children[i].visible)
                    out.push(children[i])
            return out
        }
        readonly property bool shown: shownItems.length > 0
        readonly property real lowestBaseline: {
            let lowest = 0
            for (const item of shownItems)
                lowest = Math.max(lowest, item.baselineOffset)
            return lowest
        }
        readonly property real lowestBottom: {
            let bottom = 0
            for (const item of shownItems)
                bottom = Math.max(bottom, lowestBaseline - item.baselineOffset + item.height)
            return bottom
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
