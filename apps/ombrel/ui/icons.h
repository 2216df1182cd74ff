// The app's icons: each symbol is an SVG drawn for this project with its
// first colour written as #010101 and its second as #020202; the provider
// draws it at the size asked for in the colours the id names. An id reads
// "<symbol>/<first colour>/<second colour>", the colours as hex digits
// without "#" (RRGGBB or AARRGGBB). The QML type Icon builds it.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace ombrel {

// The symbols there are SVGs for.
QStringList iconNames();
// A symbol drawn in its colours at a size; a transparent image for a symbol
// there is no SVG for.
QImage drawIcon(const QString& name, const QColor& first, const QColor& second, QSize size);

class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace ombrel
