// A team's header in the parts list: the fold header ("parts:" and the team
// id, so the chat list's folds stay apart), dragged onto another team's
// header to reorder the teams of every pane, with the menu that opens the
// team's environment, pins it and folds or unfolds all teams.
import QtQuick
import QtQuick.Controls
import Ombrel

Item {
    id: partsHeader
    property string team
    property string label
    property bool pinned: false
    // The pane's model: its team ids, fold keys and menu actions.
    property PartsModel model

    implicitHeight: 26

    FoldHeader {
        id: fold
        anchors.fill: parent
        key: "parts:" + partsHeader.team
        label: partsHeader.label
        unseen: 0
        pinned: partsHeader.pinned
        menu: [
            MenuItem {
                id: openItem
                objectName: "openEnvironment"
                text: partsHeader.model ? partsHeader.model.openTitle(partsHeader.label) : ""
                contentItem: PlainLabel {
                    text: openItem.text
                    font: openItem.font
                    color: openItem.palette.windowText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: openItem.leftPadding
                }
                onTriggered: partsHeader.model.openEnvironment(partsHeader.team)
            },
            MenuSeparator {},
            PinButton { team: partsHeader.team; label: partsHeader.label },
            MenuSeparator {},
            MenuItem {
                id: collapseItem
                objectName: "collapseAll"
                text: partsHeader.model ? partsHeader.model.collapseAllTitle : ""
                contentItem: PlainLabel {
                    text: collapseItem.text
                    font: collapseItem.font
                    color: collapseItem.palette.windowText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: collapseItem.leftPadding
                }
                onTriggered: partsHeader.model.collapseAll()
            },
            MenuItem {
                id: expandItem
                objectName: "expandAll"
                text: partsHeader.model ? partsHeader.model.expandAllTitle : ""
                contentItem: PlainLabel {
                    text: expandItem.text
                    font: expandItem.font
                    color: expandItem.palette.windowText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: expandItem.leftPadding
                }
                onTriggered: partsHeader.model.expandAll()
            }
        ]
    }
    TeamDragDrop {
        team: partsHeader.team
        shown: partsHeader.model ? partsHeader.model.teamIds : []
        header: fold
    }
}
