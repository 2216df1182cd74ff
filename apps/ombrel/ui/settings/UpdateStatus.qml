// The state of the app's updates. Made without arguments it is the settings'
// "Updates" section: the installed version, then the check row while nothing
// is on offer, else the offer's row. With `section` false it is only the
// offer's row, as the update form shows it: the install button, or the
// install's progress. The last problem shows under either.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: status
    property bool section: true
    // A host that heads the section itself (the settings form) turns the
    // title off.
    property bool titled: section
    property alias model: updateModel
    spacing: 8

    UpdateStatusModel { id: updateModel }

    Label {
        objectName: "updatesTitle"
        textFormat: Text.PlainText
        visible: status.section && status.titled
        text: updateModel.title
        color: Theme.ink
        font.pixelSize: Theme.headline
        font.weight: Font.DemiBold
    }

    RowLayout {
        visible: status.section
        Layout.fillWidth: true
        Label {
            textFormat: Text.PlainText
            text: updateModel.versionLabel
            color: Theme.ink
            font.pixelSize: Theme.body
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "updateVersion"
            textFormat: Text.PlainText
            text: updateModel.version
            color: Theme.secondaryInk
            font.pixelSize: Theme.body
        }
    }

    RowLayout {
        objectName: "checkRow"
        visible: status.section && updateModel.checkShown
        Layout.fillWidth: true
        Label {
            objectName: "checkStatus"
            textFormat: Text.PlainText
            text: updateModel.checkStatus
            color: Theme.secondaryInk
            font.pixelSize: Theme.body
        }
        Item { Layout.fillWidth: true }
        PlainButton {
            objectName: "checkButton"
            text: updateModel.checkTitle
            palette.buttonText: Theme.control
            font.pixelSize: Theme.body
            onClicked: updateModel.checkNow()
        }
    }

    RowLayout {
        objectName: "progressRow"
        visible: updateModel.progressShown
        Layout.fillWidth: true
        spacing: 8
        BusyIndicator {
            running: updateModel.progressShown
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        Label {
            objectName: "progressText"
            textFormat: Text.PlainText
            text: updateModel.progressText
            color: Theme.secondaryInk
            font.pixelSize: Theme.body
        }
        Item { Layout.fillWidth: true }
    }

    RowLayout {
        visible: updateModel.installShown
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        Button {
            id: installButton
            objectName: "installButton"
            text: updateModel.installTitle
            font.pixelSize: Theme.body
            contentItem: Label {
                text: installButton.text
                textFormat: Text.PlainText
                color: Theme.onAccent
                font: installButton.font
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 28
                radius: 6
                color: Theme.accent
                opacity: installButton.down ? 0.8 : 1
            }
            onClicked: updateModel.install()
        }
    }

    Label {
        objectName: "updateProblem"
        textFormat: Text.PlainText
        visible: updateModel.problemShown
        Layout.fillWidth: true
        text: updateModel.problem
        wrapMode: Text.Wrap
        color: Theme.secondaryInk
        font.pixelSize: Theme.callout
    }
}
