// The sheet in which the user names what they handle on one team: one field
// of comma-separated responsibilities checked against the limits as typed,
// Cancel (Escape) and Save (Return). While the save runs the sheet is locked
// and its controls disabled; a failure stays under the field until the next
// save. ResponsibilitiesModel holds the rules.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Popover {
    id: sheet
    objectName: "responsibilitiesSheet"
    property string team
    property var areas: []
    readonly property alias model: sheetModel
    locked: sheetModel.sending
    padding: 22

    ResponsibilitiesModel {
        id: sheetModel
        team: sheet.team
        areas: sheet.areas
        onDone: sheet.shown = false
    }
    // Each opening starts again from the responsibilities passed in.
    onOpened: {
        sheetModel.areas = sheet.areas
        field.forceActiveFocus()
    }
    onDismissed: sheet.shown = false

    contentItem: ColumnLayout {
        spacing: 12
        implicitWidth: 440 - 44

        PlainLabel {
            objectName: "heading"
            text: sheetModel.heading
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.ink
        }
        PlainLabel {
            objectName: "explanation"
            Layout.fillWidth: true
            text: sheetModel.explanation
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.secondaryInk
        }
        HintedField {
            id: field
            objectName: "responsibilitiesField"
            Layout.fillWidth: true
            hint: sheetModel.placeholder
            Accessible.name: qsTr("Responsibilities")
            text: sheetModel.text
            enabled: !sheetModel.sending
            onTextEdited: sheetModel.text = text
            onAccepted: sheetModel.save()
        }
        PlainLabel {
            objectName: "message"
            Layout.fillWidth: true
            visible: text !== ""
            text: sheetModel.message
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.alert
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true; implicitHeight: 1 }
            PlainButton {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                enabled: !sheetModel.sending
                onClicked: sheet.shown = false
            }
            TintedButton {
                objectName: "saveButton"
                text: sheetModel.saveTitle
                prominent: true
                tint: Theme.controlFill
                enabled: sheetModel.saveEnabled
                onClicked: sheetModel.save()
            }
        }
    }
}
