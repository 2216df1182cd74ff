// The root view's slot for SettingsView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "SettingsView"
}
