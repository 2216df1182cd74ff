// The root view's slot for GuideCardView; replaced by the view itself. It
// shows the guide card whose id is `card`.
import QtQuick
import Ombrel

SlotPlaceholder {
    property string card
    name: "GuideCardView"
}
