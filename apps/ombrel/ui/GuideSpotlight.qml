// The root view's slot for GuideSpotlight; replaced by the view itself.
// It fills the window, dims it around `target` and calls start() when the
// user takes the guide's step.
import QtQuick
import Ombrel

SlotPlaceholder {
    property rect target
    signal start()
    name: "GuideSpotlight"
}
