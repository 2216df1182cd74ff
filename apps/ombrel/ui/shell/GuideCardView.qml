// The card shown after the user created or joined a team: what to say in the
// AI now, with an example to copy, what the invited people have to do (for a
// new team), where the rest of the app lives, and "Got it", the default
// button, which puts the card away. `card` is the card's id.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: guideCardView
    objectName: "guideCardView"
    property string card
    readonly property alias model: cardModel

    implicitWidth: 460
    implicitHeight: stack.implicitHeight + 44
    focus: true
    Keys.onReturnPressed: gotIt.clicked()
    Keys.onEnterPressed: gotIt.clicked()

    GuideCardModel { id: cardModel; card: guideCardView.card }

    component SectionHeading: PlainLabel {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.headline
        font.weight: Font.DemiBold
        color: Theme.ink
    }
    component SectionText: PlainLabel {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.body
        color: Theme.ink
    }

    ColumnLayout {
        id: stack
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 22 }
        spacing: 18

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            SectionText {
                objectName: "cardTitle"
                text: cardModel.title
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
            }
            SectionText {
                objectName: "cardSubtitle"
                text: cardModel.subtitle
                font.pixelSize: Theme.callout
                color: Theme.secondaryInk
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            SectionHeading { text: cardModel.nextTitle }
            SectionText { objectName: "cardNextText"; text: cardModel.nextText }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: example.implicitHeight + 14
                radius: 6
                color: Theme.bubble
                TextEdit {
                    id: example
                    objectName: "cardExample"
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 10; rightMargin: 10 }
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: cardModel.example
                    font.family: "monospace"
                    font.pixelSize: Theme.callout
                    color: Theme.ink
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.ink
                }
            }
            SectionText {
                objectName: "cardCaption"
                visible: cardModel.caption !== ""
                text: cardModel.caption
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
        }

        ColumnLayout {
            objectName: "cardTeammates"
            Layout.fillWidth: true
            visible: cardModel.teammatesText !== ""
            spacing: 8
            SectionHeading { text: cardModel.teammatesTitle }
            SectionText { objectName: "cardTeammatesText"; text: cardModel.teammatesText }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            SectionHeading { text: cardModel.alsoTitle }
            Repeater {
                model: cardModel.features
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 0
                    PlainLabel {
                        Layout.alignment: Qt.AlignTop
                        text: modelData.name + "  "
                        font.pixelSize: Theme.body
                        font.weight: Font.Medium
                        color: Theme.ink
                    }
                    PlainLabel {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        text: modelData.text
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.body
                        color: Theme.secondaryInk
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            BriefButton {
                id: gotIt
                objectName: "gotItButton"
                prominent: true
                text: cardModel.done
                onClicked: cardModel.dismiss()
            }
        }
    }
}
