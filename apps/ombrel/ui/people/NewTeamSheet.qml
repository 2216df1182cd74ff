// The sheet in which a person starts a team: a name, invitation rows (an
// address and a level each), their responsibilities when the server asks for
// them, and "Create team" (Return) beside Cancel (Escape). While the create
// runs the sheet is locked and the form disabled. When the server refuses
// creation it only explains, with "Open David" when the server's address may
// open. Opened by the guide it coaches name, invitations and create through
// NewTeamFocus. NewTeamModel holds the rules.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Popover {
    id: sheet
    objectName: "newTeamSheet"
    readonly property alias model: sheetModel
    locked: sheetModel.sending
    padding: 22

    NewTeamModel {
        id: sheetModel
        onDone: sheet.shown = false
        onFocusRow: row => {
            for (let i = 0; i < rowList.count; ++i) {
                const item = rowList.itemAtIndex(i)
                if (item && item.rowId === row) {
                    rowList.positionViewAtIndex(i, ListView.Contain)
                    item.focusEmail()
                }
            }
        }
        onClearFocus: form.forceActiveFocus()
    }
    onOpened: {
        sheetModel.restart()
        nameField.forceActiveFocus()
        sheetModel.opened()
    }
    onDismissed: sheet.shown = false

    contentItem: ColumnLayout {
        id: form
        objectName: "newTeamForm"
        spacing: 16
        implicitWidth: 480 - 44
        focus: true
        Keys.onReturnPressed: sheetModel.refused ? (sheet.shown = false) : sheetModel.create()
        Keys.onEnterPressed: sheetModel.refused ? (sheet.shown = false) : sheetModel.create()

        NewTeamFocus {
            objectName: "headerPart"
            Layout.fillWidth: true
            step: sheetModel.step
            part: -1
            ColumnLayout {
                width: parent ? parent.width : 0
                spacing: 3
                PlainLabel {
                    objectName: "sheetTitle"
                    text: sheetModel.texts.title
                    font.pixelSize: Theme.title3
                    font.weight: Font.DemiBold
                    color: Theme.ink
                }
                PlainLabel {
                    objectName: "sheetSubtitle"
                    Layout.fillWidth: true
                    visible: !sheetModel.refused
                    text: sheetModel.texts.subtitle
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.callout
                    color: Theme.secondaryInk
                }
            }
        }

        // Creation refused: only the explanation.
        PlainLabel {
            objectName: "refusedText"
            Layout.fillWidth: true
            visible: sheetModel.refused
            text: sheetModel.texts.refused
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.secondaryInk
        }
        RowLayout {
            objectName: "refusedRow"
            Layout.fillWidth: true
            visible: sheetModel.refused
            ToolButton {
                id: openServer
                objectName: "openServer"
                visible: sheetModel.serverLink !== ""
                text: sheetModel.texts.openServer
                contentItem: PlainLabel {
                    text: openServer.text
                    font.pixelSize: Theme.body
                    font.underline: openServer.hovered
                    color: Theme.accentText
                }
                onClicked: Links.open(sheetModel.serverLink)
            }
            Item { Layout.fillWidth: true; implicitHeight: 1 }
            TintedButton {
                objectName: "doneButton"
                text: sheetModel.texts.done
                prominent: true
                tint: Theme.controlFill
                onClicked: sheet.shown = false
            }
        }

        NewTeamFocus {
            objectName: "namePart"
            Layout.fillWidth: true
            visible: !sheetModel.refused
            enabled: !sheetModel.sending
            step: sheetModel.step
            part: 0
            onAdvance: sheetModel.advance()
            onSkip: sheetModel.skip()
            ColumnLayout {
                width: parent ? parent.width : 0
                spacing: 6
                PlainLabel {
                    text: sheetModel.texts.nameHeading
                    font.pixelSize: Theme.callout
                    font.weight: Font.Medium
                    color: Theme.ink
                }
                HintedField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    hint: sheetModel.texts.namePlaceholder
                    text: sheetModel.name
                    onTextEdited: sheetModel.name = text
                    onAccepted: sheetModel.create()
                }
            }
        }

        NewTeamFocus {
            objectName: "invitePart"
            Layout.fillWidth: true
            visible: !sheetModel.refused
            enabled: !sheetModel.sending
            step: sheetModel.step
            part: 1
            onAdvance: sheetModel.advance()
            onSkip: sheetModel.skip()
            ColumnLayout {
                width: parent ? parent.width : 0
                spacing: 6
                PlainLabel {
                    text: sheetModel.texts.inviteHeading
                    font.pixelSize: Theme.callout
                    font.weight: Font.Medium
                    color: Theme.ink
                }
                ListView {
                    id: rowList
                    objectName: "inviteRows"
                    Layout.fillWidth: true
                    implicitHeight: Math.min(count, 5) * 29
                    clip: true
                    spacing: 0
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: rowList.count > 5 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                    model: sheetModel.rows
                    delegate: Item {
                        id: line
                        required property var modelData
                        required property int index
                        readonly property string rowId: modelData.id
                        objectName: "inviteRow" + index
                        width: rowList.width - (rowList.count > 5 ? 12 : 0)
                        height: 29
                        function focusEmail() { email.forceActiveFocus() }
                        RowLayout {
                            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                            spacing: 8
                            HintedField {
                                id: email
                                objectName: "inviteEmail"
                                Layout.fillWidth: true
                                implicitHeight: 25
                                hint: sheetModel.texts.emailPlaceholder
                                Accessible.name: sheetModel.texts.emailLabel
                                text: line.modelData.email
                                onTextEdited: sheetModel.setEmail(line.rowId, text)
                                onAccepted: sheetModel.create()
                            }
                            PlainComboBox {
                                id: rowLevel
                                objectName: "inviteLevel"
                                Accessible.name: qsTr("Level")
                                implicitHeight: 25
                                model: sheetModel.rowLevels.map(l => l.title)
                                currentIndex: sheetModel.rowLevels.findIndex(l => l.level === line.modelData.level)
                                onActivated: index => sheetModel.setRowLevel(line.rowId, sheetModel.rowLevels[index].level)
                                hoverEnabled: true
                                PlainToolTip {
                                    visible: rowLevel.hovered && rowLevel.currentIndex >= 0
                                    text: rowLevel.currentIndex >= 0 ? sheetModel.rowLevels[rowLevel.currentIndex].help : ""
                                }
                            }
                            ToolButton {
                                objectName: "removeRow"
                                implicitWidth: 22
                                implicitHeight: 22
                                Accessible.name: sheetModel.texts.removeRowLabel
                                contentItem: Icon { name: "minus.circle"; color: Theme.secondaryInk }
                                onClicked: sheetModel.removeRow(line.rowId)
                            }
                        }
                    }
                }
                ToolButton {
                    id: addRow
                    objectName: "addRow"
                    enabled: sheetModel.addEnabled
                    text: sheetModel.texts.addRow
                    contentItem: Row {
                        spacing: 4
                        opacity: addRow.enabled ? 1 : 0.45
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 12
                            height: 12
                            name: "plus"
                            color: Theme.accentText
                        }
                        PlainLabel {
                            text: addRow.text
                            font.pixelSize: Theme.callout
                            color: Theme.accentText
                        }
                    }
                    onClicked: sheetModel.addRow()
                }
            }
        }

        NewTeamFocus {
            objectName: "areasPart"
            Layout.fillWidth: true
            visible: !sheetModel.refused && sheetModel.responsibilitiesShown
            enabled: !sheetModel.sending
            step: sheetModel.step
            part: -1
            ColumnLayout {
                width: parent ? parent.width : 0
                spacing: 6
                PlainLabel {
                    text: sheetModel.texts.areasHeading
                    font.pixelSize: Theme.callout
                    font.weight: Font.Medium
                    color: Theme.ink
                }
                HintedField {
                    objectName: "areasField"
                    Layout.fillWidth: true
                    hint: sheetModel.texts.areasPlaceholder
                    text: sheetModel.responsibilities
                    onTextEdited: sheetModel.responsibilities = text
                    onAccepted: sheetModel.create()
                }
                PlainLabel {
                    Layout.fillWidth: true
                    text: sheetModel.texts.areasNote
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.caption
                    color: Theme.secondaryInk
                }
            }
        }

        PlainLabel {
            objectName: "message"
            Layout.fillWidth: true
            visible: !sheetModel.refused && text !== ""
            text: sheetModel.message
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.alert
        }

        NewTeamFocus {
            objectName: "createPart"
            Layout.fillWidth: true
            visible: !sheetModel.refused
            step: sheetModel.step
            part: 2
            onAdvance: sheetModel.advance()
            onSkip: sheetModel.skip()
            RowLayout {
                width: parent ? parent.width : 0
                Item { Layout.fillWidth: true; implicitHeight: 1 }
                PlainButton {
                    objectName: "cancelButton"
                    text: sheetModel.texts.cancel
                    enabled: !sheetModel.sending
                    onClicked: sheet.shown = false
                }
                TintedButton {
                    objectName: "createButton"
                    text: sheetModel.createTitle
                    prominent: true
                    tint: Theme.controlFill
                    enabled: sheetModel.createEnabled
                    onClicked: sheetModel.create()
                }
            }
        }
    }
}
