// The time stamp in a bubble's bottom trailing corner. With a ticker (an
// ombrel::Ticker) it carries the delivery tick, and a click sends a failed
// reply again (`retry`) or opens and closes the delivery list above it.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: stamp
    property real at: 0
    property var ticker
    property bool onSage: false
    property bool showing: false
    signal retry()
    readonly property alias model: stampModel

    StampModel {
        id: stampModel
        at: stamp.at
        ticker: stamp.ticker
        onSage: stamp.onSage
    }
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight + 4
    Accessible.role: stampModel.hasTicker ? Accessible.Button : Accessible.StaticText
    Accessible.name: stampModel.spoken

    Row {
        id: row
        y: 2
        spacing: 3
        Text {
            id: time
            objectName: "stampTime"
            textFormat: Text.PlainText
            text: stampModel.time
            font: stampModel.font
            color: stampModel.timeColor
        }
        // The glyph's bottom sits half a point below the time's baseline.
        Item {
            visible: stampModel.hasTicker
            width: 16
            height: time.height
            TickGlyph {
                objectName: "stampTick"
                tick: stampModel.tick
                onSage: stamp.onSage
                y: time.baselineOffset + 0.5 - height
            }
        }
    }
    HoverHandler { id: hover }
    // The tooltip and the delivery list are made only when wanted: every
    // bubble has a stamp, and a popup is among the dearest items to build.
    Loader {
        active: hover.hovered && !stamp.showing
        sourceComponent: PlainToolTip {
            visible: true
            text: stampModel.help
        }
    }
    // A click, or Space or Return once it has the focus: sends a failed
    // reply again, or opens and closes the delivery list.
    function press() {
        if (stampModel.click === "retry")
            stamp.retry()
        else if (stampModel.click === "list")
            stamp.showing = !stamp.showing
    }
    activeFocusOnTab: stampModel.hasTicker
    Keys.onSpacePressed: stamp.press()
    Keys.onReturnPressed: stamp.press()
    TapHandler {
        enabled: stampModel.hasTicker
        onTapped: stamp.press()
    }
    // Made the first time the list opens and kept, so that closing it (its
    // own dismissal included) never destroys the popup while it signals.
    property bool listWanted: false
    onShowingChanged: if (showing) listWanted = true
    Component.onCompleted: if (showing) listWanted = true
    Loader {
        active: stamp.listWanted
        sourceComponent: Popover {
            objectName: "deliveryPopover"
            anchor: stamp
            shown: stamp.showing
            y: -height - 6
            onDismissed: stamp.showing = false
            DeliveryList {
                ticker: stamp.ticker
            }
        }
    }
}
