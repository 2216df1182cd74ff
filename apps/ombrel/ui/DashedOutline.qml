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
    readonly property real r: Math.max(0, Math.min(radius - inset, (width - lineWidth) / 2, (height - lineWidth) / 2))
    readonly property real left: inset
    readonly property real top: inset
    readonly property real right: width - inset
    readonly property real bottom: height - inset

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
        startX: outline.left + outline.r
        startY: outline.top

        PathLine { x: outline.right - outline.r; y: outline.top }
        PathArc { x: outline.right; y: outline.top + outline.r; radiusX: outline.r; radiusY: outline.r }
        PathLine { x: outline.right; y: outline.bottom - outline.r }
        PathArc { x: outline.right - outline.r; y: outline.bottom; radiusX: outline.r; radiusY: outline.r }
        PathLine { x: outline.left + outline.r; y: outline.bottom }
        PathArc { x: outline.left; y: outline.bottom - outline.r; radiusX: outline.r; radiusY: outline.r }
        PathLine { x: outline.left; y: outline.top + outline.r }
        PathArc { x: outline.left + outline.r; y: outline.top; radiusX: outline.r; radiusY: outline.r }
    }
}
