#include "brief/brief_box.h"

#include <QTextLayout>
#include <QTextLine>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace ombrel {

qreal BriefBox::naturalHeight(const QString& text, qreal width, const QFont& font) {
    const qreal w = std::max(width, minimumWidth);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The editor draws with Qt's own text rendering, which lays out with
    // the font's design metrics.
    option.setUseDesignMetrics(true);
    qreal height = 0;
    // One layout per paragraph, as the editor's document has; a text that
    // ends with a line break thus ends with an empty line, and an empty text
    // is one empty line.
    const QStringList paragraphs = text.split(QChar(u'\n'));
    for (const QString& paragraph : paragraphs) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.setCacheEnabled(false);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(w);
            height += line.height();
        }
        layout.endLayout();
    }
    return std::ceil(height) + padding;
}

}  // namespace ombrel
