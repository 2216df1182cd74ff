// The detail of the chats pane: the open conversation. Stands empty until the
// conversation view is built.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "ThreadDetail"
}
