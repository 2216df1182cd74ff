// A section of a popover's grouped form: an optional header above a rounded
// group of rows, and an optional footer below it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: section
    property string header
    property string footer
    default property alias rows: group.data
    Layout.fillWidth: true
    spacing: 4

    PlainLabel {
        visible: section.header !== ""
        text: section.header
        color: Theme.secondaryInk
        font.pixelSize: Theme.callout
        font.weight: Font.DemiBold
        leftPadding: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: group.implicitHeight + 20
        radius: 8
        color: Qt.rgba(Theme.controlFill.r, Theme.controlFill.g, Theme.controlFill.b, 0.18)
        border.width: 1
        border.color: Theme.cardStroke
        ColumnLayout {
            id: group
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 10 }
            spacing: 10
        }
    }
    PlainLabel {
        objectName: "sectionFooter"
        visible: section.footer !== ""
        Layout.fillWidth: true
        text: section.footer
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        color: Theme.secondaryInk
        font.pixelSize: Theme.callout
        leftPadding: 4
        bottomPadding: 8
    }
}
