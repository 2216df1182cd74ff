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
        Icon {
            objectName: "symbol"
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            name: button.symbol
            color: button.palette.buttonText
        }
        PlainLabel {
            text: button.text
            font: button.font
            color: button.palette.buttonText
            elide: Text.ElideRight
        }
    }
}
