// One upload or download the hub runs: `transfer` holds the Transfer record.
// While it runs, a bar and the bytes moved; when it failed, the hub's error;
// a saved download offers its file in the file manager.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: row
    property var transfer
    readonly property alias model: rowModel

    implicitWidth: 420
    implicitHeight: layout.implicitHeight + 18

    TransferRowModel {
        id: rowModel
        transfer: row.transfer
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 12

        Icon {
            objectName: "transferIcon"
            name: rowModel.icon
            color: Theme.secondaryInk
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Layout.minimumWidth: 0

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                PlainLabel {
                    objectName: "transferName"
                    text: rowModel.name
                    color: Theme.ink
                    font.pixelSize: Theme.body
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
                PlainLabel {
                    objectName: "transferVerb"
                    text: rowModel.verb
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                }
            }

            ProgressBar {
                objectName: "transferBar"
                visible: rowModel.running
                from: 0
                to: 1
                value: rowModel.progress
                implicitHeight: 4
                Layout.fillWidth: true
            }

            PlainLabel {
                objectName: "transferAmount"
                visible: rowModel.running
                text: rowModel.amount
                color: Theme.secondaryInk
                // The desktop's sans faces draw their digits one width
                // apart: the count does not jitter as it grows.
                font.pixelSize: Theme.caption
            }

            PlainLabel {
                objectName: "transferError"
                visible: text !== ""
                text: rowModel.error
                color: Theme.alert
                font.pixelSize: Theme.caption
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        PlainButton {
            objectName: "showInFolderButton"
            visible: rowModel.showsInFolder
            flat: true
            text: rowModel.showInFolderTitle
            font.pixelSize: Theme.caption
            palette.buttonText: Theme.ink
            background: Item {}
            onClicked: rowModel.showInFolder()
        }
    }
}
