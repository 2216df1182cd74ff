// Who has one of the user's messages: a summary line, then the recipients
// grouped by how far it has reached them (read, delivered, waiting), each
// with what that means. `ticker` holds the message's ombrel::Ticker. From
// eleven recipients on the groups scroll in a fixed height.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: list
    property var ticker
    readonly property alias model: listModel

    DeliveryListModel {
        id: listModel
        ticker: list.ticker
    }
    implicitWidth: 290
    implicitHeight: column.implicitHeight + 28

    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Text {
            objectName: "deliverySummary"
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: listModel.summary
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.ink
        }
        Flickable {
            id: scroller
            objectName: "deliveryScroller"
            width: parent.width
            height: listModel.scrolls ? listModel.scrollHeight : groups.implicitHeight
            contentWidth: width
            contentHeight: groups.implicitHeight
            interactive: listModel.scrolls
            clip: listModel.scrolls
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: listModel.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Column {
                id: groups
                objectName: "deliveryGroups"
                width: scroller.width - (listModel.scrolls ? 10 : 0)
                spacing: 14

                Repeater {
                    model: listModel.groups
                    delegate: Column {
                        id: group
                        required property var modelData
                        objectName: "deliveryGroup"
                        width: groups.width
                        spacing: 6

                        Row {
                            spacing: 6
                            TickGlyph {
                                anchors.verticalCenter: parent.verticalCenter
                                tick: group.modelData.tick
                            }
                            Text {
                                objectName: "groupTitle"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: group.modelData.title
                                font.pixelSize: Theme.caption
                                font.weight: Font.DemiBold
                                color: Theme.secondaryInk
                            }
                            Text {
                                objectName: "groupCount"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: group.modelData.count
                                font.pixelSize: Theme.caption
                                color: Theme.tertiaryInk
                            }
                        }
                        Repeater {
                            model: group.modelData.rows
                            delegate: Item {
                                id: row
                                required property var modelData
                                objectName: "deliveryRow"
                                width: group.width
                                implicitHeight: Math.max(name.implicitHeight, detail.implicitHeight)

                                Text {
                                    id: name
                                    objectName: "deliveryName"
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, row.width - detail.implicitWidth - 12)
                                    elide: Text.ElideRight
                                    text: row.modelData.name
                                    font.pixelSize: Theme.body
                                    font.weight: Font.Medium
                                    color: Theme.people >= 0 ? Theme.name(row.modelData.name, 0) : Theme.ink
                                }
                                Text {
                                    id: detail
                                    objectName: "deliveryDetail"
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    anchors.right: parent.right
                                    text: row.modelData.detail
                                    font.pixelSize: Theme.caption
                                    color: Theme.secondaryInk
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
