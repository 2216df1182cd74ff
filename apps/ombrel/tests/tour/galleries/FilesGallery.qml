// Transfer rows in every state for the tour: the place shows a transfer
// only while it runs, and the server holds none still for a shot.
// `transfers` holds the records, handed in by the tour.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ApplicationWindow {
    id: gallery
    property var transfers: []

    width: 480
    height: 560
    color: Theme.canvas
    // Set by the tour once the window took the look: the content is made
    // in the look's palette.
    property bool looked: false

    Loader {
        anchors { fill: parent; margins: 20 }
        active: gallery.looked
        sourceComponent: Component {
            ColumnLayout {
                spacing: 12
                SectionTitle { Layout.fillWidth: true; title: "Files"; detail: "" }
                Card {
                    Layout.fillWidth: true
                    Repeater {
                        model: gallery.transfers
                        delegate: TransferRow {
                            required property var modelData
                            required property int index
                            objectName: "galleryTransfer" + index
                            Layout.fillWidth: true
                            transfer: modelData
                        }
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
    }
}
