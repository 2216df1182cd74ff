// A tooltip whose text is plain: the attached ToolTip reads a text that
// looks like markup as styled text. Shown after the usual delay while
// `visible` is bound true.
import QtQuick
import QtQuick.Controls
import Ombrel

ToolTip {
    id: tip
    delay: 600
    contentItem: PlainLabel {
        text: tip.text
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}
