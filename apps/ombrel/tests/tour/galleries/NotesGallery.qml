// The note row and the note editor: a notes card of rows (`notes`, Note
// records handed in by the tour) with the row at `replacing` swapped for the
// editor that replaces its note, and beside it the editor of a new note
// holding `newText`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ApplicationWindow {
    id: gallery
    property var notes: []
    property int replacing: -1
    property string newText: ""
    width: 1160
    height: 720
    color: Theme.canvas
    // Set by the tour once the window took the look: the content (its
    // menus and questions among it) is made in the look's palette.
    property bool looked: false

    Loader {
        anchors { fill: parent; margins: 20 }
        active: gallery.looked
        sourceComponent: Component {
            RowLayout {
                spacing: 24

                Rectangle {
                    Layout.preferredWidth: 560
                    Layout.alignment: Qt.AlignTop
                    implicitHeight: rows.implicitHeight
                    radius: 12
                    color: Theme.card
                    border.width: 1
                    border.color: Theme.cardStroke
                    ColumnLayout {
                        id: rows
                        width: parent.width
                        spacing: 0
                        Repeater {
                            model: gallery.notes
                            delegate: Item {
                                id: slot
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                implicitHeight: index === gallery.replacing ? editor.implicitHeight + 20 : row.implicitHeight
                                NoteRow {
                                    id: row
                                    objectName: "galleryRow" + index
                                    visible: index !== gallery.replacing
                                    width: parent.width
                                    note: modelData
                                    adds: true
                                    manages: index % 2 === 0
                                }
                                Loader {
                                    id: editor
                                    active: index === gallery.replacing
                                    x: 12
                                    y: 10
                                    width: parent.width - 24
                                    sourceComponent: NoteEditor {
                                        objectName: "galleryReplacing"
                                        team: "core"
                                        note: slot.modelData
                                    }
                                }
                            }
                        }
                    }
                }

                NoteEditor {
                    objectName: "galleryNew"
                    Layout.preferredWidth: 520
                    Layout.alignment: Qt.AlignTop
                    team: "core"
                    Component.onCompleted: model.text = gallery.newText
                }
            }
        }
    }
}
