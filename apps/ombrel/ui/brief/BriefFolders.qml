// The folders linked to the team: what linking does, the button that asks
// for a folder, and a row per linked folder (home shown as "~") with its
// "Unlink". These controls do not claim clicks: pressing them ends a preview.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: folders
    property BriefPanelModel model
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        PlainLabel {
            objectName: "foldersText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBaseline
            text: folders.model ? folders.model.foldersText : ""
            font.pixelSize: Theme.caption
            color: Theme.secondaryInk
            wrapMode: Text.Wrap
        }
        BriefButton {
            objectName: "linkFolder"
            Layout.alignment: Qt.AlignBaseline
            text: folders.model ? folders.model.linkFolderTitle : ""
            enabled: folders.model ? folders.model.linkFolderEnabled : false
            onClicked: folders.model.chooseFolder()
        }
    }
    Repeater {
        model: folders.model ? folders.model.folderRows : []
        delegate: RowLayout {
            id: folderRow
            required property var modelData
            objectName: "folderRow"
            Layout.fillWidth: true
            spacing: 6
            Icon {
                name: "folder"
                color: Theme.secondaryInk
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
            }
            PlainLabel {
                objectName: "folderPath"
                Layout.fillWidth: true
                text: folderRow.modelData.shown
                font.pixelSize: Theme.caption
                color: Theme.ink
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            AbstractButton {
                id: unlink
                objectName: "unlink"
                text: folders.model ? folders.model.unlinkTitle : ""
                onClicked: folders.model.unlink(folderRow.modelData.path)
                contentItem: PlainLabel {
                    text: unlink.text
                    font.pixelSize: Theme.caption
                    color: Theme.accentText
                    opacity: unlink.down ? 0.6 : 1
                }
                background: Item {}
            }
        }
    }
}
