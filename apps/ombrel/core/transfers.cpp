/*
 * Reads the hub's transfer list from JSON and hashes its entries, feeding qHash the same eleven
 * fields that == compares.
 */
#include "transfers.h"

#include "field_hash.h"
#include "json_decode.h"

namespace ombrel {

Transfer Transfer::decode(const json::Object& o) {
    // Filled by position: size and done share a type, so swapping them would compile.
    return {o.required<QString>("id"),      o.required<QString>("kind"),  o.required<QString>("team"),
            o.required<QString>("name"),    o.optional<QString>("path"),  o.required<qint64>("size"),
            o.required<qint64>("done"),     o.required<QString>("state"), o.optional<QString>("error"),
            o.optional<QString>("file"),    o.required<double>("started")};
}

TransfersReply TransfersReply::decode(const json::Object& o) {
    // The active count is taken from the reply, not counted from the list.
    return {o.required<QList<Transfer>>("transfers"), o.required<qint64>("active")};
}

size_t qHash(const Transfer& v, size_t seed) {
    return hashFields(seed, v.id, v.kind, v.team, v.name, v.path, v.size, v.done, v.state, v.error, v.file,
                      v.started);
}

}  // namespace ombrel
