/*
 * Fills the hub's records from parsed JSON by position, in the order the header declares the
 * fields; a key that cannot be read throws and fails the whole reply.
 */
#include "hub_records.h"

#include "field_hash.h"
#include "json_decode.h"

namespace ombrel {

Session Session::decode(const json::Object& o) {
    return {o.required<qint64>("pid"),         o.required<QString>("name"), o.optional<QString>("cwd"),
            o.required<double>("last_prompt"), o.required<bool>("active"),  o.required<bool>("receiving")};
}

Status Status::decode(const json::Object& o) {
    // Braces evaluate left to right, so the first bad key listed here is the one reported, such as
    // sessions[1].pid.
    return {o.required<bool>("signed_in"),
            o.required<QString>("server"),
            o.required<bool>("connected"),
            o.optional<QString>("problem"),
            o.required<QString>("receiving"),
            o.required<qint64>("receiver"),
            o.required<bool>("pinned"),
            o.required<QList<Session>>("sessions"),
            o.required<qint64>("pending"),
            o.optional<QString>("version"),
            o.optional<bool>("codex_idle_delivery")};
}

AnswerContinuation AnswerContinuation::decode(const json::Object& o) {
    // All seven are texts, so two swapped entries would still compile.
    return {o.required<QString>("id"),       o.required<QString>("thread"),   o.required<QString>("subject"),
            o.required<QString>("question"), o.required<QString>("blocking"), o.required<QString>("answer"),
            o.required<QString>("from")};
}

AnswerContinuations AnswerContinuations::decode(const json::Object& o) {
    return {o.required<QList<AnswerContinuation>>("items")};
}

size_t qHash(const Session& v, size_t seed) {
    // Covers the same fields operator== compares, so equal sessions hash alike.
    return hashFields(seed, v.pid, v.name, v.cwd, v.lastPrompt, v.active, v.receiving);
}

}  // namespace ombrel
