// The pieces of one message as a conversation shows them: the user's own
// replies in each tick state on the accent (in person) and on the bubble
// colour (their AI's), an AI message folded and unfolded, a day line, and
// with `openList` the delivery list open over a delivered reply. `replies`,
// `tickers`, `ai`, `listed` and `listTicker` hold the records.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: gallery
    property var replies: []
    property var aiReplies: []
    property var tickers: []
    property var ai
    property var listed
    property var listTicker
    property real day: 0
    property bool openList: false
    readonly property int bubbles: sage.count + plainTicks.count
    width: 900
    height: 640
    color: Theme.canvas

    Row {
        anchors { fill: parent; margins: 20 }
        spacing: 24

        Column {
            width: 300
            spacing: 8
            Repeater {
                id: sage
                model: gallery.replies.length
                delegate: Bubble {
                    required property int index
                    width: 300
                    mine: true
                    message: gallery.replies[index]
                    ticker: gallery.tickers[index]
                }
            }
            DayLine {
                width: 300
                at: gallery.day
            }
            Repeater {
                id: plainTicks
                model: gallery.aiReplies.length
                delegate: Bubble {
                    required property int index
                    width: 300
                    mine: true
                    plain: true
                    message: gallery.aiReplies[index]
                    ticker: gallery.tickers[index]
                }
            }
        }
        Column {
            width: 520
            spacing: 12
            Bubble {
                objectName: "folded"
                width: 520
                header: true
                plain: true
                message: gallery.ai
            }
            Bubble {
                objectName: "unfolded"
                width: 520
                header: true
                plain: true
                expanded: true
                message: gallery.ai
            }
            Item {
                width: 520
                height: 260
            }
            Bubble {
                id: listed
                objectName: "listed"
                width: 520
                mine: true
                header: true
                message: gallery.listed
                ticker: gallery.listTicker
            }
        }
    }
    // The delivery list opens once the window shows, as after a click.
    onVisibleChanged: if (visible && openList) listed.stampItem.showing = true
}
