// The detail of one part: what it is, who builds it on which branch and
// since when, the card that says where it stands, the parts it goes in with
// (a click opens one) and the files it changes. Made anew for each part;
// every text is PartDetailModel's, and links open only through Links.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Rectangle {
    id: detail
    property alias part: detailModel.part
    readonly property alias model: detailModel

    objectName: "partDetail"
    color: Theme.canvas

    PartDetailModel { id: detailModel }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            id: sections
            x: 28
            y: 22
            width: Math.min(620, scroll.availableWidth) - 56
            spacing: 22

            // The head.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    TextEdit {
                        objectName: "partTitle"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        text: detailModel.summary
                        color: Theme.ink
                        font.pixelSize: Theme.title3
                        font.weight: Font.DemiBold
                    }
                    AbstractButton {
                        id: askButton
                        objectName: "askButton"
                        visible: detailModel.canAsk
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: askRow.implicitWidth
                        implicitHeight: askRow.implicitHeight
                        Accessible.name: detailModel.askTitle
                        contentItem: RowLayout {
                            id: askRow
                            spacing: 4
                            Icon {
                                name: "bubble.left"
                                color: Theme.secondaryInk
                                width: 12
                                height: 12
                                Layout.preferredWidth: 12
                                Layout.preferredHeight: 12
                            }
                            PlainLabel {
                                text: detailModel.askTitle
                                color: Theme.secondaryInk
                                font.pixelSize: Theme.callout
                            }
                        }
                        onClicked: detailModel.ask()
                        HoverHandler { id: askHover }
                        PlainToolTip {
                            objectName: "askTip"
                            visible: askHover.hovered
                            text: detailModel.askTip
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    PlainLabel {
                        objectName: "detailOwner"
                        visible: text !== ""
                        text: detailModel.owner
                        color: { Theme.people; return Theme.name(detailModel.ownerUser, 0) }
                        font.pixelSize: Theme.callout
                        font.weight: Font.Medium
                    }
                    TextEdit {
                        objectName: "partBranch"
                        visible: detailModel.branch !== ""
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
                        readOnly: true
                        selectByMouse: true
                        textFormat: Text.PlainText
                        text: detailModel.branch
                        color: Theme.secondaryInk
                        font.pixelSize: Theme.callout
                        font.family: "monospace"
                        clip: true
                        HoverHandler { id: branchHover }
                        PlainToolTip {
                            visible: branchHover.hovered
                            text: detailModel.branch
                        }
                    }
                    PlainLabel {
                        objectName: "partStarted"
                        visible: text !== ""
                        text: detailModel.started
                        color: Theme.tertiaryInk
                        font.pixelSize: Theme.callout
                    }
                    Item { Layout.fillWidth: true }
                }
            }

            // The plan card.
            Rectangle {
                objectName: "planCard"
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 32
                radius: 12
                color: Theme.card
                border.width: 1
                border.color: Theme.cardStroke

                ColumnLayout {
                    id: card
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
                    spacing: 10
                    RowLayout {
                        spacing: 6
                        Icon {
                            objectName: "planSymbol"
                            name: detailModel.card.symbol || ""
                            color: Theme.ink
                            width: 14
                            height: 14
                            Layout.preferredWidth: 14
                            Layout.preferredHeight: 14
                        }
                        PlainLabel {
                            objectName: "planTitle"
                            text: detailModel.card.title || ""
                            color: Theme.ink
                            font.pixelSize: Theme.headline
                            font.weight: Font.DemiBold
                        }
                    }
                    RowLayout {
                        objectName: "readyRow"
                        visible: !!detailModel.card.hasPlace
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel {
                            objectName: "readyLead"
                            text: detailModel.card.readyLead || ""
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.body
                        }
                        AbstractButton {
                            id: placeButton
                            objectName: "placeLink"
                            visible: (detailModel.card.placeUrl || "") !== ""
                            implicitWidth: placeLabel.implicitWidth
                            implicitHeight: placeLabel.implicitHeight
                            Accessible.name: placeLabel.text
                            contentItem: PlainLabel {
                                id: placeLabel
                                text: detailModel.card.placeName || ""
                                color: Theme.secondaryInk
                                font.pixelSize: Theme.body
                                font.underline: true
                            }
                            onClicked: detailModel.openLink(detailModel.card.placeUrl)
                            HoverHandler { id: placeHover }
                            PlainToolTip {
                                visible: placeHover.hovered
                                text: detailModel.card.placeUrl || ""
                            }
                        }
                        PlainLabel {
                            objectName: "placeText"
                            visible: text !== ""
                            text: detailModel.card.placeText || ""
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.body
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Repeater {
                        model: detailModel.card.sentences || []
                        PlainLabel {
                            required property string modelData
                            objectName: "planSentence"
                            Layout.fillWidth: true
                            text: modelData
                            wrapMode: Text.Wrap
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.body
                        }
                    }
                    PlainLabel {
                        objectName: "planStarted"
                        visible: text !== ""
                        text: detailModel.card.started || ""
                        color: Theme.tertiaryInk
                        font.pixelSize: Theme.caption
                    }
                    AbstractButton {
                        id: pullButton
                        objectName: "pullRequestLink"
                        visible: (detailModel.card.pullRequest || "") !== ""
                        implicitWidth: pullLabel.implicitWidth
                        implicitHeight: pullLabel.implicitHeight
                        Accessible.name: pullLabel.text
                        contentItem: PlainLabel {
                            id: pullLabel
                            text: detailModel.pullRequestTitle
                            color: Theme.secondaryInk
                            font.pixelSize: Theme.body
                            font.underline: true
                        }
                        onClicked: detailModel.openLink(detailModel.card.pullRequest)
                        HoverHandler { id: pullHover }
                        PlainToolTip {
                            visible: pullHover.hovered
                            text: detailModel.card.pullRequest || ""
                        }
                    }
                }
            }

            // The parts it goes in with.
            ColumnLayout {
                objectName: "goesWith"
                visible: detailModel.related.length > 0
                Layout.fillWidth: true
                spacing: 8
                PlainLabel {
                    text: detailModel.goesWithTitle
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.subheadline
                    font.weight: Font.DemiBold
                }
                Card {
                    Layout.fillWidth: true
                    Repeater {
                        model: detailModel.related
                        ColumnLayout {
                            id: relatedItem
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            Rectangle {
                                visible: relatedItem.index > 0
                                Layout.fillWidth: true
                                Layout.leftMargin: 14
                                implicitHeight: 1
                                color: Theme.cardStroke
                            }
                            AbstractButton {
                                id: relatedButton
                                objectName: "related:" + relatedItem.modelData.id
                                visible: relatedItem.modelData.found
                                Layout.fillWidth: true
                                implicitHeight: relatedRow.implicitHeight + 20
                                Accessible.name: relatedItem.modelData.summary
                                onClicked: detailModel.open(relatedItem.modelData.id)
                                contentItem: Item {}
                                RowLayout {
                                    id: relatedRow
                                    anchors { left: parent.left; right: parent.right; top: parent.top
                                              leftMargin: 14; rightMargin: 14; topMargin: 10 }
                                    spacing: 10
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 3
                                        PlainLabel {
                                            Layout.fillWidth: true
                                            text: relatedItem.modelData.summary
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                            color: Theme.ink
                                            font.pixelSize: Theme.body
                                            font.weight: Font.Medium
                                        }
                                        RowLayout {
                                            spacing: 6
                                            PlainLabel {
                                                visible: text !== ""
                                                text: relatedItem.modelData.owner
                                                color: { Theme.people; return Theme.name(relatedItem.modelData.ownerUser, 0) }
                                                font.pixelSize: Theme.callout
                                                font.weight: Font.Medium
                                            }
                                            PlainLabel {
                                                objectName: "relatedWhy"
                                                text: relatedItem.modelData.why
                                                color: Theme.secondaryInk
                                                font.pixelSize: Theme.callout
                                            }
                                        }
                                    }
                                    StageLabel {
                                        Layout.leftMargin: 8
                                        title: relatedItem.modelData.stage
                                        symbol: relatedItem.modelData.stageSymbol
                                        strong: relatedItem.modelData.stageStrong
                                    }
                                    Icon {
                                        name: "chevron.right"
                                        color: Theme.tertiaryInk
                                        width: 10
                                        height: 10
                                        Layout.preferredWidth: 10
                                        Layout.preferredHeight: 10
                                    }
                                }
                                HoverHandler { id: relatedHover }
                                PlainToolTip {
                                    visible: relatedHover.hovered
                                    text: detailModel.openPartTip
                                }
                            }
                        }
                    }
                }
            }

            // The files it changes.
            ColumnLayout {
                objectName: "changedFiles"
                visible: detailModel.files.length > 0
                Layout.fillWidth: true
                Layout.bottomMargin: 22
                spacing: 6
                PlainLabel {
                    text: detailModel.filesTitle
                    color: Theme.secondaryInk
                    font.pixelSize: Theme.subheadline
                    font.weight: Font.DemiBold
                }
                Repeater {
                    model: detailModel.files
                    RowLayout {
                        id: fileRow
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 10
                        TextEdit {
                            objectName: "changedPath"
                            readOnly: true
                            selectByMouse: true
                            textFormat: Text.PlainText
                            text: fileRow.modelData.path
                            color: Theme.ink
                            font.pixelSize: Theme.callout
                            font.family: "monospace"
                        }
                        PlainLabel {
                            objectName: "alsoChanged"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: fileRow.modelData.also
                            wrapMode: Text.Wrap
                            color: Theme.tertiaryInk
                            font.pixelSize: Theme.caption
                        }
                    }
                }
            }
        }
    }
}
