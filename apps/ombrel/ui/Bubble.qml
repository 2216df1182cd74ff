// One message of a conversation. `message` holds an ombrel::Message and
// `ticker` an ombrel::Ticker (or nothing) as QVariants; `retry` asks the
// conversation to send a failed reply again.
import QtQuick
import Ombrel

Item {
    property var message
    property bool mine: false
    property bool header: false
    property var ticker
    property bool plain: false
    signal retry()
    implicitWidth: 200
    implicitHeight: 30
}
