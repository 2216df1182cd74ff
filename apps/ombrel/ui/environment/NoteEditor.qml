// The editor of a new note (`note` unset), drawn as its own card, or of the
// note it replaces (`note` holds that Note record), inside the place's card,
// for the team whose id is `team`: the kind (a segmented picker for a new
// note, "Editing a ..." for a replaced one), the text with the kind's prompt,
// the counter, Cancel (Escape) and Save or Add note (Ctrl+Return, only while
// it is enabled). done() when it is finished, saved or cancelled. A place
// hands its own model as `draft` (with its team and note set), so that what
// was typed outlives this item when the place's list lets go of it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: editor
    objectName: "noteEditor"
    property string team
    property var note
    property NoteEditorModel draft: null
    signal done()
    readonly property NoteEditorModel model: draft ? draft : ownModel
    readonly property bool card: !editor.model.replacing
    readonly property int inset: card ? 12 : 0

    implicitWidth: column.implicitWidth + 2 * inset
    implicitHeight: column.implicitHeight + 2 * inset

    NoteEditorModel {
        id: ownModel
        team: editor.draft ? "" : editor.team
        note: editor.draft ? undefined : editor.note
    }
    Connections {
        target: editor.model
        function onDone() { editor.done() }
    }

    // Escape cancels and Ctrl+Return saves wherever the focus is inside the
    // editor; the text field hands them here before it reads them itself.
    function key(event) {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            editor.done()
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                   && (event.modifiers & Qt.ControlModifier)) {
            event.accepted = true
            editor.model.save()
        }
    }
    Keys.onPressed: (event) => key(event)

    Rectangle {
        objectName: "noteEditorCard"
        anchors.fill: parent
        visible: editor.card
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.cardStroke
    }

    ColumnLayout {
        id: column
        anchors { fill: parent; margins: editor.inset }
        spacing: 10

        // The kind of a new note: one segment per kind.
        Row {
            objectName: "kindPicker"
            visible: !editor.model.replacing
            Accessible.role: Accessible.PageTabList
            Accessible.name: editor.model.kindTitle
            spacing: -1
            Repeater {
                model: editor.model.kinds
                // The picked kind in the theme's picked fill, the others as
                // the toolkit draws a button: Fusion's own checked look is
                // barely darker than the rest in the dark look.
                delegate: PlainButton {
                    id: segment
                    required property var modelData
                    required property int index
                    objectName: "kindSegment" + index
                    text: modelData.label
                    checkable: true
                    checked: index === editor.model.kindIndex
                    focusPolicy: Qt.TabFocus
                    palette.buttonText: checked ? Theme.onPickedSegment : Theme.ink
                    onClicked: editor.model.kind = modelData.kind
                    Rectangle {
                        objectName: "pickedFill"
                        anchors.fill: parent
                        anchors.margins: 1
                        z: -1
                        visible: segment.checked
                        radius: 2
                        color: Theme.pickedSegment
                    }
                }
            }
        }

        // The kind of a replaced note, which it keeps.
        RowLayout {
            visible: editor.model.replacing
            spacing: 5
            Icon {
                objectName: "editingSymbol"
                name: editor.model.symbol
                width: 14
                height: 14
                color: Theme.secondaryInk
            }
            PlainLabel {
                objectName: "editingLabel"
                text: editor.model.editingText
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
        }

        ScrollView {
            id: scroller
            objectName: "noteTextBox"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(field.contentHeight, 2 * lines.lineSpacing), 10 * lines.lineSpacing)
                                    + field.topPadding + field.bottomPadding
            background: Rectangle {
                radius: 9
                color: Theme.field
                border.width: 1
                border.color: field.activeFocus ? Theme.fieldFocus : Theme.fieldStroke
            }

            TextArea {
                id: field
                objectName: "noteText"
                textFormat: TextArea.PlainText
                wrapMode: TextEdit.Wrap
                padding: 10
                background: null
                text: editor.model.text
                onTextChanged: editor.model.text = text
                font.pixelSize: Theme.body
                color: Theme.ink
                selectionColor: Theme.accent
                selectedTextColor: Theme.onAccent
                Accessible.name: editor.model.prompt
                focus: true
                Keys.onPressed: (event) => editor.key(event)
                Component.onCompleted: if (editor.model.firstShowing()) forceActiveFocus()
                FontMetrics {
                    id: lines
                    font: field.font
                }
                PlainLabel {
                    objectName: "notePrompt"
                    anchors { left: parent.left; right: parent.right; top: parent.top
                              leftMargin: field.leftPadding; rightMargin: field.rightPadding
                              topMargin: field.topPadding }
                    visible: field.text === "" && field.preeditText === ""
                    text: editor.model.prompt
                    wrapMode: Text.Wrap
                    font: field.font
                    color: Theme.tertiaryInk
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PlainLabel {
                objectName: "noteCounter"
                text: editor.model.counter
                font.pixelSize: Theme.caption
                color: editor.model.counterOver ? Theme.alert : Theme.secondaryInk
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "noteCancel"
                text: editor.model.cancelTitle
                onClicked: editor.done()
            }
            TintedButton {
                objectName: "noteSave"
                text: editor.model.saveTitle
                prominent: true
                tint: Theme.controlFill
                enabled: editor.model.saveEnabled
                onClicked: editor.model.save()
            }
        }
    }
}
