// The app's mark: two rounded lobes meeting in a notch on top, sides running
// down to one point. It is drawn, not loaded, so it stays sharp at whatever
// size the tray asks for, in whatever colour the palette gives.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QRectF>

#include <functional>

namespace ombrel {

// The mark as large as fits in `box`, centred in it.
QPainterPath markPath(const QRectF& box);

// An icon that paints the mark centred in the square it is given, filled with
// the colour `colour` gives at that moment.
QIcon markIcon(std::function<QColor()> colour);

}  // namespace ombrel
