// The parts pane: each team's parts by stage beside the selected part's
// detail. Teams fold, reorder by drag and pin as in every pane; the arrow
// keys step through the visible parts. The selection, folds, order and pins
// are the Store's (PartsModel); the detail is made anew for each part.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: partsView
    property string name: "PartsView"
    readonly property alias model: partsModel

    objectName: "partsView"

    PartsModel { id: partsModel }

    AdaptiveSidebar {
        id: adaptive
        anchors.fill: parent
        listName: partsModel.listName
        selection: partsModel.selection

        sidebar: Component {
            SidebarSurface {
                ListView {
                    id: list
                    objectName: "partsList"
                    anchors { fill: parent; topMargin: 6; bottomMargin: 6 }
                    focus: true
                    activeFocusOnTab: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: partsModel.rows
                    Keys.onUpPressed: partsModel.step(-1)
                    Keys.onDownPressed: partsModel.step(1)
                    // The selected row is brought into view when the
                    // selection moves (a click, the keys, a related part),
                    // never when a refresh changes the rows: a list the user
                    // scrolled stays where it is.
                    function showPicked() {
                        if (partsModel.pickedRow < 0)
                            return
                        // Twice: the first lays out the rows around it, whose
                        // heights the list only guessed, and may stop short
                        // at the end it guessed; the second places it.
                        positionViewAtIndex(partsModel.pickedRow, ListView.Contain)
                        positionViewAtIndex(partsModel.pickedRow, ListView.Contain)
                    }
                    Connections {
                        target: partsModel
                        function onSelectionMoved() { list.showPicked() }
                    }
                    // The list opens at its top, unless the selected row lies
                    // below the first screen. Placed once it has its size and
                    // its rows: a row kept in a list of no height would
                    // scroll the list by the row's end.
                    property bool placed: false
                    function placeOnce() {
                        if (placed || height <= 0 || count === 0)
                            return
                        placed = true
                        showPicked()
                    }
                    onHeightChanged: Qt.callLater(placeOnce)
                    onCountChanged: Qt.callLater(placeOnce)
                    Component.onCompleted: {
                        forceActiveFocus()
                        Qt.callLater(placeOnce)
                    }
                    TapHandler { onTapped: list.forceActiveFocus() }

                    delegate: Loader {
                        id: rowLoader
                        required property string id
                        required property string kind
                        required property string team
                        required property string label
                        required property bool pinned
                        required property string partId
                        required property string summary
                        required property bool strong
                        required property string owner
                        required property string ownerUser
                        required property int links
                        required property string linkHelp
                        required property string stage
                        required property string stageSymbol
                        required property bool stageStrong
                        required property bool picked
                        objectName: rowLoader.id
                        width: ListView.view.width
                        sourceComponent: kind === "header" ? headerRow : kind === "empty" ? emptyRow : partRow

                        Component {
                            id: headerRow
                            PartsHeader {
                                width: rowLoader.width
                                team: rowLoader.team
                                label: rowLoader.label
                                pinned: rowLoader.pinned
                                model: partsModel
                            }
                        }
                        Component {
                            id: emptyRow
                            Item {
                                width: rowLoader.width
                                implicitHeight: emptyLabel.implicitHeight + 8
                                PlainLabel {
                                    id: emptyLabel
                                    objectName: "noParts"
                                    anchors { left: parent.left; leftMargin: 20; verticalCenter: parent.verticalCenter }
                                    text: rowLoader.label
                                    color: Theme.secondaryInk
                                    font.pixelSize: Theme.callout
                                }
                            }
                        }
                        Component {
                            id: partRow
                            SidebarRow {
                                width: rowLoader.width
                                picked: rowLoader.picked
                                implicitHeight: content.implicitHeight + 8
                                onPick: {
                                    list.forceActiveFocus()
                                    partsModel.pick(rowLoader.partId)
                                }
                                PartRow {
                                    id: content
                                    width: parent.width
                                    summary: rowLoader.summary
                                    strong: rowLoader.strong
                                    owner: rowLoader.owner
                                    ownerUser: rowLoader.ownerUser
                                    links: rowLoader.links
                                    linkHelp: rowLoader.linkHelp
                                    stage: rowLoader.stage
                                    stageSymbol: rowLoader.stageSymbol
                                    stageStrong: rowLoader.stageStrong
                                }
                            }
                        }
                    }
                }
            }
        }

        detail: Component {
            Rectangle {
                color: Theme.canvas
                // One detail per part: another part makes a new one.
                Repeater {
                    model: partsModel.hasPicked ? [partsModel.selection] : []
                    PartDetail {
                        required property string modelData
                        width: parent.width
                        height: parent.height
                        part: modelData
                    }
                }
                ColumnLayout {
                    objectName: "partsEmpty"
                    visible: !partsModel.hasPicked
                    anchors.centerIn: parent
                    width: Math.min(320, parent.width - 40)
                    spacing: 8
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "arrow.triangle.merge"
                        color: Theme.tertiaryInk
                        width: 30
                        height: 30
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                    }
                    PlainLabel {
                        objectName: "partsEmptyTitle"
                        Layout.alignment: Qt.AlignHCenter
                        text: partsModel.emptyTitle
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.body
                    }
                    PlainLabel {
                        objectName: "partsEmptyText"
                        visible: text !== ""
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: partsModel.emptyText
                        color: Theme.tertiaryInk
                        font.pixelSize: Theme.callout
                    }
                }
            }
        }
    }
}
