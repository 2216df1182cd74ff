// The root view's slot for PartsView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "PartsView"
}
