// The main window's content: the toolbar, the setup view or the chosen pane,
// the problem line, the sheets, the leave dialog and the guide's spotlight.
// Every text, flag and rule comes from RootModel; this file lays them out.
// Later views replace the slot files (ChatsView.qml, ...) and keep their names.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: root
    property alias model: rootModel
    readonly property bool compact: rootModel.compact

    // A pane publishes a guide target ("newTeam", "newTeamEmpty") with its
    // item, and null when it goes.
    property var guideTargets: ({})
    function publishTarget(name, item) {
        const targets = Object.assign({}, guideTargets)
        if (item)
            targets[name] = item
        else
            delete targets[name]
        guideTargets = targets
        rootModel.setGuideTarget(name, item !== null && item !== undefined)
    }

    Env.compactWindow: rootModel.compact
    Env.toolbar: leading
    Env.rootView: root

    RootModel {
        id: rootModel
        width: root.width
    }

    // The canvas, under the toolbar too.
    Rectangle {
        anchors.fill: parent
        color: Theme.canvas
    }

    Item {
        id: toolbar
        objectName: "toolbar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 44
        opacity: rootModel.guideFaded ? 0.18 : 1
        Behavior on opacity { NumberAnimation { duration: 900; easing.type: Easing.InOutQuad } }

        // The panes' own buttons (the sidebar's) go here.
        Row {
            id: leading
            objectName: "toolbarLeading"
            anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
            spacing: 4
        }

        Item {
            id: picker
            objectName: "panePicker"
            anchors.centerIn: parent
            width: rootModel.pickerWidth
            height: 28
            Accessible.name: rootModel.pickerTitle

            Row {
                id: segments
                objectName: "paneSegments"
                visible: !rootModel.compact
                anchors.fill: parent
                Repeater {
                    model: rootModel.panes
                    delegate: PlainButton {
                        required property string modelData
                        required property int index
                        width: segments.width / rootModel.panes.length
                        height: segments.height
                        text: modelData
                        checkable: true
                        checked: rootModel.paneIndex === index
                        onClicked: rootModel.paneIndex = index
                        font.pixelSize: Theme.body
                        background: Rectangle {
                            color: parent.checked ? Theme.selection : Theme.field
                            border.color: Theme.fieldStroke
                            radius: 5
                        }
                    }
                }
            }
            PlainComboBox {
                id: paneMenu
                objectName: "paneMenu"
                visible: rootModel.compact
                anchors.fill: parent
                model: rootModel.panes
                currentIndex: rootModel.paneIndex
                onActivated: (index) => rootModel.paneIndex = index
                font.pixelSize: Theme.body
            }
        }

        Row {
            id: trailing
            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
            spacing: 4

            ToolbarButton {
                id: updateButton
                objectName: "updateButton"
                visible: rootModel.updateShown
                title: rootModel.updateTitle
                tip: rootModel.updateTip
                symbol: rootModel.updateSymbol
                firstColor: Theme.onAccent
                secondColor: Theme.accent
                onClicked: rootModel.toggleUpdates()
                Popover {
                    id: updatePopover
                    objectName: "updatePopover"
                    anchor: updateButton
                    shown: rootModel.updates
                    onDismissed: rootModel.updates = false
                    contentItem: Loader { focus: true; active: updatePopover.wanted; source: "UpdateView.qml" }
                }
            }
            ToolbarButton {
                id: invitationsButton
                objectName: "invitationsButton"
                title: rootModel.invitationsTitle
                tip: rootModel.invitationsTip
                symbol: rootModel.invitationsSymbol
                firstColor: Theme.accent
                secondColor: Theme.control
                enabled: rootModel.invitationsEnabled
                onClicked: rootModel.toggleInvites()
                Popover {
                    id: invitationsPopover
                    objectName: "invitationsPopover"
                    anchor: invitationsButton
                    shown: rootModel.invites
                    onDismissed: rootModel.invites = false
                    contentItem: Loader { focus: true; active: invitationsPopover.wanted; source: "InvitationsView.qml" }
                }
            }
            ToolbarButton {
                objectName: "newMessageButton"
                title: rootModel.newMessageTitle
                tip: rootModel.newMessageTip
                symbol: rootModel.newMessageSymbol
                enabled: rootModel.newMessageEnabled
                onClicked: rootModel.newMessage()
            }
            ToolbarButton {
                id: settingsButton
                objectName: "settingsButton"
                title: rootModel.settingsTitle
                symbol: rootModel.settingsSymbol
                onClicked: rootModel.toggleSettings()
                Popover {
                    id: settingsPopover
                    objectName: "settingsPopover"
                    anchor: settingsButton
                    shown: rootModel.settings
                    onDismissed: rootModel.settings = false
                    contentItem: Loader { focus: true; active: settingsPopover.wanted; source: "SettingsView.qml" }
                }
            }
        }
    }

    // The panes and the sheets' views are named by file, not by type: a
    // type named in this file is loaded, with every type it names in turn,
    // before the first frame, a file only when its Loader is active. So the
    // first frame loads the one pane it shows.
    Loader {
        id: content
        objectName: "content"
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; bottom: problemLine.top }
        source: ({
            setup: "SetupView.qml",
            chats: "ChatsView.qml",
            parts: "PartsView.qml",
            environment: "EnvironmentView.qml"
        })[rootModel.content]
    }

    Rectangle {
        id: problemLine
        objectName: "problemLine"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: rootModel.problemShown ? problemText.implicitHeight + 16 : 0
        visible: rootModel.problemShown
        color: Theme.sidebar
        PlainLabel {
            id: problemText
            objectName: "problemText"
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
            text: rootModel.problem
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: Theme.callout
            color: Theme.secondaryInk
        }
    }

    // The guide: the spotlight around its target, or nothing while the
    // model waits for the fallback. When the spotlight ends it fades out
    // around the place it had, then goes.
    Loader {
        id: spotlight
        objectName: "spotlight"
        readonly property bool wanted: rootModel.overlay === "spotlight"
        property bool leaving: false
        onWantedChanged: leaving = !wanted && item !== null
        anchors.fill: parent
        z: 10
        active: wanted || leaving
        sourceComponent: GuideSpotlight {
            target: targetRect.rect
            shown: spotlight.wanted
            onStart: rootModel.startNewTeam()
            onGone: spotlight.leaving = false
        }
    }
    // The target follows its button when the window's size moves it.
    ItemRect {
        id: targetRect
        item: root.guideTargets[rootModel.spotlightTarget] ?? null
        relativeTo: root
    }

    // Locked while it sends: Escape and a press outside wait for the send.
    Popover {
        id: composeSheet
        objectName: "composeSheet"
        modal: true
        shown: rootModel.composeShown
        locked: composeLoader.item ? composeLoader.item.busy : false
        onDismissed: rootModel.composeDismissed()
        contentItem: Loader {
            id: composeLoader
            focus: true
            active: composeSheet.wanted
            source: "ComposeView.qml"
        }
    }
    Connections {
        target: composeLoader.item
        function onDone() { rootModel.composeDismissed() }
    }

    Popover {
        objectName: "guideCardSheet"
        modal: true
        shown: rootModel.guideCardShown
        onDismissed: rootModel.guideCardDismissed()
        // One view per card: another card replaces it.
        contentItem: Item {
            id: cardHolder
            property Item shownCard: null
            implicitWidth: shownCard ? shownCard.implicitWidth : 460
            implicitHeight: shownCard ? shownCard.implicitHeight : 200
            Repeater {
                model: rootModel.guideCardShown ? [rootModel.guideCardId] : []
                onItemAdded: (index, item) => { cardHolder.shownCard = item; item.forceActiveFocus() }
                onItemRemoved: (index, item) => { if (cardHolder.shownCard === item) cardHolder.shownCard = null }
                delegate: GuideCardView {
                    required property string modelData
                    anchors.fill: parent
                    card: modelData
                }
            }
        }
    }

    Confirm {
        id: leaveDialog
        name: "leave"
        title: rootModel.leaveTitle
        message: rootModel.leaveMessage
        action: rootModel.leaveButton
        shown: rootModel.leaveShown
        onClosed: rootModel.leaveClosed()
        onConfirmed: rootModel.leaveConfirmed()
    }
}
