/*
 * Writes the caption from two byte counts in the same locale, adding the plan's name after a comma
 * when there is one.
 */
#include "space_meter.h"

namespace ombrel {

QString byteCount(qint64 bytes, const QLocale& locale) {
    return locale.formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

QString SpaceMeter::text(const QLocale& locale) const {
    QString out = byteCount(used, locale) + QStringLiteral(" of ") + byteCount(total, locale);
    if (planName)
        out += QStringLiteral(", ") + *planName;
    return out;
}

}  // namespace ombrel
