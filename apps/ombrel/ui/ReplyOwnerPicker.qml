// "Reply expected from": `owner` is the chosen username (empty for no one),
// `choices` the usernames as the thread spells them; `picked` reports a choice.
import QtQuick
import Ombrel

Item {
    property string owner
    property var choices: []
    signal picked(string owner)
    implicitWidth: 160
    implicitHeight: 24
}
