// The team brief panel of the team "core" on a page of its own, for the
// situations the tour cannot hold in the real window's place.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    width: 600
    height: 600
    color: Theme.canvas
    BriefPanel {
        objectName: "panel"
        teamId: "core"
        x: 20
        y: 20
        width: 560
    }
}
