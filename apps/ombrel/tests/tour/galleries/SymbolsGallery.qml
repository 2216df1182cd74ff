// The screenshot tour's sheet of every symbol of the module: each in ink
// with its second colour in the accent, at the size of a title symbol and
// at the size of a row's, with its name.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: sheet

    // The symbols' names, given by the tour.
    property var names: []
    // How many are on the sheet.
    readonly property int shown: symbols.count

    width: 900
    height: 440
    visible: true
    color: Theme.canvas
    title: "Symbols"

    Grid {
        x: 12
        y: 12
        columns: 8
        columnSpacing: 4
        rowSpacing: 6

        Repeater {
            id: symbols
            model: sheet.names

            Column {
                required property string modelData
                width: 106
                spacing: 4

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 10
                    Icon {
                        width: 30
                        height: 30
                        name: modelData
                        color: Theme.ink
                        secondColor: Theme.accent
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        name: modelData
                        color: Theme.ink
                        secondColor: Theme.accent
                    }
                }
                PlainLabel {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: modelData
                    color: Theme.ink
                    font.pixelSize: Theme.caption - 1
                }
            }
        }
    }
}
