// The root view's slot for UpdateView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "UpdateView"
}
