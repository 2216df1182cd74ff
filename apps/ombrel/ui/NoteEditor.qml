// The editor of a new note (`note` unset) or of the note it replaces (`note`
// holds that Note record), for the team whose id is `team`. done() when it
// is finished, saved or cancelled.
import QtQuick
import Ombrel

Item {
    property string team
    property var note
    signal done()
    implicitHeight: 120
}
