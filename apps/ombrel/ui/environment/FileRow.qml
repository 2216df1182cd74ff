// One file in the place's files card: `file` holds the TeamFile record,
// `team` the team's id, `manages` whether the person manages the team. The
// row downloads and deletes by itself, after its questions.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: row
    property var file
    property string team
    property bool manages: false
    readonly property alias model: rowModel

    implicitWidth: 420
    implicitHeight: layout.implicitHeight + 20

    FileRowModel {
        id: rowModel
        file: row.file
        team: row.team
        manages: row.manages
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12

        Icon {
            objectName: "fileIcon"
            name: rowModel.icon
            color: Theme.secondaryInk
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
        }

        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Layout.minimumWidth: 0

            PlainLabel {
                objectName: "fileName"
                text: rowModel.name
                color: Theme.ink
                font.pixelSize: Theme.body
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Layout.fillWidth: true
            }

            RowLayout {
                spacing: 5
                Layout.fillWidth: true

                PlainLabel {
                    objectName: "fileSize"
                    text: rowModel.size
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                }
                PlainLabel {
                    visible: rowModel.fromShown
                    text: rowModel.fromWord
                    color: Theme.tertiaryInk
                    font.pixelSize: Theme.caption
                }
                PlainLabel {
                    objectName: "fileFrom"
                    visible: rowModel.fromShown
                    text: rowModel.from
                    color: Theme.name(rowModel.sharer, 0)
                    font.pixelSize: Theme.caption
                    elide: Text.ElideRight
                    Layout.maximumWidth: 160
                }
                PlainLabel {
                    objectName: "fileAge"
                    text: rowModel.age
                    color: Theme.tertiaryInk
                    font.pixelSize: Theme.caption
                }
                PlainLabel {
                    objectName: "fileKeeping"
                    visible: text !== ""
                    text: rowModel.keeping
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Item {
                    visible: rowModel.keeping === ""
                    Layout.fillWidth: true
                }
            }

            PlainLabel {
                objectName: "fileNote"
                visible: text !== ""
                text: rowModel.note
                color: Theme.secondaryInk
                font.pixelSize: Theme.callout
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }

        Item {
            Layout.minimumWidth: 8
            Layout.preferredWidth: 8
        }

        ToolButton {
            id: downloadButton
            objectName: "downloadButton"
            flat: true
            Accessible.name: rowModel.downloadTip
            implicitWidth: 26
            implicitHeight: 26
            contentItem: Icon {
                name: "arrow.down.circle"
                color: Theme.ink
                width: 16
                height: 16
            }
            background: Item {}
            onClicked: rowModel.download()
            PlainToolTip {
                visible: downloadButton.hovered
                text: rowModel.downloadTip
            }
        }

        ToolButton {
            id: deleteButton
            objectName: "deleteButton"
            visible: rowModel.deletable
            flat: true
            Accessible.name: rowModel.deleteTip
            implicitWidth: 24
            implicitHeight: 24
            contentItem: Icon {
                name: "trash"
                color: Theme.secondaryInk
                width: 14
                height: 14
            }
            background: Item {}
            onClicked: rowModel.askDelete()
            PlainToolTip {
                visible: deleteButton.hovered
                text: rowModel.deleteTip
            }
        }
    }

    Confirm {
        name: "takeFile"
        title: rowModel.takeTitle
        message: rowModel.takeMessage
        action: rowModel.takeAction
        destructive: false
        shown: rowModel.taking
        onConfirmed: rowModel.confirmDownload()
        onClosed: rowModel.taking = false
    }

    Confirm {
        name: "deleteFile"
        title: rowModel.deleteTitle
        message: rowModel.deleteMessage
        action: rowModel.deleteAction
        shown: rowModel.deleting
        onConfirmed: rowModel.confirmDelete()
        onClosed: rowModel.deleting = false
    }
}
