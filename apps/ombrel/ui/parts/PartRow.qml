// One part in the parts list: its summary (semibold while ready), then the
// owner in that person's colour, the count of parts it goes in with and the
// stage badge. The values are the row's of PartsModel.
import QtQuick
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: partRow
    property string summary
    property bool strong: false
    property string owner
    property string ownerUser
    property int links: 0
    property string linkHelp
    property string stage
    property string stageSymbol
    property bool stageStrong: false

    spacing: 3

    PlainLabel {
        objectName: "partSummary"
        Layout.fillWidth: true
        Layout.topMargin: 3
        text: partRow.summary
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        color: Theme.ink
        font.pixelSize: Theme.body
        font.weight: partRow.strong ? Font.DemiBold : Font.Medium
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.bottomMargin: 3
        spacing: 6
        PlainLabel {
            objectName: "partOwner"
            visible: partRow.owner !== ""
            text: partRow.owner
            color: { Theme.people; return Theme.name(partRow.ownerUser, 0) }
            font.pixelSize: Theme.callout
            font.weight: Font.Medium
        }
        RowLayout {
            objectName: "partLinks"
            visible: partRow.links > 0
            spacing: 2
            Icon {
                name: "link"
                color: Theme.tertiaryInk
                width: 10
                height: 10
                Layout.preferredWidth: 10
                Layout.preferredHeight: 10
            }
            PlainLabel {
                text: partRow.links
                color: Theme.tertiaryInk
                font.pixelSize: Theme.caption
            }
            HoverHandler { id: linksHover }
            PlainToolTip {
                objectName: "partLinksTip"
                visible: linksHover.hovered
                text: partRow.linkHelp
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 4
        }
        StageLabel {
            title: partRow.stage
            symbol: partRow.stageSymbol
            strong: partRow.stageStrong
        }
    }
}
