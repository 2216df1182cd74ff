// A rounded rectangle's dashed outline drawn inside the item's edge: the
// line's outer side lies on the edge. `dash` and `gap` are in pixels; butt
// caps, miter joins with a limit of 10, starting at phase 0.
import QtQuick
import QtQuick.Shapes

Shape {
    id: outline
    property real radius: 12
    property real lineWidth: 1
    property color color: "black"
    property real dash: 6
    property real gap: 4

    readonly property real inset: lineWidth / 2
    readonly property real corner: Math.max(0, Math.min(radius - inset, (width - lineWidth) / 2, (height - lineWidth) / 2))
    readonly property real x0: inset
    readonly property real y0: inset
    readonly property real x1: width - inset
    readonly property real y1: height - inset

    ShapePath {
        strokeColor: outline.color
        strokeWidth: outline.lineWidth
        fillColor: "transparent"
        strokeStyle: ShapePath.DashLine
        // The pattern counts in line widths.
        dashPattern: [outline.dash / outline.lineWidth, outline.gap / outline.lineWidth]
        dashOffset: 0
        capStyle: ShapePath.FlatCap
        joinStyle: ShapePath.MiterJoin
        miterLimit: 10
        startX: outline.x0 + outline.corner
        startY: outline.y0

        PathLine { x: outline.x1 - outline.corner; y: outline.y0 }
        PathArc { x: outline.x1; y: outline.y0 + outline.corner; radiusX: outline.corner; radiusY: outline.corner }
        PathLine { x: outline.x1; y: outline.y1 - outline.corner }
        PathArc { x: outline.x1 - outline.corner; y: outline.y1; radiusX: outline.corner; radiusY: outline.corner }
        PathLine { x: outline.x0 + outline.corner; y: outline.y1 }
        PathArc { x: outline.x0; y: outline.y1 - outline.corner; radiusX: outline.corner; radiusY: outline.corner }
        PathLine { x: outline.x0; y: outline.y0 + outline.corner }
        PathArc { x: outline.x0 + outline.corner; y: outline.y0; radiusX: outline.corner; radiusY: outline.corner }
    }
}
