// The root view's slot for InvitationsView; replaced by the view itself.
import QtQuick
import Ombrel

SlotPlaceholder {
    name: "InvitationsView"
}
