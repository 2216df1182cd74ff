// The toolbar's update popover: the version on offer, the version the app
// has, the notes when there are any, and the row that installs it. Empty
// while nothing is on offer. It draws on the popover's card: the forms'
// tint colour is too dark to read on in the light look.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: view
    property alias model: viewModel
    implicitWidth: 360
    implicitHeight: viewModel.shown ? form.implicitHeight : 0

    UpdateViewModel { id: viewModel }

    ColumnLayout {
        id: form
        visible: viewModel.shown
        anchors { left: parent.left; right: parent.right; top: parent.top }
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "updateHeadline"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: viewModel.headline
                color: Theme.ink
                font.pixelSize: Theme.headline
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "updateDetail"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: viewModel.detail
                color: Theme.secondaryInk
                font.pixelSize: Theme.callout
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "updateNotes"
                visible: viewModel.notesShown
                Layout.fillWidth: true
                text: viewModel.notes
                textFormat: Text.PlainText
                color: Theme.ink
                font.pixelSize: Theme.body
                wrapMode: Text.Wrap
            }
        }

        UpdateStatus {
            objectName: "updateStatus"
            section: false
            Layout.fillWidth: true
        }
    }
}
