// One of the team sheets open over an empty window: "responsibilities" with
// entries over the limits, "new-team" with a name and a wrong address, or
// "new-team-refused" (the tour makes the environment refuse creation).
import QtQuick
import QtQuick.Controls
import Ombrel

ApplicationWindow {
    id: gallery
    property string sheet: "new-team"
    width: 640
    height: 640
    color: Theme.canvas

    ResponsibilitiesSheet {
        id: responsibilities
        objectName: "responsibilities"
        team: "people-lead"
        areas: ["vendor-approvals", "EU-fulfillment", "docs", "reviews", "on-call", "hiring", "budget", "roadmap",
                "support"]
        shown: gallery.sheet === "responsibilities"
    }
    NewTeamSheet {
        id: newTeam
        objectName: "newTeam"
        shown: gallery.sheet !== "responsibilities"
        // After the sheet's own start on opening.
        onOpened: Qt.callLater(fill)
        function fill() {
            if (gallery.sheet !== "new-team")
                return
            // The rows show what the model holds when they are made: each
            // address goes in before the next row comes.
            model.name = "Launch"
            model.setEmail(model.rows[0].id, "ann@example.com")
            model.addRow()
            model.setEmail(model.rows[1].id, "Bob")
            model.setRowLevel(model.rows[1].id, "guest")
            model.addRow()
        }
    }
}
