// The team brief panel: its heading with the history, the bar above the box
// (a preview, a review or the waiting proposals), the box with its editor or
// its reading face, the status line with the counter, the acceptance check,
// the conflict bar, the error line and the linked folders. Every text and
// flag comes from BriefPanelModel; the editor writes the Store's draft on
// every keystroke, and its focus (not the window's) is the session's
// `editing`. A press outside the box in the panel's own window ends the
// edit, and a click outside that no marked control claims ends a preview or
// a review.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ColumnLayout {
    id: panel
    property string teamId
    readonly property alias model: panelModel
    readonly property alias editor: editor
    // The red of the error line and of a counter past the limit.
    readonly property color alertInk: Theme.alert

    spacing: 8

    BriefPanelModel {
        id: panelModel
        teamId: panel.teamId
    }
    readonly property var session: panelModel.session

    // The panel's time on screen: loading, the hold's renewal, the watcher.
    property bool onScreen: false
    function follow() {
        const wanted = visible && Window.window !== null
        if (wanted === onScreen)
            return
        onScreen = wanted
        if (wanted)
            panelModel.appear()
        else
            panelModel.disappear()
    }
    onVisibleChanged: follow()
    Component.onCompleted: follow()
    Component.onDestruction: panelModel.disappear()

    ClickWatch {
        box: box
        enabled: panel.onScreen
        onPressed: (inBox, inWindow) => {
            if (panelModel.pressed(inBox, inWindow))
                editor.focus = false
        }
        onClicked: (claimed) => panelModel.clicked(claimed)
    }

    // A failed start takes the focus away through the session.
    Connections {
        target: panel.session
        function onEditingChanged() {
            if (!panel.session.editing && editor.focus)
                editor.focus = false
        }
    }

    // 1. Heading.
    SectionTitle {
        objectName: "briefHeading"
        Layout.fillWidth: true
        title: panelModel.title
        detail: panelModel.detail

        PlainButton {
            id: historyButton
            objectName: "historyButton"
            visible: panelModel.showsHistoryButton
            text: panelModel.historyTitle
            ClaimsClick.enabled: true
            onClicked: panelModel.toggleHistory()

            Popover {
                objectName: "historyPopover"
                anchor: historyButton
                padding: 0
                shown: panel.session ? panel.session.showingHistory : false
                onDismissed: if (panel.session) panel.session.showingHistory = false
                // Made while open: its rows follow every change of the
                // panel, a keystroke's too.
                Loader {
                    active: parent !== null && panel.session !== null && panel.session.showingHistory
                    sourceComponent: BriefHistory {
                        model: panelModel
                    }
                }
            }
        }
    }

    // 2. Bar: a preview, a review, or the waiting proposals.
    RowLayout {
        objectName: "previewBar"
        visible: panelModel.bar === "preview"
        Layout.fillWidth: true
        spacing: 10
        ColumnLayout {
            spacing: 1
            PlainLabel {
                objectName: "previewTitle"
                text: panelModel.previewTitle
                font.pixelSize: Theme.callout
                font.weight: Font.DemiBold
                color: Theme.ink
            }
            PlainLabel {
                objectName: "previewStamp"
                text: panelModel.previewStamp
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
        }
        Item { Layout.fillWidth: true; implicitHeight: 1 }
        BriefButton {
            objectName: "revertButton"
            visible: panelModel.showsRevert
            prominent: true
            text: panelModel.revertTitle
            enabled: panelModel.revertEnabled
            ClaimsClick.enabled: true
            onClicked: panelModel.revertToPreview()
        }
    }
    RowLayout {
        objectName: "reviewBar"
        visible: panelModel.bar === "review"
        Layout.fillWidth: true
        spacing: 10
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            PlainLabel {
                objectName: "reviewHeadline"
                Layout.fillWidth: true
                text: panelModel.reviewHeadline
                font.pixelSize: Theme.callout
                font.weight: Font.DemiBold
                color: Theme.ink
                elide: Text.ElideRight
            }
            PlainLabel {
                objectName: "reviewReason"
                Layout.fillWidth: true
                visible: text.length > 0
                text: panelModel.reviewReason
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        BriefButton {
            objectName: "dismissButton"
            text: panelModel.dismissTitle
            enabled: panelModel.dismissEnabled
            ClaimsClick.enabled: true
            onClicked: panelModel.dismiss()
        }
        BriefButton {
            objectName: "applyButton"
            prominent: true
            text: panelModel.applyTitle
            enabled: panelModel.applyEnabled
            ClaimsClick.enabled: true
            onClicked: panelModel.apply()
        }
    }
    AbstractButton {
        id: banner
        objectName: "banner"
        visible: panelModel.bar === "banner" && panelModel.bannerMessage.length > 0
        Layout.fillWidth: true
        ClaimsClick.enabled: true
        hoverEnabled: true
        onClicked: panelModel.reviewFirst()
        contentItem: RowLayout {
            spacing: 6
            Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: Theme.accent
            }
            PlainLabel {
                objectName: "bannerMessage"
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: panelModel.bannerMessage
                font.pixelSize: Theme.callout
                color: Theme.ink
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            PlainLabel {
                objectName: "bannerMore"
                visible: text.length > 0
                text: panelModel.bannerMore
                font.pixelSize: Theme.callout
                color: Theme.secondaryInk
            }
            PlainLabel {
                text: panelModel.bannerShow
                font.pixelSize: Theme.callout
                color: Theme.accentText
            }
            Item { Layout.fillWidth: true; implicitHeight: 1 }
        }
        background: Item {}
        PlainToolTip {
            visible: banner.hovered
            text: panelModel.bannerHelp
        }
    }

    // 3. The box.
    Item {
        id: box
        objectName: "briefBox"
        Layout.fillWidth: true
        readonly property real natural: BriefBox.natural(panelModel.shownText, width - 24, editor.font)
        readonly property bool fades: natural > 240 && !editor.focus
                                      && !(panel.session && panel.session.scrolledToEnd)
        implicitHeight: panelModel.face === "empty" ? emptyCard.implicitHeight
                                                    : Math.min(Math.max(natural, 64), 240)
        onWidthChanged: if (panel.session && width > 0) panel.session.width = width

        // The fill behind the face.
        Rectangle {
            anchors.fill: parent
            visible: panelModel.fill.length > 0 && panelModel.face !== "editor"
            radius: 10
            color: visible ? Theme[panelModel.fill] : "transparent"
        }

        // The editing face.
        Item {
            id: editorFace
            objectName: "editorFace"
            anchors.fill: parent
            visible: panelModel.face === "editor"
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: Theme.field
            }
            ScrollView {
                id: editorScroll
                anchors.fill: parent
                clip: true
                // The text wraps; a horizontal bar would only take clicks
                // along the box's bottom edge.
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                TextArea {
                    id: editor
                    objectName: "briefEditor"
                    textFormat: TextArea.PlainText
                    text: panelModel.editorText
                    wrapMode: TextArea.Wrap
                    font.pixelSize: Theme.body
                    color: Theme.ink
                    // The text sits where the reading face puts it, so the
                    // box measures the same text width for both.
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    leftInset: 0
                    rightInset: 0
                    topInset: 0
                    bottomInset: 0
                    selectByMouse: true
                    selectionColor: Theme.accent
                    selectedTextColor: Theme.onAccent
                    background: null
                    hoverEnabled: true
                    onTextChanged: if (text !== panelModel.editorText) panelModel.writeDraft(text)
                    onFocusChanged: if (panel.session) panel.session.editing = focus
                    PlainToolTip {
                        visible: editor.hovered
                        text: panelModel.editorHelp
                    }
                }
            }
            PlainLabel {
                objectName: "placeholder"
                visible: panelModel.showsPlaceholder
                anchors { left: parent.left; right: parent.right; top: parent.top }
                leftPadding: 12
                rightPadding: 12
                topPadding: 8
                bottomPadding: 8
                text: panelModel.placeholder
                wrapMode: Text.Wrap
                font.pixelSize: Theme.body
                color: Theme.tertiaryInk
                enabled: false
            }
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: "transparent"
                border.width: 1
                border.color: editor.focus ? Theme.fieldFocus : Theme.fieldStroke
            }
        }

        // The reading face and the change view, made when shown.
        Loader {
            id: readingFace
            anchors.fill: parent
            active: panelModel.face === "reading"
            sourceComponent: BriefReading {
                objectName: "readingFace"
                text: panelModel.shownText
            }
            onLoaded: anchor.rewatch()
        }
        Loader {
            id: changesFace
            anchors.fill: parent
            active: panelModel.face === "changes"
            sourceComponent: BriefChanges {
                objectName: "changesFace"
                lines: panelModel.diffLines
                first: panelModel.firstChange
            }
            onLoaded: anchor.rewatch()
        }
        EmptyCard {
            id: emptyCard
            objectName: "emptyCard"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            visible: panelModel.face === "empty"
            symbol: panelModel.emptySymbol
            text: panelModel.emptyText
        }

        // The border over the face.
        Rectangle {
            anchors.fill: parent
            visible: panelModel.border.length > 0 && panelModel.face !== "editor"
            radius: 10
            color: "transparent"
            border.width: 1
            border.color: visible ? Theme[panelModel.border] : "transparent"
        }
        BriefFade {
            objectName: "fade"
            visible: box.fades && panelModel.fadeColor.length > 0
            color: visible ? Theme[panelModel.fadeColor] : "transparent"
        }
        ViewAnchor {
            id: anchor
            objectName: "boxAnchor"
            anchors.fill: parent
            flickable: panelModel.face === "editor" ? editorScroll.contentItem
                     : panelModel.face === "reading" ? readingFace.item
                     : panelModel.face === "changes" ? changesFace.item : null
            onReported: (atEnd) => {
                if (panel.session && panel.session.scrolledToEnd !== atEnd)
                    panel.session.scrolledToEnd = atEnd
            }
        }
    }

    // 4. Status line.
    RowLayout {
        objectName: "statusLine"
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        spacing: 8
        PlainLabel {
            objectName: "statusText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBaseline
            text: panelModel.statusText
            font.pixelSize: Theme.caption
            color: Theme.secondaryInk
            wrapMode: Text.Wrap
        }
        PlainLabel {
            objectName: "counter"
            Layout.alignment: Qt.AlignBaseline
            visible: panelModel.counterShown
            text: panelModel.counterText
            font.pixelSize: Theme.caption
            color: panelModel.counterOver ? panel.alertInk : Theme.secondaryInk
        }
    }

    // 5. Acceptance check, made only while shown: its rows follow every
    // change of the panel.
    Loader {
        objectName: "acceptance"
        active: panelModel.showsAcceptance
        visible: active
        Layout.maximumWidth: 420
        Layout.fillWidth: true
        sourceComponent: RowLayout {
            spacing: 8
            PlainLabel {
                text: panelModel.acceptanceLabel
                font.pixelSize: Theme.caption
                color: Theme.secondaryInk
            }
            PlainComboBox {
                id: acceptancePicker
                objectName: "acceptancePicker"
                Layout.fillWidth: true
                font.pixelSize: Theme.caption
                model: panelModel.acceptanceRows.map(row => row.title)
                currentIndex: panelModel.acceptanceIndex
                enabled: panelModel.acceptanceEnabled
                hoverEnabled: true
                onActivated: (index) => panelModel.chooseAcceptance(index)
                PlainToolTip {
                    visible: acceptancePicker.hovered
                    text: panelModel.acceptanceHelp
                }
            }
        }
    }

    // 6. Conflict bar.
    ColumnLayout {
        objectName: "conflictBar"
        visible: panelModel.conflicted
        Layout.fillWidth: true
        spacing: 6
        PlainLabel {
            objectName: "conflictText"
            Layout.fillWidth: true
            text: panelModel.conflictText
            font.pixelSize: Theme.callout
            color: Theme.ink
            wrapMode: Text.Wrap
        }
        RowLayout {
            ClaimsClick.enabled: true
            PlainButton {
                objectName: "saveMine"
                text: panelModel.saveMineTitle
                ClaimsClick.enabled: true
                onClicked: panelModel.saveMyVersion()
            }
            PlainButton {
                objectName: "usePublished"
                text: panelModel.usePublishedTitle
                ClaimsClick.enabled: true
                onClicked: panelModel.usePublished()
            }
        }
    }

    // 7. Error line.
    PlainLabel {
        objectName: "errorLine"
        Layout.fillWidth: true
        visible: text.length > 0
        text: panelModel.errorText
        font.pixelSize: Theme.callout
        color: panel.alertInk
        wrapMode: Text.Wrap
    }

    // 8. Linked folders.
    BriefFolders {
        Layout.fillWidth: true
        Layout.topMargin: 2
        model: panelModel
    }
}
