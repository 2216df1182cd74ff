// The mark of a delivery tick: a symbol for a failed or sending reply, one
// check for sent, two for delivered and read (told apart by colour only).
// `tick` is the Tick's number (failed 0 to read 4).
import QtQuick
import Ombrel

Item {
    id: glyph
    property int tick: 2
    property bool onSage: false
    readonly property alias model: glyphModel

    TickGlyphModel {
        id: glyphModel
        tick: glyph.tick
        onSage: glyph.onSage
    }
    implicitWidth: glyphModel.frameWidth
    implicitHeight: glyphModel.frameHeight

    Icon {
        objectName: "tickSymbol"
        visible: glyphModel.symbol !== ""
        name: glyphModel.symbol
        color: glyphModel.color
        width: glyphModel.frameWidth
        height: glyphModel.frameHeight
    }
    // One point larger on every side than the frame: the pen's round ends
    // reach past it.
    TickShapeItem {
        objectName: "tickChecks"
        visible: glyphModel.checks > 0
        count: glyphModel.checks
        color: glyphModel.color
        x: -1
        y: -1
        width: glyphModel.frameWidth + 2
        height: glyphModel.frameHeight + 2
    }
}
