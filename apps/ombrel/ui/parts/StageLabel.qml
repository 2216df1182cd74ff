// The badge that says where a part stands ("Joining", "Ready", "Joined",
// "Waiting", "Building"): a strong badge is semibold in the ink, the others
// in the tertiary ink; a symbol shows only for the badges that have one.
// The model that lists the part gives the three values (core/part_texts.h).
import QtQuick
import QtQuick.Layouts
import Ombrel

RowLayout {
    id: badge
    property string title
    property string symbol
    property bool strong: false
    readonly property color tint: strong ? Theme.ink : Theme.tertiaryInk

    objectName: "stageLabel"
    spacing: 3

    Icon {
        objectName: "stageSymbol"
        visible: badge.symbol !== ""
        name: badge.symbol
        color: badge.tint
        width: 10
        height: 10
        Layout.preferredWidth: 10
        Layout.preferredHeight: 10
    }
    PlainLabel {
        objectName: "stageTitle"
        text: badge.title
        color: badge.tint
        font.pixelSize: Theme.caption
        font.weight: badge.strong ? Font.DemiBold : Font.Normal
    }
}
