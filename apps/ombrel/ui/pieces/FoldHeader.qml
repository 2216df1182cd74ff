// The foldable section header of a list (the chat list's and the parts
// list's team sections): a chevron that points down while the section is
// open, the label, the pin mark of a pinned team and, while folded, the
// count of what is unseen inside. A click folds the section away or shows
// it again through the Store, so the fold outlives the view; a right click
// opens the menu the list gives (`menu`: its items).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Item {
    id: header
    property alias key: foldModel.key
    property alias label: foldModel.label
    property alias unseen: foldModel.unseen
    property alias pinned: foldModel.pinned
    property alias menu: contextMenu.contentData
    readonly property alias model: foldModel

    objectName: "foldHeader"
    implicitWidth: row.implicitWidth + 20
    implicitHeight: 26
    Accessible.role: Accessible.Button
    Accessible.name: foldModel.label
    Accessible.description: foldModel.tooltip
    Accessible.onPressAction: foldModel.toggle()

    FoldHeaderModel { id: foldModel }

    RowLayout {
        id: row
        anchors { fill: parent; leftMargin: 10 }
        spacing: 6

        Item {
            Layout.preferredWidth: 10
            Layout.preferredHeight: 10
            Icon {
                id: chevron
                objectName: "foldChevron"
                anchors.centerIn: parent
                width: 9
                height: 9
                name: "chevron.right"
                color: Theme.tertiaryInk
                rotation: foldModel.folded ? 0 : 90
                Behavior on rotation {
                    NumberAnimation { duration: 180; easing.type: Easing.OutQuad }
                }
            }
        }
        PlainLabel {
            objectName: "foldLabel"
            // Its own width, less only when the row is too narrow.
            Layout.minimumWidth: 0
            text: foldModel.label
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.secondaryInk
            font.pixelSize: Theme.subheadline
            font.weight: Font.DemiBold
        }
        Icon {
            id: pin
            objectName: "pinMark"
            visible: foldModel.pinned
            width: 9
            height: 9
            Layout.preferredWidth: 9
            Layout.preferredHeight: 9
            name: "pin.fill"
            color: Theme.tertiaryInk
            HoverHandler { id: pinHover }
            PlainToolTip {
                objectName: "pinTip"
                visible: pinHover.hovered
                text: foldModel.pinnedTip
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 4
        }
        CountBadge {
            objectName: "foldBadge"
            visible: foldModel.showBadge
            count: foldModel.unseen
            Layout.rightMargin: 14
        }
    }

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "foldTip"
        visible: hover.hovered && !pinHover.hovered
        text: foldModel.tooltip
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: foldModel.toggle()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => {
            if (contextMenu.count > 0)
                contextMenu.popup(header, point.position)
        }
    }
    Menu {
        id: contextMenu
        objectName: "foldMenu"
    }
}
