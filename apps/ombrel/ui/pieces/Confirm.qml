// The one confirmation of an irreversible step: the question as its title,
// one message line, and the action beside Cancel, red when it removes
// something. Shown while `shown`; `confirmed()` when the action is taken,
// `closed()` (the dialog's own) whatever closed it. Its parts are named after
// `name`: "<name>Dialog", "<name>Title", "<name>Message", "<name>Cancel" and
// "<name>Button".
import QtQuick
import QtQuick.Controls
import Ombrel

Dialog {
    id: confirm
    property string name
    property bool shown: false
    property string message
    property string action
    property bool destructive: true
    signal confirmed()

    objectName: name + "Dialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 380
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    background: Rectangle {
        color: Theme.card
        border.color: Theme.cardStroke
        radius: 10
    }
    // The title may name what a server or a person called something: plain,
    // where Fusion's own header would read markup.
    header: PlainLabel {
        objectName: confirm.name + "Title"
        text: confirm.title
        visible: text !== ""
        elide: Text.ElideRight
        font.bold: true
        color: Theme.ink
        font.pixelSize: Theme.body
        padding: 12
        bottomPadding: 0
    }
    contentItem: PlainLabel {
        objectName: confirm.name + "Message"
        text: confirm.message
        wrapMode: Text.Wrap
        color: Theme.ink
        font.pixelSize: Theme.body
    }
    footer: DialogButtonBox {
        PlainButton {
            objectName: confirm.name + "Cancel"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        PlainButton {
            objectName: confirm.name + "Button"
            text: confirm.action
            DialogButtonBox.buttonRole: confirm.destructive ? DialogButtonBox.DestructiveRole : DialogButtonBox.AcceptRole
            // Red only when it removes something; else the face's own text colour,
            // which the style pairs with the face it draws.
            palette.buttonText: confirm.destructive ? Theme.alert : confirm.palette.buttonText
            onClicked: {
                confirm.confirmed()
                confirm.close()
            }
        }
    }
}
