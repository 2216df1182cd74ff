// One message of a conversation. `message` holds an ombrel::Message and
// `ticker` an ombrel::Ticker (or nothing) as QVariants; `retry` asks the
// conversation to send a failed reply again. The bubble fills the width it
// is given and aligns to the trailing edge when `mine`; `expanded` unfolds
// a folded AI message. The stamp lies over the content's bottom trailing
// corner: the last element leaves room for it, and a text whose last line
// reaches under it gets one more line.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: bubble
    property var message
    property bool mine: false
    property bool header: false
    property var ticker
    property bool plain: false
    property bool expanded: false
    signal retry()
    readonly property alias model: bubbleModel
    readonly property alias stampItem: stamp

    BubbleModel {
        id: bubbleModel
        message: bubble.message
        mine: bubble.mine
        plain: bubble.plain
        expanded: bubble.expanded
        ticker: bubble.ticker
    }

    // The content's widest, inside the bubble's 520 and its padding.
    readonly property real maxContent: Math.max(60, Math.min(520, width) - 26)
    readonly property real room: bubbleModel.stampRoom
    readonly property string last: bubbleModel.last

    implicitWidth: 520
    implicitHeight: column.implicitHeight

    // A text's end needs a line of its own when the stamp's room does not
    // fit after its last character.
    function endsUnderStamp(edit) {
        if (!edit.visible || edit.width <= 0)
            return false
        const end = edit.positionToRectangle(edit.length)
        return end.x + bubble.room > edit.width - edit.rightPadding + 0.5
    }

    component BubbleText: TextEdit {
        id: edit
        // Only the last text makes room. Its room is worked out once the
        // layout of a change has settled: the text's width follows its own
        // natural width, so a binding would read a layout half done.
        property bool isLast: false
        property bool stampLine: false
        // The width of its longest line unwrapped, which the bubble's width
        // follows (a wrapping edit's own implicit width follows its width).
        readonly property real naturalWidth: measure.implicitWidth
        function placeStamp() {
            stampLine = isLast && bubble.endsUnderStamp(edit)
        }
        onTextChanged: Qt.callLater(placeStamp)
        onWidthChanged: Qt.callLater(placeStamp)
        onContentWidthChanged: Qt.callLater(placeStamp)
        onContentHeightChanged: Qt.callLater(placeStamp)
        onIsLastChanged: Qt.callLater(placeStamp)
        onVisibleChanged: Qt.callLater(placeStamp)
        onFontChanged: Qt.callLater(placeStamp)
        Component.onCompleted: Qt.callLater(placeStamp)
        Connections {
            target: bubble
            function onRoomChanged() { Qt.callLater(edit.placeStamp) }
        }
        width: content.width
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        font.pixelSize: Theme.body
        selectionColor: Theme.selection
        selectedTextColor: Theme.ink
        bottomPadding: stampLine ? stamp.height : 0

        Text {
            id: measure
            visible: false
            textFormat: Text.PlainText
            text: edit.text
            font: edit.font
        }
    }

    component Caption: Row {
        property string symbol
        property alias text: captionText.text
        property color ink
        visible: text !== ""
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            width: 11
            height: 11
            name: parent.symbol
            color: parent.ink
        }
        Text {
            id: captionText
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            font.weight: Font.DemiBold
            color: parent.ink
        }
    }

    Column {
        id: column
        width: parent.width
        spacing: 5

        Row {
            id: headerLine
            objectName: "bubbleHeader"
            visible: bubble.header
            x: bubble.mine ? parent.width - width : 0
            leftPadding: 4
            rightPadding: 4
            spacing: 5
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: bubbleModel.inPerson
                width: 9
                height: 9
                name: "person.fill"
                color: Theme.people >= 0 ? Theme.name(bubbleModel.sender, 0) : Theme.ink
            }
            AIMark {
                anchors.verticalCenter: parent.verticalCenter
                visible: !bubbleModel.inPerson
                color: Theme.people >= 0 ? Theme.name(bubbleModel.sender, 1) : Theme.ink
            }
            // The name and its suffix read as one: no gap between them.
            Row {
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "headerName"
                    textFormat: Text.PlainText
                    text: bubbleModel.headerName
                    font.pixelSize: Theme.caption
                    font.weight: Font.DemiBold
                    color: Theme.people >= 0 ? Theme.name(bubbleModel.sender, bubbleModel.headerShade) : Theme.ink
                }
                Text {
                    objectName: "headerSuffix"
                    textFormat: Text.PlainText
                    visible: text !== ""
                    text: bubbleModel.headerSuffix
                    font.pixelSize: Theme.caption
                    font.weight: Font.Medium
                    color: Theme.secondaryInk
                }
            }
        }

        Rectangle {
            id: card
            objectName: "bubbleCard"
            x: bubble.mine ? parent.width - width : 0
            width: content.width + 26
            height: content.height + 18
            radius: 14
            color: bubbleModel.background

            Item {
                id: content
                x: 13
                y: 9
                width: Math.min(bubble.maxContent, Math.max(
                    stamp.implicitWidth,
                    kind.visible ? kind.implicitWidth : 0,
                    linkLabel.visible ? linkLabel.implicitWidth : 0,
                    superseded.visible ? superseded.implicitWidth : 0,
                    mainText.naturalWidth + (bubble.last === "text" ? bubble.room : 0),
                    body.visible ? body.naturalWidth + (bubble.last === "body" ? bubble.room : 0) : 0,
                    summary.visible ? summary.naturalWidth + (bubble.last === "summary" ? bubble.room : 0) : 0,
                    links.implicitWidth,
                    fold.visible ? fold.implicitWidth : 0))
                height: rows.implicitHeight

                Column {
                    id: rows
                    width: parent.width
                    spacing: 6

                    Caption {
                        id: kind
                        objectName: "kindLabel"
                        text: bubbleModel.kindText
                        symbol: bubbleModel.kindSymbol
                        ink: bubbleModel.kindInk
                    }
                    Caption {
                        id: linkLabel
                        objectName: "linkLabel"
                        text: bubbleModel.linkText
                        symbol: bubbleModel.linkSymbol
                        ink: bubbleModel.linkLabelInk
                    }
                    Caption {
                        id: superseded
                        objectName: "supersededLabel"
                        text: bubbleModel.supersededText
                        symbol: "clock.arrow.circlepath"
                        ink: bubbleModel.kindInk
                    }
                    BubbleText {
                        id: mainText
                        objectName: "bubbleText"
                        text: bubbleModel.text
                        color: bubbleModel.ink
                        isLast: bubble.last === "text"
                    }
                    BubbleText {
                        id: body
                        objectName: "bubbleBody"
                        visible: bubbleModel.showsBody
                        text: bubbleModel.body
                        font.pixelSize: Theme.callout
                        color: bubbleModel.bodyInk
                        isLast: bubble.last === "body"
                    }
                    BubbleText {
                        id: summary
                        objectName: "bubbleSummary"
                        visible: bubbleModel.showsSummary
                        text: bubbleModel.summary
                        font.pixelSize: Theme.callout
                        color: bubbleModel.bodyInk
                        isLast: bubble.last === "summary"
                    }
                    Column {
                        id: links
                        visible: linkRows.count > 0
                        spacing: 6
                        Repeater {
                            id: linkRows
                            model: bubbleModel.links
                            delegate: Row {
                                id: linkRow
                                required property var modelData
                                required property int index
                                objectName: "bubbleLink"
                                spacing: 4
                                rightPadding: bubble.last === "links" && index === linkRows.count - 1 ? bubble.room : 0
                                Icon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 9
                                    height: 9
                                    name: "link"
                                    color: bubbleModel.linksInk
                                }
                                Text {
                                    id: where
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: linkRow.modelData.where
                                    font.pixelSize: Theme.caption
                                    font.weight: Font.Bold
                                    color: bubbleModel.linksInk
                                }
                                Text {
                                    objectName: "linkTitle"
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, Math.max(20, bubble.maxContent - linkRow.rightPadding
                                                                                - where.implicitWidth - 17))
                                    elide: Text.ElideRight
                                    text: linkRow.modelData.title
                                    font.pixelSize: Theme.caption
                                    font.underline: true
                                    color: bubbleModel.linksInk
                                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                                    TapHandler { onTapped: Links.open(linkRow.modelData.url) }
                                }
                            }
                        }
                    }
                    Row {
                        id: fold
                        objectName: "foldControl"
                        visible: bubbleModel.foldable
                        spacing: 4
                        rightPadding: bubble.room
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 9
                            height: 9
                            name: bubbleModel.foldSymbol
                            color: bubbleModel.foldInk
                        }
                        Text {
                            objectName: "foldText"
                            textFormat: Text.PlainText
                            text: bubbleModel.foldText
                            font.pixelSize: Theme.caption
                            font.weight: Font.Medium
                            color: bubbleModel.foldInk
                        }
                        TapHandler { onTapped: bubble.expanded = !bubble.expanded }
                    }
                }

                Stamp {
                    id: stamp
                    objectName: "stamp"
                    x: parent.width - width
                    y: parent.height - height
                    at: bubbleModel.created
                    ticker: bubble.ticker
                    onSage: bubbleModel.onSage
                    onRetry: bubble.retry()
                }
            }
        }
    }
}
