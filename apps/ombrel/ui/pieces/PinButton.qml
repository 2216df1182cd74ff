// The context-menu item that pins a team to the top of every list of teams
// ("Pin Core to top") or takes the pin off ("Unpin Core"). No symbol.
import QtQuick
import QtQuick.Controls
import Ombrel

MenuItem {
    id: item
    property alias team: pinModel.team
    property alias label: pinModel.label
    readonly property alias model: pinModel

    objectName: "pinButton"
    text: pinModel.text
    contentItem: PlainLabel {
        text: item.text
        font: item.font
        color: item.palette.windowText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        leftPadding: item.leftPadding
    }
    onTriggered: pinModel.press()

    PinButtonModel { id: pinModel }
}
