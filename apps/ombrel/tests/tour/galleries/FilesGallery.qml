// The team place's file pieces for the tour: file rows (the user's own,
// someone else's first-download file, one meant for two people with a note),
// a transfer row in each state, the drop zone with a note, and on request
// the drop overlay over them or a file row's question. `files` and
// `transfers` hold the records, handed in by the tour.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ApplicationWindow {
    id: gallery
    property var files: []
    property var transfers: []
    // "", "overlay", "take" (the download question) or "delete".
    property string ask: ""

    width: 980
    height: 660
    color: Theme.canvas
    // Set by the tour once the window took the look: the content (its
    // menus and questions among it) is made in the look's palette.
    property bool looked: false

    Loader {
        anchors { fill: parent; margins: 20 }
        active: gallery.looked
        sourceComponent: Component {
            RowLayout {
                spacing: 20

                Item {
                    Layout.preferredWidth: 480
                    Layout.fillHeight: true

                    ColumnLayout {
                        id: place
                        anchors { left: parent.left; right: parent.right; top: parent.top }
                        spacing: 12
                        SectionTitle { Layout.fillWidth: true; title: "Files"; detail: "" }
                        DropZone {
                            objectName: "galleryZone"
                            Layout.fillWidth: true
                            label: "Core"
                            note: "Numbers for the March review"
                        }
                        Card {
                            Layout.fillWidth: true
                            Repeater {
                                model: gallery.files
                                delegate: FileRow {
                                    required property var modelData
                                    required property int index
                                    objectName: "galleryFile" + index
                                    Layout.fillWidth: true
                                    file: modelData
                                    team: "core"
                                    manages: false
                                    // The questions: of someone else's first-download
                                    // file, and of the user's own file.
                                    Component.onCompleted: {
                                        if (gallery.ask === "take" && index === 1)
                                            model.taking = true
                                        if (gallery.ask === "delete" && index === 0)
                                            model.deleting = true
                                    }
                                }
                            }
                        }
                    }

                    DropOverlay {
                        objectName: "galleryOverlay"
                        visible: gallery.ask === "overlay"
                        anchors.fill: parent
                        label: "Core"
                    }
                }

                Card {
                    Layout.preferredWidth: 440
                    Layout.alignment: Qt.AlignTop
                    Repeater {
                        model: gallery.transfers
                        delegate: TransferRow {
                            required property var modelData
                            required property int index
                            objectName: "galleryTransfer" + index
                            Layout.fillWidth: true
                            transfer: modelData
                        }
                    }
                }
            }
        }
    }
}
