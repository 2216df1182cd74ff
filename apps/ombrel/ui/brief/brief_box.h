// The brief box's measure: the height a text needs in the box, laid out as
// the editor lays it out (its font, wrapped at word boundaries or anywhere),
// so the box is as tall as its text whichever face it shows.
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class BriefBox : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The text's height at the width (never below 60), an empty text as one
    // line, a last empty line counted; rounded up, plus the 18 of the face's
    // padding.
    static qreal naturalHeight(const QString& text, qreal width, const QFont& font);
    Q_INVOKABLE qreal natural(const QString& text, qreal width, const QFont& font) const {
        return naturalHeight(text, width, font);
    }

    static constexpr qreal minimumWidth = 60;
    static constexpr qreal padding = 18;
};

}  // namespace ombrel
