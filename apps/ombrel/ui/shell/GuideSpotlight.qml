// The guide's spotlight: the window dims around `target` (its bounds in the
// spotlight's coordinates) with a pill-shaped hole through which the real
// control stays usable, and a note beside the hole offers the step (start())
// or to skip the guide. It opens wide and faint, then closes in on the
// target while the dim comes up; the note fades in a moment later. Presses
// on the dimmed area go nowhere. `shown` false fades it out; gone() follows.
import QtQuick
import QtQuick.Shapes
import Ombrel

Item {
    id: spotlight
    objectName: "guideSpotlight"
    property rect target
    property bool shown: true
    property bool focused: false
    property bool noteShown: false
    readonly property alias model: guideModel
    signal start()
    signal gone()

    Accessible.role: Accessible.Grouping
    Accessible.name: guideModel.accessibleName

    opacity: 0
    enabled: shown
    // Already invisible: there is nothing to fade.
    onShownChanged: if (!shown && opacity === 0) gone()
    Component.onCompleted: {
        opacity = Qt.binding(() => spotlight.shown ? 1 : 0)
        focused = true
        noteShown = true
    }
    Behavior on opacity {
        NumberAnimation {
            duration: 350
            easing.type: Easing.OutQuad
            onRunningChanged: if (!running && !spotlight.shown) spotlight.gone()
        }
    }

    // The hole, moving from the entry hole to the padded target.
    property rect hole: focused ? guideModel.padded : guideModel.entry
    // Only the entry moves smoothly; later the hole follows its target at once.
    property bool settled: false
    Behavior on hole {
        enabled: !spotlight.settled
        PropertyAnimation {
            duration: 900
            easing.type: Easing.InOutQuad
            onRunningChanged: if (!running && spotlight.focused) spotlight.settled = true
        }
    }
    // The note rises this far as it fades in.
    property real rise: noteShown ? 0 : 6
    Behavior on rise { SequentialAnimation { PauseAnimation { duration: 600 } NumberAnimation { duration: 450; easing.type: Easing.OutQuad } } }

    GuideModel {
        id: guideModel
        target: spotlight.target
        width: spotlight.width
        height: spotlight.height
        hole: spotlight.hole
    }

    Shape {
        id: dim
        objectName: "spotlightDim"
        anchors.fill: parent
        opacity: spotlight.focused ? 0.82 : 0
        Behavior on opacity { NumberAnimation { duration: 900; easing.type: Easing.InOutQuad } }
        antialiasing: true
        ShapePath {
            fillColor: Theme.canvas
            fillRule: ShapePath.OddEvenFill
            strokeWidth: -1
            PathSvg { path: guideModel.path }
        }
    }

    // Takes the presses on the dimmed area and does nothing with them; the
    // hole is not part of it, so a press there reaches the control below.
    MouseArea {
        objectName: "spotlightShield"
        anchors.fill: parent
        containmentMask: guideModel
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    GuideNote {
        id: note
        objectName: "spotlightNote"
        width: 300
        x: guideModel.noteX
        y: guideModel.noteY + spotlight.rise
        opacity: spotlight.noteShown ? 1 : 0
        title: guideModel.title
        text: guideModel.text
        next: guideModel.next
        skip: () => guideModel.skip()
        go: () => spotlight.start()
        Behavior on opacity {
            SequentialAnimation {
                PauseAnimation { duration: 600 }
                NumberAnimation { duration: 450; easing.type: Easing.OutQuad }
            }
        }
    }
}
