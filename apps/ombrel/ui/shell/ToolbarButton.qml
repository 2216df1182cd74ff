// A toolbar button: its symbol in one or two colours, its title as the
// accessible name, its tooltip when it has one; it fades with the toolbar.
import QtQuick
import QtQuick.Controls
import Ombrel

ToolButton {
    id: button
    property string symbol
    property color firstColor: Theme.control
    property color secondColor: firstColor
    property string tip

    implicitWidth: 32
    implicitHeight: 28
    text: ""
    Accessible.name: title
    property string title
    hoverEnabled: true

    // A tooltip of its own, not the attached one: that one reads a text
    // that looks like markup as styled text.
    ToolTip {
        id: toolTip
        objectName: "toolTip"
        visible: button.tip !== "" && button.hovered
        text: button.tip
        delay: 600
        contentItem: PlainLabel {
            text: toolTip.text
            font: toolTip.font
            wrapMode: Text.Wrap
            color: toolTip.palette.toolTipText
        }
    }

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: 18
            height: 18
            name: button.symbol
            color: button.firstColor
            secondColor: button.secondColor
            opacity: button.enabled ? 1 : 0.4
        }
    }
}
