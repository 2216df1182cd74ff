// One team's place in the environment pane; `team` is the team's id. One
// list over the whole place, its rows the header, the section titles and
// each card's rows, so that only the rows on screen are built and a long
// file list scrolls as quickly as a short one. Files dragged onto any part
// of it are shared with the team; the overlay says so while a drag that
// would be taken is over it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: place
    property string team
    readonly property alias model: placeModel
    objectName: "placeView"

    PlaceModel { id: placeModel; team: place.team }

    Rectangle {
        anchors.fill: parent
        color: Theme.canvas
    }

    ListView {
        id: list
        objectName: "placeList"
        anchors.fill: parent
        model: placeModel.rows
        topMargin: 20
        bottomMargin: 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Rows just off screen stay built. An editor scrolled further away
        // is built again when it comes back; its text lives in the model.
        cacheBuffer: 1200
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // The column: at most 780 wide with its 24-pixel sides, centred.
        readonly property real columnWidth: Math.min(width, 780)
        readonly property real columnX: (width - columnWidth) / 2 + 24
        readonly property real innerWidth: Math.max(0, columnWidth - 48)

        delegate: Item {
            id: slot
            required property var model
            readonly property string kind: model.kind
            width: ListView.view.width
            height: slot.model.gap + loader.height
            objectName: "placeRow_" + model.id

            Loader {
                id: loader
                x: list.columnX
                y: slot.model.gap
                width: list.innerWidth
                height: item ? item.implicitHeight : 0
                property var row: slot.model
                sourceComponent: {
                    switch (slot.kind) {
                    case "header": return headerRow
                    case "responsibilities": return responsibilitiesRow
                    case "brief": return briefRow
                    case "notesTitle": return notesTitleRow
                    case "newNote": return newNoteRow
                    case "note": return noteRow
                    case "notesEmpty": return notesEmptyRow
                    case "filesTitle": return filesTitleRow
                    case "filesOff": return filesOffRow
                    case "dropZone": return dropZoneRow
                    case "guestEmpty": return guestEmptyRow
                    case "transfer": return transferRow
                    case "file": return fileRow
                    case "people": return peopleRow
                    }
                    return null
                }
            }
        }
    }

    Component {
        id: headerRow
        ColumnLayout {
            objectName: "placeHeader"
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    objectName: "placeLabel"
                    Layout.alignment: Qt.AlignVCenter
                    text: placeModel.label
                    font.pixelSize: Theme.title2
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    // Whole pixels: the layout rounds a width down to one, and
                    // a name a fraction of a pixel wider than that is cut.
                    Layout.preferredWidth: Math.ceil(implicitWidth)
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.fillWidth: true
                }
                LevelBadge {
                    objectName: "placeLevel"
                    Layout.alignment: Qt.AlignVCenter
                    level: placeModel.level
                }
                Item { Layout.fillWidth: true }
                ColumnLayout {
                    objectName: "storageMeter"
                    visible: placeModel.meterShown
                    spacing: 3
                    PlainLabel {
                        objectName: "meterText"
                        Layout.alignment: Qt.AlignRight
                        text: placeModel.meterText
                        font.pixelSize: Theme.caption
                        color: Theme.secondaryInk
                    }
                    // A small linear bar: the share in use, full at or
                    // above the total.
                    Rectangle {
                        objectName: "meterBar"
                        readonly property real value: placeModel.meterValue
                        Layout.preferredWidth: 120
                        Layout.preferredHeight: 6
                        Layout.alignment: Qt.AlignRight
                        radius: 3
                        color: Qt.rgba(Theme.secondaryInk.r, Theme.secondaryInk.g, Theme.secondaryInk.b, 0.18)
                        Rectangle {
                            objectName: "meterFill"
                            width: parent.width * parent.value
                            height: parent.height
                            radius: 3
                            color: Theme.accent
                        }
                    }
                    HoverHandler { id: meterHover }
                    PlainToolTip {
                        objectName: "meterTip"
                        visible: meterHover.hovered
                        text: placeModel.meterTip
                    }
                }
            }
            Flow {
                objectName: "membersLine"
                Layout.fillWidth: true
                visible: placeModel.members.count > 0
                spacing: 12
                Repeater {
                    model: placeModel.members
                    delegate: Row {
                        id: chip
                        required property string shown
                        required property string colourName
                        required property string tip
                        required property int index
                        objectName: "memberChip" + index
                        spacing: 5
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: 8
                            radius: 4
                            color: Theme.people, Theme.dot(chip.colourName)
                        }
                        PlainLabel {
                            objectName: "memberName"
                            text: chip.shown
                            font.pixelSize: Theme.callout
                            color: Theme.people, Theme.name(chip.colourName, 0)
                        }
                        HoverHandler { id: chipHover }
                        PlainToolTip {
                            visible: chipHover.hovered && chip.tip !== ""
                            text: chip.tip
                        }
                    }
                }
            }
        }
    }

    Component {
        id: responsibilitiesRow
        ColumnLayout {
            objectName: "responsibilitiesSection"
            spacing: 8
            SectionTitle {
                Layout.fillWidth: true
                title: qsTr("Your responsibilities")
                detail: qsTr("Teammates can find you by what you handle.")
                PlainButton {
                    objectName: "responsibilitiesButton"
                    text: placeModel.responsibilitiesButton
                    onClicked: placeModel.editingResponsibilities = true
                }
            }
            TextEdit {
                objectName: "areasText"
                Layout.fillWidth: true
                visible: placeModel.myResponsibilities.length > 0
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: placeModel.areasText
                font.pixelSize: Theme.callout
                color: Theme.ink
                selectionColor: Theme.selection
            }
        }
    }

    Component {
        id: briefRow
        BriefPanel { teamId: place.team }
    }

    Component {
        id: notesTitleRow
        SectionTitle {
            objectName: "notesTitle"
            title: qsTr("Notes")
            detail: qsTr("Goals, rules and decisions every AI on the team reads")
            SymbolButton {
                objectName: "addNoteButton"
                visible: placeModel.adds
                enabled: !placeModel.adding
                symbol: "plus"
                text: qsTr("Add note")
                onClicked: placeModel.addNote()
            }
        }
    }

    Component {
        id: newNoteRow
        NoteEditor {
            objectName: "newNoteEditor"
            team: place.team
            draft: placeModel.newNoteDraft
            onDone: placeModel.newNoteDone()
        }
    }

    Component {
        id: noteRow
        CardRow {
            id: cardRow
            objectName: "noteRow"
            readonly property var row: parent && parent.row ? parent.row : ({})
            first: !!(row && row.first)
            last: !!(row && row.last)
            indent: 40
            readonly property bool editingThis: placeModel.editing !== "" && !!row && placeModel.editing === row.key
            Loader {
                Layout.fillWidth: true
                Layout.margins: cardRow.editingThis ? 10 : 0
                sourceComponent: cardRow.editingThis ? noteEditorInRow : noteRowView
                property var note: cardRow.row ? cardRow.row.record : undefined
                property string key: cardRow.row && cardRow.row.key ? cardRow.row.key : ""
            }
        }
    }
    Component {
        id: noteRowView
        NoteRow {
            note: parent ? parent.note : undefined
            manages: placeModel.manages
            adds: placeModel.adds
            onEdit: if (parent) placeModel.editNote(parent.key)
        }
    }
    Component {
        id: noteEditorInRow
        NoteEditor {
            objectName: "noteEditor"
            team: place.team
            note: parent ? parent.note : undefined
            draft: placeModel.editDraft
            onDone: placeModel.editDone()
        }
    }

    Component {
        id: notesEmptyRow
        EmptyCard {
            objectName: "notesEmpty"
            symbol: "note.text"
            text: placeModel.notesEmptyText
        }
    }

    Component {
        id: filesTitleRow
        SectionTitle {
            objectName: "filesTitle"
            title: qsTr("Files")
            detail: placeModel.filesDetail
            PlainButton {
                objectName: "clearButton"
                visible: placeModel.clearShown
                flat: true
                text: qsTr("Clear")
                onClicked: placeModel.clearTransfers()
            }
            SymbolButton {
                objectName: "chooseFilesButton"
                visible: placeModel.adds
                enabled: placeModel.chooseEnabled
                symbol: "doc.badge.plus"
                text: qsTr("Choose files")
                onClicked: placeModel.choose()
            }
        }
    }

    Component {
        id: filesOffRow
        EmptyCard {
            objectName: "filesOff"
            symbol: "externaldrive.badge.xmark"
            text: qsTr("File sharing is off on this Kelvra David server.")
        }
    }

    Component {
        id: dropZoneRow
        DropZone {
            objectName: "dropZone"
            label: placeModel.label
            note: placeModel.fileNote
            onNoteEdited: (text) => placeModel.fileNote = text
            onChoose: placeModel.choose()
        }
    }

    Component {
        id: guestEmptyRow
        EmptyCard {
            objectName: "guestEmpty"
            symbol: "doc"
            text: qsTr("No files yet. As a guest you download what the team shares.")
        }
    }

    Component {
        id: transferRow
        CardRow {
            objectName: "transferCardRow"
            readonly property var row: parent && parent.row ? parent.row : ({})
            first: !!(row && row.first)
            last: !!(row && row.last)
            indent: 52
            TransferRow {
                Layout.fillWidth: true
                transfer: row ? row.record : undefined
            }
        }
    }

    Component {
        id: fileRow
        CardRow {
            objectName: "fileCardRow"
            readonly property var row: parent && parent.row ? parent.row : ({})
            first: !!(row && row.first)
            last: !!(row && row.last)
            indent: 56
            FileRow {
                Layout.fillWidth: true
                file: row ? row.record : undefined
                team: place.team
                manages: placeModel.manages
            }
        }
    }

    Component {
        id: peopleRow
        PeopleSection { team: place.team }
    }

    // Files dragged from a file manager; the model says whether they would
    // be taken, and the overlay shows only then.
    DropArea {
        id: dropArea
        objectName: "placeDropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => placeModel.dragOver(drag.hasUrls)
        onExited: placeModel.dragLeft()
        onDropped: (drop) => {
            if (placeModel.dropList(drop.getDataAsString("text/uri-list")))
                drop.accept(Qt.CopyAction)
            else
                drop.accepted = false
        }
    }

    DropOverlay {
        objectName: "dropOverlay"
        anchors.fill: parent
        visible: placeModel.dropping
        label: placeModel.label
    }

    ResponsibilitiesSheet {
        id: responsibilities
        team: place.team
        areas: placeModel.myResponsibilities
        onShownChanged: if (!shown) placeModel.editingResponsibilities = false
    }
    Binding {
        target: responsibilities
        property: "shown"
        value: placeModel.editingResponsibilities
    }
}
