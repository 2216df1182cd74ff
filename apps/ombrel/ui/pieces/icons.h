// The app's icons: each symbol is an SVG drawn for this project with its
// first colour written as #010101 and its second as #020202, drawn at the
// size asked for in the colours given. The QML type Icon shows one.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>

namespace ombrel {

// The symbols there are SVGs for.
QStringList iconNames();
// A symbol drawn in its colours at a size; a transparent image for a symbol
// there is no SVG for.
QImage drawIcon(const QString& name, const QColor& first, const QColor& second, QSize size);

// The symbol for a file of this name: the kind of content its extension
// names in the MIME database (the type, its aliases and the types it
// derives from) mapped to one of a few generic symbols: "photo", "film",
// "music.note", "tablecells", "doc.richtext", "doc.zipper",
// "chevron.left.forwardslash.chevron.right" (source code) or "doc.text";
// a name without an extension, or with one the database does not know or
// has no symbol for, gets the generic "doc". Only the name is read, never
// the file, and no icon theme of the machine is used.
QString fileIconName(const QString& fileName);

// A symbol drawn straight into the item at its size. The scene graph keeps
// no texture of its own for it, so nothing outlives the item.
class IconItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor secondColor READ secondColor WRITE setSecondColor NOTIFY secondColorChanged)

public:
    explicit IconItem(QQuickItem* parent = nullptr);
    QString name() const { return name_; }
    QColor color() const { return color_; }
    QColor secondColor() const { return second_; }
    void setName(const QString& value);
    void setColor(const QColor& value);
    void setSecondColor(const QColor& value);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void nameChanged();
    void colorChanged();
    void secondColorChanged();

private:
    // Sets a property, repaints and announces it, when it changes.
    template <typename T>
    void assign(T& field, const T& value, void (IconItem::*changed)());

    QString name_;
    QColor color_;
    QColor second_;
};

}  // namespace ombrel
