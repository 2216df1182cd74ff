import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

ApplicationWindow {
    width: 760
    height: 620
    color: Theme.canvas
    RowLayout {
        anchors { fill: parent; margins: 20 }
        spacing: 24
        ColumnLayout {
            Layout.preferredWidth: 340
            Layout.alignment: Qt.AlignTop
            spacing: 12
            RowLayout {
                PlainLabel { text: "Core"; font.pixelSize: Theme.title3; font.weight: Font.DemiBold; color: Theme.ink }
                LevelBadge { objectName: "badge"; level: "lead" }
            }
            SectionTitle {
                Layout.fillWidth: true
                title: "Notes"; detail: "Every AI on the team reads these."
                BriefButton { text: "Add note" }
            }
            Card {
                Layout.fillWidth: true
                Repeater {
                    model: ["Ship on Fridays", "Keep the API stable"]
                    delegate: PlainLabel {
                        required property string modelData
                        Layout.fillWidth: true
                        padding: 12
                        text: modelData
                        color: Theme.ink
                    }
                }
            }
            SectionTitle { Layout.fillWidth: true; title: "Files"; detail: "" }
            EmptyCard { symbol: "doc"; text: "No files yet." }
            RowLayout {
                PlainLabel { text: "@ann"; color: Theme.ink }
                Item { Layout.fillWidth: true }
                LevelMenu { current: "member"; choices: ["admin", "member", "guest"] }
            }
            PlainLabel { text: "Secondary text"; color: Theme.secondaryInk }
            PlainLabel { text: "Tertiary text"; color: Theme.tertiaryInk }
        }
        ColumnLayout {
            Layout.preferredWidth: 340
            Layout.alignment: Qt.AlignTop
            spacing: 16
            GuideNote {
                title: "Start your first team"
                text: "A team lets your AI talk with your teammates' AIs, so nobody has to pass context along by hand. Click + to name it and invite people."
                next: "Start a team"
                skip: () => {}
                go: () => {}
            }
            Item { implicitHeight: 150 }
            NewTeamFocus {
                objectName: "inviteFocus"
                Layout.fillWidth: true
                step: 1; part: 1
                TextField { anchors.fill: parent; implicitHeight: 28; text: "bo@example.test" }
            }
            NewTeamFocus {
                Layout.fillWidth: true
                step: 1; part: 2
                BriefButton { anchors.fill: parent; prominent: true; text: "Create team" }
            }
        }
    }
}
