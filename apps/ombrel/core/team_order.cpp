#include "team_order.h"

#include <string_view>

namespace ombrel {

std::optional<QStringList> moved(const QString& dragged, const QString& target, const QStringList& ids) {
    if (dragged == target)
        return std::nullopt;
    const qsizetype source = ids.indexOf(dragged);
    const qsizetype destination = ids.indexOf(target);
    if (source < 0 || destination < 0)
        return std::nullopt;
    QStringList out = ids;
    out.removeAt(source);
    out.insert(destination, dragged);
    return out;
}

namespace {

const QString dragScheme = QStringLiteral("ombrel-team:");

// What an opaque URL's path carries as it is: the unreserved characters,
// the sub-delimiters, ":" and "@". "/" is left out too: an id starting with
// "//" would read as a host.
bool carried(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

}  // namespace

QString teamDragPayload(const QString& team) {
    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray out = dragScheme.toLatin1();
    for (const char c : team.toUtf8()) {
        if (carried(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return QString::fromLatin1(out);
}

std::optional<QString> teamFromDrag(const QStringList& urls) {
    if (urls.isEmpty() || !urls.first().startsWith(dragScheme))
        return std::nullopt;
    const QByteArray encoded = urls.first().sliced(dragScheme.size()).toUtf8();
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded);
    const QString id = QString::fromUtf8(bytes);
    // A decoded id that is no UTF-8 names no team.
    if (id.isEmpty() || id.toUtf8() != bytes)
        return std::nullopt;
    return id;
}

QStringList uriListEntries(const QString& text) {
    QStringList out;
    for (const QString& line : text.split(u'\n')) {
        const QString entry = line.trimmed();
        if (!entry.isEmpty() && !entry.startsWith(u'#'))
            out.append(entry);
    }
    return out;
}

}  // namespace ombrel
