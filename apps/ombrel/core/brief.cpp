/*
 * Turns decoded JSON objects into the brief's value types, words the one-line stamp of a revision
 * and hashes the types. Decoding nests: the details decode the current brief, its history and the
 * proposals through the types' own decode functions, and a snapshot does the same with its hold.
 */
#include "brief.h"

#include "field_hash.h"
#include "json_decode.h"

namespace ombrel {

BriefHold BriefHold::decode(const json::Object& o) {
    return {o.optional<QString>("editor"), o.required<QString>("source"), o.required<double>("expires")};
}

BriefSnapshot BriefSnapshot::decode(const json::Object& o) {
    // The values fill the struct by position, so their order must be that of the members in the
    // header. Neighbours such as source and reason have the same type, and swapping them would
    // still compile.
    return {o.required<qint64>("revision"),
            o.required<json::TextMap>("fields"),
            o.optional<QString>("document"),
            o.optional<QString>("editor"),
            o.optional<double>("updated"),
            o.optional<QString>("source"),
            o.optional<QString>("reason"),
            o.optional<BriefHold>("hold"),
            o.optional<QString>("acceptance_work"),
            o.required<bool>("acceptance_completed")};
}

BriefDetails::Proposal BriefDetails::Proposal::decode(const json::Object& o) {
    return {o.required<QString>("id"), o.optional<QString>("author"), o.optional<QString>("reason"),
            o.optional<QString>("proposed_document")};
}

BriefDetails::Trust BriefDetails::Trust::decode(const json::Object& o) {
    return {o.required<QString>("member"), o.required<QString>("level")};
}

BriefDetails BriefDetails::decode(const json::Object& o) {
    return {o.required<BriefSnapshot>("brief"), o.required<QList<BriefSnapshot>>("history"),
            o.required<QList<Proposal>>("proposals"), o.optional<QList<Trust>>("trust")};
}

BriefWorkspaces BriefWorkspaces::decode(const json::Object& o) {
    return {o.required<json::TextMap>("workspaces")};
}

// Missing parts drop out along with their separator: revision 3 with neither editor nor time gives
// just "Revision 3". A source of "agent" shows only when there is an editor to attach it to.
QString BriefSnapshot::stamp(const QLocale& locale, const Calendar& calendar) const {
    QStringList parts{QStringLiteral("Revision ") + QString::number(revision)};
    if (editor) {
        if (source && *source == QLatin1StringView("agent"))
            parts.append(*editor + QString::fromUtf8("\u2019s AI"));
        else
            parts.append(*editor);
    }
    if (updated)
        parts.append(formatStyles(*updated, DateStyle::medium, DateStyle::shortStyle, locale, calendar));
    return parts.join(QString::fromUtf8(" \u00b7 "));
}

size_t qHash(const BriefHold& v, size_t seed) {
    return hashFields(seed, v.editor, v.source, v.expires);
}
// Covers the same members as the defaulted operator==. Equal snapshots must hash alike, so a
// member left out of the comparison has to leave this list too.
size_t qHash(const BriefSnapshot& v, size_t seed) {
    return hashFields(seed, v.revision, v.fields, v.document, v.editor, v.updated, v.source, v.reason, v.hold,
                      v.acceptanceWork, v.acceptanceCompleted);
}
size_t qHash(const BriefDetails::Proposal& v, size_t seed) {
    return hashFields(seed, v.id, v.author, v.reason, v.proposedDocument);
}
size_t qHash(const BriefDetails::Trust& v, size_t seed) {
    return hashFields(seed, v.member, v.level);
}
size_t qHash(const BriefDiffLine& v, size_t seed) {
    return hashFields(seed, v.kind, v.text);
}

}  // namespace ombrel
