// The dashed card at the head of the files section. `note` is the place's
// note for the next files; noteEdited(text) when the person types in it;
// choose() opens the place's chooser. It takes no drops itself: the place
// does, and covers it with its overlay meanwhile.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: zone
    property string label
    property string note
    signal noteEdited(string text)
    signal choose()

    implicitWidth: content.implicitWidth + 28
    implicitHeight: content.implicitHeight + 24

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.card
        opacity: 0.6
    }

    DashedOutline {
        anchors.fill: parent
        radius: 12
        lineWidth: 1.2
        color: Qt.rgba(Theme.secondaryInk.r, Theme.secondaryInk.g, Theme.secondaryInk.b, Theme.secondaryInk.a * 0.5)
        dash: 6
        gap: 4
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        Icon {
            objectName: "dropZoneIcon"
            name: "arrow.down.doc"
            color: Theme.secondaryInk
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.minimumWidth: 0

            PlainLabel {
                id: heading
                objectName: "dropZoneHeading"
                text: qsTr("Drop files here to share them with ") + zone.label
                color: Theme.ink
                font.pixelSize: Theme.callout
                font.weight: Font.Medium
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 4
                PlainLabel {
                    text: qsTr("or")
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.caption
                }
                PlainButton {
                    id: chooseButton
                    objectName: "chooseFilesButton"
                    text: qsTr("choose files")
                    flat: true
                    padding: 0
                    font.pixelSize: Theme.caption
                    font.underline: true
                    palette.buttonText: Theme.ink
                    background: Item {}
                    onClicked: zone.choose()
                }
            }
        }

        Item {
            Layout.minimumWidth: 12
            Layout.preferredWidth: 12
        }

        HintedField {
            id: noteField
            objectName: "dropZoneNote"
            hint: qsTr("Note with the next files (optional)")
            text: zone.note
            font.pixelSize: Theme.callout
            // What the heading leaves, at most 260 and at least 140: the
            // heading goes first.
            Layout.preferredWidth: Math.min(260, Math.max(140, zone.width - 28 - 20 - 24 - 12 - heading.implicitWidth))
            Layout.maximumWidth: 260
            // Return shares nothing: the note waits for the next files.
            onTextEdited: zone.noteEdited(text)
        }
    }
}
