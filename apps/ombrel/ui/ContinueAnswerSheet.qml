// The sheet that hands an answer on to one of the user's AI chats. `answer`
// holds an ombrel::AnswerContinuation; `busy` keeps the host's popover locked;
// `done` asks it to close.
import QtQuick
import Ombrel

Item {
    property var answer
    readonly property bool busy: false
    signal done()
    implicitWidth: 360
    implicitHeight: 200
}
