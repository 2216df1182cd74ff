// The root view's slot for ComposeView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "ComposeView"
}
