// One part of the coached new-team sheet, wrapped: bright and usable while
// the sheet coaches nothing or the part's own step, faint and deaf to clicks
// otherwise. The part of the current step carries the guide's note, below it
// for the name and above it for the others, and is drawn over its
// neighbours so that the note can cover them. `step` and `part` are step
// numbers; -1 is none.
import QtQuick
import Ombrel

Item {
    id: newTeamFocus
    property int step: -1
    property int part: -1
    signal advance()
    signal skip()
    default property alias content: holder.data
    readonly property alias model: focusModel
    readonly property Item note: noteLoader.item

    NewTeamFocusModel { id: focusModel; step: newTeamFocus.step; part: newTeamFocus.part }

    implicitWidth: holder.children.length > 0 ? holder.children[0].implicitWidth : 0
    implicitHeight: holder.children.length > 0 ? holder.children[0].implicitHeight : 0
    z: focusModel.current ? 1 : 0

    Item {
        id: holder
        objectName: "focusContent"
        anchors.fill: parent
        opacity: focusModel.opacity
        Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.InOutQuad } }
    }
    // Swallows the clicks of a part that is not active.
    MouseArea {
        objectName: "clickShield"
        anchors.fill: parent
        enabled: !focusModel.active
        acceptedButtons: Qt.AllButtons
        hoverEnabled: enabled
        onWheel: wheel => wheel.accepted = true
    }

    Loader {
        id: noteLoader
        active: focusModel.current
        width: newTeamFocus.width
        sourceComponent: GuideNote {
            id: guideNote
            objectName: "focusNote"
            // 0 while hidden, 1 once faded in: it slides 4 away from the part.
            property real shown: 0
            readonly property bool below: focusModel.noteBelow
            width: newTeamFocus.width
            y: below ? newTeamFocus.height + 10 - (1 - shown) * 4 : -height - 10 + (1 - shown) * 4
            opacity: shown
            title: focusModel.noteTitle
            text: focusModel.noteText
            next: focusModel.noteNext
            skip: focusModel.noteSkips ? () => newTeamFocus.skip() : null
            go: () => newTeamFocus.advance()
            SequentialAnimation {
                running: true
                PauseAnimation { duration: 250 }
                NumberAnimation { target: guideNote; property: "shown"; to: 1; duration: 400; easing.type: Easing.OutQuad }
            }
        }
    }
}
