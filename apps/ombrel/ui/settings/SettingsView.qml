// The settings popover: the look, reading, where teammates' messages go,
// updates, the guide and the account, each change at once. Every text, flag
// and rule is SettingsModel's; this file lays them out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

// A fixed width; the height follows the content until the popover meets
// the window's edge, and then the content scrolls, so that the last
// section stays within reach in a short window.
ScrollView {
    id: form
    objectName: "settingsView"
    readonly property string name: "SettingsView"
    readonly property alias model: settingsModel
    implicitWidth: settingsModel.width
    implicitHeight: column.implicitHeight
    contentWidth: availableWidth
    contentHeight: column.implicitHeight
    clip: true
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    SettingsModel { id: settingsModel }

    component Switched: Switch {
        palette.highlight: Theme.switchOn
        palette.dark: Theme.switchOn
    }

    ColumnLayout {
        id: column
        width: form.availableWidth
        spacing: 12

        FormSection {
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    text: settingsModel.appearanceLabel
                    color: Theme.ink
                    font.pixelSize: Theme.body
                    Layout.fillWidth: true
                }
                Row {
                    objectName: "appearancePicker"
                    Accessible.name: settingsModel.appearanceLabel
                    Repeater {
                        model: settingsModel.appearances
                        delegate: PlainButton {
                            required property string modelData
                            required property int index
                            objectName: "appearance" + index
                            text: modelData
                            checkable: true
                            checked: settingsModel.appearanceIndex === index
                            onClicked: settingsModel.appearanceIndex = index
                            font.pixelSize: Theme.body
                            implicitWidth: 62
                            background: Rectangle {
                                color: parent.checked ? Theme.selection : Theme.field
                                border.color: Theme.fieldStroke
                                radius: 5
                            }
                        }
                    }
                }
            }
        }

        FormSection {
            header: settingsModel.readingHeader
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    PlainLabel {
                        text: settingsModel.plainTitle
                        color: Theme.ink
                        font.pixelSize: Theme.body
                    }
                    PlainLabel {
                        Layout.fillWidth: true
                        text: settingsModel.plainLine
                        wrapMode: Text.Wrap
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.callout
                    }
                }
                Switched {
                    objectName: "plainSwitch"
                    Accessible.name: settingsModel.plainTitle
                    checked: settingsModel.plain
                    onToggled: settingsModel.plain = checked
                }
            }
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    Layout.fillWidth: true
                    text: settingsModel.onTopTitle
                    color: Theme.ink
                    font.pixelSize: Theme.body
                }
                Switched {
                    objectName: "onTopSwitch"
                    Accessible.name: settingsModel.onTopTitle
                    checked: settingsModel.onTop
                    onToggled: settingsModel.onTop = checked
                }
            }
        }

        FormSection {
            header: settingsModel.receiverHeader
            footer: settingsModel.receiverFooter
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    text: settingsModel.receiverLabel
                    color: Theme.ink
                    font.pixelSize: Theme.body
                    Layout.fillWidth: true
                }
                PlainComboBox {
                    objectName: "receiverPicker"
                    Accessible.name: settingsModel.receiverLabel
                    model: settingsModel.receiverEntries
                    currentIndex: settingsModel.receiverIndex
                    enabled: settingsModel.receiverEnabled
                    onActivated: (index) => settingsModel.chooseReceiver(index)
                    font.pixelSize: Theme.body
                    implicitWidth: 200
                }
            }
            TintedButton {
                objectName: "setUpButton"
                text: settingsModel.setUpTitle
                tint: Theme.control
                onClicked: settingsModel.setUpAI()
            }
        }

        FormSection {
            header: updateStatus.model.title
            UpdateStatus {
                id: updateStatus
                objectName: "updateStatus"
                titled: false
                Layout.fillWidth: true
            }
        }

        FormSection {
            objectName: "helpSection"
            visible: settingsModel.helpShown
            header: settingsModel.helpHeader
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    PlainLabel {
                        text: settingsModel.guideTitle
                        color: Theme.ink
                        font.pixelSize: Theme.body
                    }
                    PlainLabel {
                        Layout.fillWidth: true
                        text: settingsModel.guideLine
                        wrapMode: Text.Wrap
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.callout
                    }
                }
                TintedButton {
                    objectName: "replayButton"
                    text: settingsModel.replayTitle
                    tint: Theme.control
                    onClicked: settingsModel.replayGuide()
                }
            }
        }

        FormSection {
            objectName: "accountSection"
            visible: settingsModel.accountShown
            header: settingsModel.accountHeader
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    text: settingsModel.connectionLabel
                    color: Theme.ink
                    font.pixelSize: Theme.body
                    Layout.fillWidth: true
                }
                PlainLabel {
                    objectName: "connectionText"
                    text: settingsModel.connectionText
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.body
                }
            }
            TintedButton {
                objectName: "signOutButton"
                visible: settingsModel.signOutShown
                text: settingsModel.signOutTitle
                tint: Theme.control
                onClicked: settingsModel.signOut()
            }
        }
    }
}
