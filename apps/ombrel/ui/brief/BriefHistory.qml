// The brief's earlier versions, in the history popover: a row per version,
// the one shown in the box on the selection colour, the current one marked.
// A row claims its click, so choosing it does not end the preview it starts.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ScrollView {
    id: history
    property BriefPanelModel model
    implicitWidth: 340
    implicitHeight: Math.min(rows.implicitHeight, 360)
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        id: rows
        width: history.availableWidth
        spacing: 2
        Item { implicitHeight: 4; implicitWidth: 1 }
        Repeater {
            model: history.model ? history.model.historyRows : []
            delegate: AbstractButton {
                id: row
                required property var modelData
                objectName: "historyRow" + modelData.revision
                Layout.fillWidth: true
                Layout.leftMargin: 6
                Layout.rightMargin: 6
                hoverEnabled: true
                ClaimsClick.enabled: true
                leftPadding: 10
                rightPadding: 10
                topPadding: 6
                bottomPadding: 6
                onClicked: history.model.showRevision(modelData.revision)
                background: Rectangle {
                    radius: 8
                    color: row.modelData.selected ? Theme.selection : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    ColumnLayout {
                        spacing: 1
                        Layout.fillWidth: true
                        PlainLabel {
                            Layout.fillWidth: true
                            text: row.modelData.stamp
                            font.pixelSize: Theme.callout
                            color: Theme.ink
                            elide: Text.ElideRight
                        }
                        PlainLabel {
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: row.modelData.reason
                            font.pixelSize: Theme.caption
                            color: Theme.secondaryInk
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    PlainLabel {
                        Layout.alignment: Qt.AlignTop
                        visible: row.modelData.current
                        text: history.model ? history.model.currentLabel : ""
                        font.pixelSize: Theme.caption
                        color: Theme.secondaryInk
                    }
                }
                PlainToolTip {
                    visible: row.hovered
                    text: row.modelData.help
                }
            }
        }
        Item { implicitHeight: 4; implicitWidth: 1 }
    }
}
