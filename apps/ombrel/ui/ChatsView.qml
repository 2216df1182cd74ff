// The root view's slot for ChatsView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "ChatsView"
}
