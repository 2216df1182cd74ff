// The root view's slot for ComposeView; replaced by the view itself.
// `handoff` is "" (a new conversation), "linked" or "add"; `parentThread`
// holds the open thread's ombrel::ThreadHead for a hand-off. `busy` keeps the
// host's popover locked; `done` asks it to close.
import QtQuick
import Ombrel

SlotPlaceholder {
    property string handoff
    property var parentThread
    readonly property bool busy: false
    signal done()
    name: "ComposeView"
}
