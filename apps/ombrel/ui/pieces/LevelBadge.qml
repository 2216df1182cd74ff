// The user's own level in a team as a faint capsule; its help says what the
// level allows.
import QtQuick
import QtQuick.Controls
import Ombrel

Rectangle {
    id: badge
    property string level
    readonly property alias model: badgeModel
    LevelBadgeModel { id: badgeModel; level: badge.level }

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(Theme.secondaryInk.r, Theme.secondaryInk.g, Theme.secondaryInk.b, Theme.secondaryInk.a * 0.12)

    PlainLabel {
        id: label
        objectName: "badgeText"
        anchors.centerIn: parent
        text: badgeModel.text
        font.pixelSize: Theme.caption
        color: Theme.secondaryInk
    }
    HoverHandler { id: hover }
    ToolTip {
        id: help
        objectName: "help"
        visible: hover.hovered
        text: badgeModel.help
        delay: 600
        contentItem: PlainLabel {
            text: help.text
            font: help.font
            wrapMode: Text.Wrap
            color: help.palette.toolTipText
        }
    }
}
