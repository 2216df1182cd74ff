// Enumerations that read a text of the hub: each case has one text, a text
// matches a case exactly (case-sensitive) or none, and the cases list in the
// table's order.
#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace ombrel {

template <class E>
struct EnumText {
    E value;
    const char16_t* text;
};

template <class E, size_t N>
std::optional<E> enumFrom(const std::array<EnumText<E>, N>& table, const QString& text) {
    for (const auto& entry : table)
        if (text == QStringView(entry.text))
            return entry.value;
    return std::nullopt;
}

template <class E, size_t N>
QString enumText(const std::array<EnumText<E>, N>& table, E value) {
    for (const auto& entry : table)
        if (entry.value == value)
            return QString::fromUtf16(entry.text);
    return {};
}

template <class E, size_t N>
QList<E> enumAll(const std::array<EnumText<E>, N>& table) {
    QList<E> all;
    for (const auto& entry : table)
        all.append(entry.value);
    return all;
}

}  // namespace ombrel
