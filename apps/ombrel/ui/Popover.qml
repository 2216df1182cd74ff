// A popup shown while `shown` holds; dismissed() when it closes for any
// reason, so that its owner clears the flag. Anchored below `anchor` when
// given (a toolbar popover), else centred in the window (a sheet).
import QtQuick
import QtQuick.Controls
import Ombrel

Popup {
    id: popover
    property bool shown: false
    property Item anchor: null
    signal dismissed()

    parent: anchor ? anchor : Overlay.overlay
    x: anchor ? Math.round((anchor.width - width) / 2) : parent ? Math.round((parent.width - width) / 2) : 0
    y: anchor ? anchor.height + 6 : parent ? Math.round((parent.height - height) / 2) : 0
    padding: 12
    // Kept inside the window, also when wider than its anchor's room.
    margins: 8
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    background: Rectangle {
        color: Theme.card
        border.color: Theme.cardStroke
        radius: 10
    }

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    // Only a close of its own (Escape, a press outside) is news to the owner.
    onClosed: if (shown) dismissed()
}
