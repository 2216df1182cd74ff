// A popup shown while `shown` holds; dismissed() when it closes for any
// reason, so that its owner clears the flag. Anchored below `anchor` when
// given (a toolbar popover), else centred in the window (a sheet). While
// `locked` (a sheet that is sending), Escape and a press outside leave it
// open; its owner can still close it.
import QtQuick
import QtQuick.Controls
import Ombrel

Popup {
    id: popover
    property bool shown: false
    property Item anchor: null
    property bool locked: false
    signal dismissed()

    parent: anchor ? anchor : Overlay.overlay
    x: anchor ? Math.round((anchor.width - width) / 2) : parent ? Math.round((parent.width - width) / 2) : 0
    y: anchor ? anchor.height + 6 : parent ? Math.round((parent.height - height) / 2) : 0
    padding: 12
    // Kept inside the window, also when wider than its anchor's room.
    margins: 8
    focus: true
    closePolicy: locked ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    background: Rectangle {
        color: Theme.card
        border.color: Theme.cardStroke
        radius: 10
    }

    // Qt 6.4 does not pass a new application palette (a change of look) on
    // to a popup's content; bound to its window's palette, the content
    // follows it. Nothing is restored when the window goes: the content's
    // old value is its own palette.
    readonly property var hostWindow: parent ? parent.Window.window : null
    Binding {
        target: popover.contentItem
        property: "palette"
        when: popover.contentItem !== null && popover.hostWindow !== null
        value: popover.hostWindow ? popover.hostWindow.palette : undefined
        restoreMode: Binding.RestoreNone
    }

    // Set the first time the popover is to show and kept: a view that the
    // first screen does not need (a Loader as the content) waits for it, so
    // the window does not make every sheet before its first frame.
    property bool wanted: false

    onShownChanged: {
        if (shown)
            wanted = true
        shown ? open() : close()
    }
    Component.onCompleted: {
        if (shown) {
            wanted = true
            open()
        }
    }
    // Only a close of its own (Escape, a press outside) is news to the owner.
    onClosed: if (shown) dismissed()
}
