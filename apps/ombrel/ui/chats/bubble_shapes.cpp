/*
 * Turns stroke positions and fixed proportions into painter paths, and paints those paths in two
 * Qt Quick items. Each setter stores a new value, asks for a repaint and emits changed(). Qt Quick
 * later calls paint(), which builds the path afresh from the item's current size, so no geometry
 * is cached.
 */
#include "chats/bubble_shapes.h"

#include "bubble_rules.h"

#include <QPainter>
#include <QPen>

namespace ombrel {

QPainterPath tickShape(const QRectF& rect, int count) {
    QPainterPath path;
    for (const TickStroke& stroke : tickStrokes(rect, count)) {
        // moveTo starts a new subpath for each check; without it a line would join one check's end
        // to the next one's start.
        path.moveTo(stroke.start);
        path.lineTo(stroke.bottom);
        path.lineTo(stroke.end);
    }
    return path;
}

QPainterPath agentHead(const QRectF& rect) {
    const double w = rect.width();
    const double h = rect.height();
    const double x = rect.left();
    const double y = rect.top();
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    const double ball = 0.24 * w;
    path.addEllipse(QRectF(x + (w - ball) / 2, y, ball, ball));
    path.addRect(QRectF(x + (w - 0.12 * w) / 2, y + 0.6 * ball, 0.12 * w, 0.18 * h));
    path.addRoundedRect(QRectF(x, y + 0.3 * h, w, 0.7 * h), 0.28 * w, 0.28 * w);
    const double eye = 0.2 * w;
    // The middle of the head, which spans 0.3 h to 1.0 h: for h = 100 it runs from 30 to 100 and
    // the eyes sit at 65.
    const double eyeY = y + 0.3 * h + 0.35 * h;
    for (double cx : {0.27, 0.73})
        path.addEllipse(QPointF(x + cx * w, eyeY), eye / 2, eye / 2);
    return path;
}

TickShapeItem::TickShapeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void TickShapeItem::setCount(int value) {
    if (count_ == value)
        return;
    count_ = value;
    update();
    Q_EMIT changed();
}

void TickShapeItem::setColor(const QColor& value) {
    if (color_ == value)
        return;
    color_ = value;
    update();
    Q_EMIT changed();
}

void TickShapeItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // The pen reaches 0.75 beyond the path, so a margin of 1 holds it: a 16 by 12 item leaves a
    // frame of 14 by 10 at (1, 1).
    const QRectF frame = QRectF(QPointF(0, 0), size()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
    painter->drawPath(tickShape(frame, count_));
}

AgentHeadItem::AgentHeadItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void AgentHeadItem::setColor(const QColor& value) {
    if (color_ == value)
        return;
    color_ = value;
    update();
    Q_EMIT changed();
}

void AgentHeadItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color_);
    painter->drawPath(agentHead(QRectF(QPointF(0, 0), size())));
}

}  // namespace ombrel
