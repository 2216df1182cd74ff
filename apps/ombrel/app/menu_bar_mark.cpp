/*
 * Computes the mark's outline for a given box and wraps it in an icon engine that fills it anew at
 * each paint. The QIcon owns the engine; pixmap() goes through paint(), which asks the colour
 * function each time, so a changed palette shows at the next paint.
 */
#include "menu_bar_mark.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace ombrel {

namespace {

// The design box, in design units.
constexpr double kWide = 62;
constexpr double kHigh = 35;

class MarkEngine : public QIconEngine {
public:
    explicit MarkEngine(std::function<QColor()> colour) : colour_(std::move(colour)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(markPath(QRectF(rect)), colour_());
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap out(size);
        // A new pixmap holds undefined pixels, and the mark covers only part of it.
        out.fill(Qt::transparent);
        QPainter painter(&out);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return out;
    }

    QIconEngine* clone() const override { return new MarkEngine(colour_); }
    QString key() const override { return QStringLiteral("ombrel-mark"); }

private:
    std::function<QColor()> colour_;
};

}  // namespace

QPainterPath markPath(const QRectF& box) {
    // The smaller scale lets both sides fit. A 62 by 62 box gives s = 1, x0 = 0 and y0 = 13.5 + 1
    // = 14.5.
    const double s = std::min(box.width() / kWide, box.height() / kHigh);
    const double x0 = box.left() + (box.width() - kWide * s) / 2;
    // The design's vertical origin lies one unit below the top of the box.
    const double y0 = box.top() + (box.height() - kHigh * s) / 2 + s;
    auto at = [&](double u, double v) { return QPointF(x0 + u * s, y0 + v * s); };

    QPainterPath path;
    path.moveTo(at(0, 4));
    // The control point at -8 lies above the box, but the curve itself only rises to about v =
    // 0.1, so the lobes are not cut off.
    path.quadTo(at(14, -8), at(31, 17));
    path.quadTo(at(48, -8), at(62, 4));
    path.quadTo(at(46, 2), at(31, 34));
    path.quadTo(at(16, 2), at(0, 4));
    path.closeSubpath();
    return path;
}

QIcon markIcon(std::function<QColor()> colour) {
    return QIcon(new MarkEngine(std::move(colour)));
}

}  // namespace ombrel
