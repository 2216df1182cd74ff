// The guide's note: a title, an explanation that wraps over as many lines as
// it needs, and its buttons: "Skip" only when `skip` is given (a function),
// then the main button titled `next`, which runs `go`.
import QtQuick
import QtQuick.Layouts
import Ombrel

Rectangle {
    id: note
    property string title
    property string text
    property string next
    property var skip: null
    property var go: null
    readonly property bool skips: typeof skip === "function"

    Layout.fillWidth: true
    implicitWidth: 300
    implicitHeight: stack.implicitHeight + 28
    radius: 10
    color: Theme.canvas
    border.width: 1
    border.color: Theme.cardStroke

    ColumnLayout {
        id: stack
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 8
        PlainLabel {
            objectName: "noteTitle"
            Layout.fillWidth: true
            text: note.title
            wrapMode: Text.Wrap
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.ink
        }
        PlainLabel {
            objectName: "noteText"
            Layout.fillWidth: true
            text: note.text
            wrapMode: Text.Wrap
            font.pixelSize: Theme.callout
            color: Theme.secondaryInk
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 2
            spacing: 8
            BriefButton {
                objectName: "skipButton"
                visible: note.skips
                text: qsTr("Skip")
                onClicked: note.skip()
            }
            Item { Layout.fillWidth: true }
            BriefButton {
                objectName: "goButton"
                prominent: true
                text: note.next
                onClicked: if (typeof note.go === "function") note.go()
            }
        }
    }
}
