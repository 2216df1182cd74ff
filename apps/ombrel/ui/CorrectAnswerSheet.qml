// The sheet that replaces a shared answer. `previous` holds an ombrel::Message
// (or nothing); `busy` keeps the host's popover locked; `done` asks it to close.
import QtQuick
import Ombrel

Item {
    property string thread
    property real seq: 0
    property var previous
    readonly property bool busy: false
    signal done()
    implicitWidth: 360
    implicitHeight: 200
}
