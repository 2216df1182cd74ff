// One note in the place's notes card. `note` holds the Note record; the place
// gives the person's rights in the team. edit() asks the place to open the
// editor in the row's stead.
import QtQuick
import Ombrel

Item {
    property var note
    property bool manages: false
    property bool adds: false
    signal edit()
    implicitHeight: 40
}
