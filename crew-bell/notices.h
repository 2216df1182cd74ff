// Notices: what the hub hands an AI chat about incoming team messages, and
// the files they travel through: a chat's mailbox (mail/<pid>.jsonl), the
// pending notes (pending.jsonl) and the delivered ids (delivered.jsonl).
#pragma once

#include "json.h"

#include <string>
#include <vector>

namespace crew {

// The notice of one incoming event.
Json noticeOf(const Json& event);
// A reply to a question or a correction of an answer.
bool guardedRequest(const Json& event);
// Never folded, never merged into a backlog: written in person, or a guarded
// request.
bool keepNotice(const Json& event);

std::string mailbox(long pid);  // the name inside the state directory
// False when the mailbox could not be written.
bool post(long pid, const Json& notice);
std::vector<Json> take(long pid);

// Why the item is held now ("paused", "thread muted"), or empty.
std::string whyHeld(const Json& item, const Json& state);

bool codexReservationActive(long pid, double until);
bool pendingNoteReserved(const Json& note);

} // namespace crew
