// The caption of a file space: "1.5 GiB of 10.0 GiB, Team".
#pragma once

#include <QLocale>
#include <QString>

#include <optional>

namespace ombrel {

// A byte count for people. The rule: binary multiples (1 KiB = 1024 bytes),
// written with IEC unit names (bytes, KiB, MiB, GiB, ...) so that the text says
// which multiple it means; below 1024 the exact count, from KiB on one
// decimal. Qt's data-size formatter writes it, in the locale's digits, decimal
// sign and unit words ("1,5 Mio" in French).
QString byteCount(qint64 bytes, const QLocale& locale = QLocale());

struct SpaceMeter {
    qint64 used = 0;
    qint64 total = 0;
    std::optional<QString> planName;

    QString text(const QLocale& locale = QLocale()) const;
};

}  // namespace ombrel
