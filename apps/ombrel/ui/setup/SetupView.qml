// The first-run page: a heading, a line of explanation, three step cards
// and the button that ends setup, in one scrolling column at most 620 wide.
// Every text, flag and rule is SetupModel's; this file lays them out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ScrollView {
    id: page
    objectName: "setupView"
    // The slot's name, as the placeholder had it.
    readonly property string name: "SetupView"
    readonly property alias model: setupModel
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    SetupModel { id: setupModel }
    Component.onCompleted: setupModel.appeared()

    // A line of secondary text.
    component Secondary: PlainLabel {
        color: Theme.secondaryInk
        wrapMode: Text.Wrap
        font.pixelSize: Theme.body
    }

    // A numbered list: the position in equal-width digits, then the line.
    component Numbered: ColumnLayout {
        id: numbered
        property var lines: []
        spacing: 4
        Repeater {
            model: numbered.lines
            delegate: RowLayout {
                required property string modelData
                required property int index
                Layout.fillWidth: true
                spacing: 6
                PlainLabel {
                    Layout.alignment: Qt.AlignTop
                    text: (index + 1) + "."
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.body
                }
                TextEdit {
                    textFormat: TextEdit.PlainText
                    Layout.fillWidth: true
                    text: modelData
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    color: Theme.ink
                    font.pixelSize: Theme.body
                }
            }
        }
    }

    // One step card: its badge beside the title and the body.
    component Step: Rectangle {
        id: step
        property var card: ({})
        default property alias content: body.data
        Layout.fillWidth: true
        implicitHeight: row.implicitHeight + 28
        radius: 10
        color: step.card.active ? Theme.card : "transparent"
        border.width: 1
        border.color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.2)
        Accessible.role: Accessible.Grouping
        Accessible.name: step.card.title || ""

        RowLayout {
            id: row
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
            spacing: 12
            Icon {
                objectName: "badge" + step.card.number
                Layout.alignment: Qt.AlignTop
                width: 22
                height: 22
                name: step.card.badge || ""
                readonly property color tone: step.card.badgeTone === "ink" ? Theme.ink
                                            : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.5)
                // In one colour the check of a done badge is cut out of the
                // disc, so it takes the colour behind the card.
                color: step.card.badgeTone === "sage" ? Theme.onAccent : step.card.done ? Theme.canvas : tone
                secondColor: step.card.badgeTone === "sage" ? Theme.accent : tone
                Accessible.ignored: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                opacity: step.card.dimmed ? 0.6 : 1
                PlainLabel {
                    text: step.card.title || ""
                    color: Theme.ink
                    font.pixelSize: Theme.headline
                    font.weight: Font.DemiBold
                }
                ColumnLayout {
                    id: body
                    Layout.fillWidth: true
                    spacing: 8
                }
            }
        }
    }

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 56

        ColumnLayout {
            id: column
            x: Math.max(28, Math.round((parent.width - width) / 2))
            y: 28
            width: Math.min(620, parent.width - 56)
            spacing: 18

            PlainLabel {
                objectName: "setupHeading"
                text: setupModel.heading
                color: Theme.ink
                font.pixelSize: Theme.title2
                font.weight: Font.DemiBold
            }
            Secondary {
                Layout.fillWidth: true
                text: setupModel.intro
            }

            Step {
                objectName: "step1"
                card: setupModel.steps[0]
                PlainLabel {
                    Layout.fillWidth: true
                    text: setupModel.signInText
                    wrapMode: Text.Wrap
                    color: Theme.ink
                    font.pixelSize: Theme.body
                }
                TintedButton {
                    objectName: "signInButton"
                    visible: setupModel.signInShown
                    text: setupModel.signInTitle
                    prominent: true
                    tint: Theme.controlFill
                    enabled: setupModel.signInEnabled
                    onClicked: setupModel.signIn()
                }
                Secondary {
                    objectName: "signedInLine"
                    visible: text !== ""
                    text: setupModel.signedInLine
                }
            }

            Step {
                objectName: "step2"
                card: setupModel.steps[1]

                Flow {
                    id: picker
                    objectName: "aiPicker"
                    Layout.fillWidth: true
                    readonly property int columns: Math.max(1, Math.floor((width + setupModel.tileSpacing)
                                                                        / (setupModel.tileMinWidth + setupModel.tileSpacing)))
                    readonly property real tileWidth: (width - setupModel.tileSpacing * (columns - 1)) / columns
                    spacing: setupModel.tileSpacing
                    enabled: setupModel.pickerEnabled
                    Accessible.role: Accessible.Grouping
                    Accessible.name: setupModel.pickerName

                    Repeater {
                        model: setupModel.tiles
                        delegate: Rectangle {
                            id: tile
                            required property var modelData
                            required property int index
                            objectName: "tile" + index
                            width: picker.tileWidth
                            height: Math.max(36, tileRow.implicitHeight)
                            radius: 7
                            color: modelData.connected ? Theme.accent : modelData.selected ? Theme.selection : "transparent"
                            border.width: modelData.selected ? 1.5 : 1
                            border.color: modelData.selected ? (modelData.connected ? Theme.onAccent : Theme.ink)
                                                             : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.26 * 0.5)
                            opacity: picker.enabled ? 1 : 0.5
                            readonly property color ink: modelData.connected ? Theme.onAccent : Theme.ink
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: modelData.name
                            Accessible.description: modelData.value
                            Accessible.selected: modelData.selected
                            Accessible.checked: modelData.selected

                            RowLayout {
                                id: tileRow
                                anchors { fill: parent; leftMargin: 10; rightMargin: 10 }
                                spacing: 5
                                PlainLabel {
                                    text: tile.modelData.name
                                    color: tile.ink
                                    font.pixelSize: Theme.subheadline
                                    font.weight: tile.modelData.selected ? Font.DemiBold : Font.Normal
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                                Icon {
                                    visible: tile.modelData.connected
                                    width: 11
                                    height: 11
                                    name: "checkmark"
                                    color: tile.ink
                                    Accessible.ignored: true
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: setupModel.pick(tile.index)
                            }
                        }
                    }
                }

                // Another app: the address to add.
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: setupModel.connectBody === "address"
                    spacing: 8
                    PlainLabel {
                        Layout.fillWidth: true
                        text: setupModel.addressText
                        wrapMode: Text.Wrap
                        color: Theme.ink
                        font.pixelSize: Theme.body
                    }
                    RowLayout {
                        spacing: 8
                        TextEdit {
                            textFormat: TextEdit.PlainText
                            objectName: "mcpAddress"
                            text: setupModel.address
                            readOnly: true
                            selectByMouse: true
                            color: Theme.ink
                            font.family: "monospace"
                            font.pixelSize: Theme.body
                        }
                        TintedButton {
                            objectName: "copyButton"
                            text: setupModel.copyTitle
                            small: true
                            onClicked: setupModel.copyAddress()
                        }
                    }
                }

                // Every other choice: what connecting does, then its state.
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: setupModel.connectBody !== "address"
                    spacing: 8
                    PlainLabel {
                        Layout.fillWidth: true
                        text: setupModel.setupIntro
                        wrapMode: Text.Wrap
                        color: Theme.ink
                        font.pixelSize: Theme.body
                    }
                    Rectangle {
                        objectName: "connectResult"
                        visible: setupModel.connectBody === "result"
                        implicitWidth: resultRow.implicitWidth + 16
                        implicitHeight: resultRow.implicitHeight + 8
                        radius: 6
                        color: Theme.accent
                        RowLayout {
                            id: resultRow
                            anchors.centerIn: parent
                            spacing: 5
                            Icon { name: "checkmark"; width: 12; height: 12; color: Theme.onAccent }
                            PlainLabel {
                                text: setupModel.resultText
                                color: Theme.onAccent
                                font.pixelSize: Theme.body
                            }
                        }
                    }
                    TintedButton {
                        objectName: "connectAgainButton"
                        visible: setupModel.connectBody === "result"
                        text: setupModel.againTitle
                        small: true
                        enabled: setupModel.againEnabled
                        onClicked: setupModel.connectAI()
                    }
                    RowLayout {
                        objectName: "connectProgress"
                        visible: setupModel.connectBody === "progress"
                        spacing: 8
                        BusyIndicator {
                            running: parent.visible
                            implicitWidth: 16
                            implicitHeight: 16
                        }
                        Secondary { text: setupModel.progressText }
                    }
                    TintedButton {
                        objectName: "connectButton"
                        visible: setupModel.connectBody === "button"
                        text: setupModel.connectTitle
                        prominent: true
                        tint: Theme.controlFill
                        enabled: setupModel.connectEnabled
                        onClicked: setupModel.connectAI()
                    }
                    TextEdit {
                        textFormat: TextEdit.PlainText
                        objectName: "connectProblem"
                        Layout.fillWidth: true
                        visible: setupModel.connectProblemShown
                        text: setupModel.connectProblem
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        color: Theme.alert
                        font.pixelSize: Theme.body
                    }
                }
            }

            Step {
                objectName: "step3"
                card: setupModel.steps[2]

                TintedButton {
                    objectName: "openCodexButton"
                    visible: setupModel.openCodexShown
                    text: setupModel.openCodexTitle
                    enabled: setupModel.openCodexEnabled
                    onClicked: setupModel.openCodex()
                }
                PlainLabel {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: setupModel.sayLead
                    wrapMode: Text.Wrap
                    color: Theme.ink
                    font.pixelSize: Theme.body
                }
                Numbered {
                    objectName: "sayLines"
                    Layout.fillWidth: true
                    lines: setupModel.sayLines
                }
                RowLayout {
                    objectName: "sessionRow"
                    visible: setupModel.sessionRow !== "none"
                    spacing: 8
                    Icon {
                        visible: setupModel.sessionRow === "on"
                        name: "checkmark"
                        width: 12
                        height: 12
                        color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.6)
                    }
                    BusyIndicator {
                        visible: setupModel.sessionRow === "waiting"
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                    Secondary {
                        objectName: "sessionText"
                        text: setupModel.sessionText
                    }
                }
                RowLayout {
                    objectName: "liveDelivery"
                    visible: setupModel.liveDeliveryShown
                    spacing: 5
                    Icon {
                        name: "checkmark.circle"
                        width: 13
                        height: 13
                        color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.6)
                    }
                    Secondary { text: setupModel.liveDeliveryText }
                }
                TintedButton {
                    objectName: "triedButton"
                    visible: setupModel.triedShown
                    text: setupModel.triedTitle
                    enabled: setupModel.triedEnabled
                    onClicked: setupModel.didIt()
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                TintedButton {
                    objectName: "finishButton"
                    visible: setupModel.finishShown
                    text: setupModel.finishTitle
                    prominent: true
                    tint: setupModel.finishProminent ? Theme.controlFill : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.5)
                    labelColor: setupModel.finishProminent ? Theme.ink : Theme.canvas
                    onClicked: setupModel.finish()
                }
            }
        }
    }
}
