// A one-line text field whose placeholder (`hint`) is plain text: Qt shows a
// TextField's own placeholderText as styled text. The hint shows, in the
// tertiary ink, while the field is empty.
import QtQuick
import QtQuick.Controls
import Ombrel

TextField {
    id: field
    property string hint
    PlainLabel {
        objectName: "hint"
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
        leftPadding: field.leftPadding
        rightPadding: field.rightPadding
        visible: field.text === "" && field.preeditText === ""
        text: field.hint
        font: field.font
        elide: Text.ElideRight
        color: Theme.tertiaryInk
    }
}
