// The root view's slot for SetupView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "SetupView"
}
