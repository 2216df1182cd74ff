// The pill between two days of a conversation, centred in the full width;
// `at` in seconds since 1970. `now` is the moment "Today" counts from (the
// conversation's clock); 0 leaves the time the line was made.
import QtQuick
import Ombrel

Item {
    id: dayLine
    property real at: 0
    property real now: 0
    readonly property alias model: dayModel

    DayLineModel {
        id: dayModel
        at: dayLine.at
    }
    Binding {
        target: dayModel
        property: "now"
        value: dayLine.now
        when: dayLine.now > 0
    }
    implicitWidth: pill.width
    implicitHeight: pill.height

    Rectangle {
        id: pill
        objectName: "dayPill"
        anchors.horizontalCenter: parent.horizontalCenter
        width: label.implicitWidth + 20
        height: label.implicitHeight + 6
        radius: height / 2
        color: Theme.bubble

        Text {
            id: label
            objectName: "dayText"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: dayModel.text
            font.pixelSize: Theme.caption
            font.weight: Font.Medium
            color: Theme.secondaryInk
        }
        HoverHandler { id: hover }
        // Made while hovered only: a day line sits in many rows.
        Loader {
            active: hover.hovered
            sourceComponent: PlainToolTip {
                visible: true
                text: dayModel.help
            }
        }
    }
}
