// One file in the place's files card: `file` holds the TeamFile record,
// `team` the team's id, `manages` whether the person manages the team.
import QtQuick
import Ombrel

Item {
    property var file
    property string team
    property bool manages: false
    implicitHeight: 52
}
