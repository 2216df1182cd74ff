// The settings' slot for the updates section (UpdateStatus); replaced by the
// view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "UpdateStatus"
    implicitHeight: 36
}
