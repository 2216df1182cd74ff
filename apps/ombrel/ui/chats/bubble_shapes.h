// The drawn marks of a conversation: the delivery tick's check strokes and
// the AI's head, as paths in any rectangle, and the items that paint them.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace ombrel {

// `count` open check strokes (core/bubble_rules.h's tickStrokes) as a path.
QPainterPath tickShape(const QRectF& rect, int count);

// The AI's head: the antenna's ball and stem, the head, and two eyes that an
// even-odd fill leaves as holes. The path's fill rule is even-odd.
QPainterPath agentHead(const QRectF& rect);

// The tick's checks stroked 1.5 wide with round caps and joins, inside the
// item with room for the pen at its edges.
class TickShapeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count WRITE setCount NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

public:
    // Around the checks' frame, so the pen's round ends are not cut off.
    static constexpr double kMargin = 1;

    explicit TickShapeItem(QQuickItem* parent = nullptr);
    int count() const { return count_; }
    void setCount(int value);
    QColor color() const { return color_; }
    void setColor(const QColor& value);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    int count_ = 0;
    QColor color_;
};

// The AI mark: the head filled in one colour at the item's size.
class AgentHeadItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

public:
    explicit AgentHeadItem(QQuickItem* parent = nullptr);
    QColor color() const { return color_; }
    void setColor(const QColor& value);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    QColor color_;
};

}  // namespace ombrel
