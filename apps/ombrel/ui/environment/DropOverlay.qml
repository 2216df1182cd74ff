// The dashed panel over the whole place while files it would take are
// dragged over it. It takes no input: the drag and every click go through
// to the place below, which stays where files are dropped.
import QtQuick
import QtQuick.Layouts
import Ombrel

Item {
    id: overlay
    property string label

    enabled: false

    Item {
        id: panel
        anchors.fill: parent
        anchors.margins: 10

        Rectangle {
            anchors.fill: parent
            radius: 16
            color: Theme.canvas
            opacity: 0.92
        }

        DashedOutline {
            anchors.fill: parent
            radius: 16
            lineWidth: 2
            color: Theme.fieldFocus
            dash: 8
            gap: 5
        }

        ColumnLayout {
            anchors.centerIn: parent
            spacing: 8
            Icon {
                objectName: "dropOverlayIcon"
                name: "arrow.down.doc.fill"
                color: Theme.ink
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                Layout.alignment: Qt.AlignHCenter
            }
            PlainLabel {
                objectName: "dropOverlayHeading"
                text: qsTr("Share with ") + overlay.label
                color: Theme.ink
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                Layout.maximumWidth: panel.width - 24
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
}
