// "Reply expected from": `owner` is the chosen username (empty for no one),
// `choices` the usernames as the thread spells them; `picked` reports a choice
// (the choice as spelled, or the empty text for "No one"), which the owner of
// `owner` applies.
import QtQuick
import QtQuick.Controls
import Ombrel

Row {
    id: picker
    property string owner
    property var choices: []
    signal picked(string owner)
    readonly property alias model: pickerModel
    spacing: 8

    ReplyOwnerPickerModel {
        id: pickerModel
        choices: picker.choices
        owner: picker.owner
    }

    PlainLabel {
        anchors.verticalCenter: parent.verticalCenter
        text: pickerModel.title
        color: Theme.ink
    }
    PlainComboBox {
        id: box
        objectName: "replyOwnerBox"
        model: pickerModel.texts
        implicitContentWidthPolicy: ComboBox.WidestText
        onActivated: index => picker.picked(pickerModel.valueAt(index))
    }
    // Set again whenever the owner or the choices change, also after a pick
    // the owner did not take.
    Binding {
        target: box
        property: "currentIndex"
        value: pickerModel.current
    }
}
