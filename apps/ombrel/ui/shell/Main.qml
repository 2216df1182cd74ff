// The main window: the root view in a window of 820 by 560 at first, never
// smaller than 434 by 317. The window facts know it by its objectName.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: window
    objectName: "main"
    title: qsTr("Ombrel")
    width: 820
    height: 560
    minimumWidth: 434
    minimumHeight: 317
    color: Theme.canvas

    RootView {
        id: rootView
        objectName: "rootView"
        anchors.fill: parent
    }
}
