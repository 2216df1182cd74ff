// The open conversation on its own, while no chats pane hosts it: the
// window tests and the tour show the Store's open thread in it.
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    width: 560
    height: 640
    color: Theme.canvas
    ThreadDetail {
        objectName: "threadDetail"
        anchors.fill: parent
    }
}
