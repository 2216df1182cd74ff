// The people section as three people see it: the lead, an admin and a guest
// of teams the tour adds to the environment ("people-lead", "people-admin",
// "people-guest"). With `inviteText` set, the lead's invite editor is open
// holding that text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ApplicationWindow {
    id: gallery
    property string inviteText: ""
    width: 1740
    height: 640
    color: Theme.canvas

    RowLayout {
        anchors { fill: parent; margins: 20 }
        spacing: 24
        Repeater {
            model: ["people-lead", "people-admin", "people-guest"]
            delegate: PeopleSection {
                required property string modelData
                required property int index
                objectName: modelData
                Layout.preferredWidth: 540
                Layout.maximumWidth: 540
                Layout.alignment: Qt.AlignTop
                team: modelData
                Component.onCompleted: {
                    if (index === 0 && gallery.inviteText !== "") {
                        model.inviting = true
                        const editor = findEditor(this)
                        if (editor)
                            editor.model.text = gallery.inviteText
                    }
                }
                function findEditor(item) {
                    for (let i = 0; i < item.children.length; ++i) {
                        const child = item.children[i]
                        if (child.objectName === "inviteEditor")
                            return child
                        const found = findEditor(child)
                        if (found)
                            return found
                    }
                    return null
                }
            }
        }
    }
}
