// The root view's slot for EnvironmentView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "EnvironmentView"
}
