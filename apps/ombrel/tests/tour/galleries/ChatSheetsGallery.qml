// One of the chat sheets in a popover, as the conversation view and the chat
// list host them: `sheet` names it ("compose", "correct" or "continue"), the
// other properties are the sheet's own.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: gallery
    width: 560
    height: 640
    color: Theme.canvas
    property string sheet: "compose"
    property string handoff
    property var parentThread
    property string thread
    property real seq: 0
    property var previous
    property var answer

    // One popover per sheet, the sheet its content as in the hosts.
    Popover {
        modal: true
        shown: gallery.sheet === "compose"
        locked: composeSheet.busy
        contentItem: ComposeView {
            id: composeSheet
            objectName: gallery.sheet === "compose" ? "gallerySheet" : ""
            handoff: gallery.handoff
            parentThread: gallery.parentThread
        }
    }
    Popover {
        modal: true
        shown: gallery.sheet === "correct"
        locked: correctSheet.busy
        contentItem: CorrectAnswerSheet {
            id: correctSheet
            objectName: gallery.sheet === "correct" ? "gallerySheet" : ""
            thread: gallery.thread
            seq: gallery.seq
            previous: gallery.previous
        }
    }
    Popover {
        modal: true
        shown: gallery.sheet === "continue"
        locked: continueSheet.busy
        contentItem: ContinueAnswerSheet {
            id: continueSheet
            objectName: gallery.sheet === "continue" ? "gallerySheet" : ""
            answer: gallery.answer
        }
    }
}
