// The mark of a message written by an AI: a small head in one colour, read
// to assistive technology as "AI".
import QtQuick
import Ombrel

Item {
    id: mark
    property color color: Theme.ink
    implicitWidth: 10
    implicitHeight: 10
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("AI")

    AgentHeadItem {
        anchors.fill: parent
        color: mark.color
    }
}
