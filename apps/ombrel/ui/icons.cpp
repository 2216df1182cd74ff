/*
 * Draws the named SVG icons into images, in two colours chosen by the caller. drawIcon() reads the
 * SVG as text, swaps its two placeholder colours for the wanted ones, then renders the result
 * centred on a transparent image. IconItem holds a name and two colours for a Qt Quick item; a
 * changed value schedules a repaint, and paint() has drawIcon() make the image afresh.
 */
#include "icons.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace ombrel {

namespace {

const QString folder = QStringLiteral(":/Ombrel/icons/");
constexpr int defaultSide = 16;

// The colour as SVG writes it, with its opacity apart.
QByteArray svgColor(const QColor& color) {
    // The result sits inside a quoted attribute whose closing quote the caller adds. With alpha
    // 128 the text closes the colour itself and opens a second attribute, so the caller's quote
    // ends fill-opacity="0.502 instead.
    QByteArray text = color.name(QColor::HexRgb).toLatin1();
    if (color.alpha() != 255)
        text += "\" fill-opacity=\"" + QByteArray::number(color.alphaF(), 'g', 4);
    return text;
}

}  // namespace

QStringList iconNames() {
    QStringList names;
    for (const QString& file : QDir(folder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name))
        names.append(file.chopped(4));
    return names;
}

QImage drawIcon(const QString& name, const QColor& first, const QColor& second, QSize size) {
    if (size.width() <= 0 || size.height() <= 0)
        size = {defaultSide, defaultSide};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the early returns below hand this image out as it
    // is.
    image.fill(Qt::transparent);
    // A name holding a path separator would read outside the icons.
    if (name.contains(u'/') || name.isEmpty())
        return image;
    QFile file(folder + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return image;
    QByteArray svg = file.readAll();
    svg.replace("#010101\"", svgColor(first) + '"');
    svg.replace("#020202\"", svgColor(second) + '"');
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred at the largest size that keeps the drawing's proportions.
    const QSizeF box = renderer.viewBoxF().size();
    // A 24 by 24 view box in a 48 by 32 image gives min(2, 1.33), so the drawing is 32 by 32 and
    // starts at x 8, y 0.
    const double scale = std::min(size.width() / box.width(), size.height() / box.height());
    const QSizeF drawn = box * scale;
    renderer.render(&painter, QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2),
                                     drawn));
    return image;
}

IconItem::IconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

template <typename T>
void IconItem::assign(T& field, const T& value, void (IconItem::*changed)()) {
    if (value == field)
        return;
    field = value;
    update();
    Q_EMIT(this->*changed)();
}

void IconItem::setName(const QString& value) {
    assign(name_, value, &IconItem::nameChanged);
}

void IconItem::setColor(const QColor& value) {
    assign(color_, value, &IconItem::colorChanged);
}

void IconItem::setSecondColor(const QColor& value) {
    assign(second_, value, &IconItem::secondColorChanged);
}

void IconItem::paint(QPainter* painter) {
    // The floor of 1 keeps an item without width or height from getting drawIcon()'s 16-pixel
    // default.
    const QSize size(qMax(1, qRound(width())), qMax(1, qRound(height())));
    if (name_.isEmpty())
        return;
    painter->drawImage(QPoint(0, 0), drawIcon(name_, color_, second_, size));
}

}  // namespace ombrel

#include "moc_icons.cpp"
