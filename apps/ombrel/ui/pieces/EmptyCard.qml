// The card a section shows when it has nothing to list: a symbol and a text
// at the leading edge, as wide as the space offered.
import QtQuick
import QtQuick.Layouts
import Ombrel

Rectangle {
    id: card
    property string symbol
    property string text
    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 28
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Theme.cardStroke

    RowLayout {
        id: row
        anchors { fill: parent; margins: 14 }
        spacing: 10
        Icon {
            objectName: "symbol"
            name: card.symbol
            color: Theme.tertiaryInk
            Layout.preferredWidth: 15
            Layout.preferredHeight: 15
        }
        PlainLabel {
            objectName: "text"
            Layout.fillWidth: true
            text: card.text
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.secondaryInk
        }
    }
}
