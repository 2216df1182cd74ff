// How the tests write their texts: UTF-8 literals, s("…") for the QString
// and opt("…") for one that may be absent (nullptr), with dates and numbers
// in the US English of kUS.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>

inline QString s(const char* text) {
    return QString::fromUtf8(text);
}

inline std::optional<QString> opt(const char* text) {
    return text ? std::optional<QString>(s(text)) : std::nullopt;
}

inline const QLocale kUS(QLocale::English, QLocale::UnitedStates);
