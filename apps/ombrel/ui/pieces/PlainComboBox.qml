// A combo box of texts whose list rows are plain text (PlainLabel): Fusion's
// rows read a text that looks like markup as styled text. The box itself
// shows its text in a text field, which is plain already. The model is a
// list of texts.
import QtQuick
import QtQuick.Controls
import Ombrel

ComboBox {
    id: control
    delegate: MenuItem {
        id: row
        required property string modelData
        required property int index
        width: ListView.view.width
        text: modelData
        font.weight: control.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
        contentItem: PlainLabel {
            text: row.text
            font: row.font
            color: row.down || row.highlighted ? row.palette.highlightedText : row.palette.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
