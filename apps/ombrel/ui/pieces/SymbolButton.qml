// A bordered button with a symbol before its label ("Add note", "Choose
// files").
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ombrel

Button {
    id: button
    property string symbol
    contentItem: RowLayout {
        spacing: 5
        // The label's baseline is the button's, so that a SectionTitle puts
        // it on the detail line's like any other button's.
        baselineOffset: label.y + label.baselineOffset
        Icon {
            objectName: "symbol"
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            name: button.symbol
            color: button.palette.buttonText
        }
        PlainLabel {
            id: label
            text: button.text
            font: button.font
            color: button.palette.buttonText
            elide: Text.ElideRight
        }
    }
}
