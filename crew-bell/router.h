// The hub's incoming-event pipeline: events from the stream are batched,
// claimed once per computer, held while paused or muted, checked with the
// server, folded per thread and written as notices to the chosen chat's
// mailbox or to pending.jsonl; delivered ids are reported every few seconds.
#pragma once

#include "ack.h"
#include "json.h"

#include <optional>
#include <vector>

namespace crew {

class hub;

// Takes batches from the hub's queue until it is closed.
void router(hub& h);
void route(hub& h, const std::vector<Json>& batch);
void deliverReady(hub& h, std::vector<Json> events, const std::optional<AckStates>& states, const Json& state);
std::vector<Json> foldNewer(std::vector<Json> events, const std::optional<AckStates>& states);
bool allStale(const std::vector<Json>& events, double t);
// Reports delivered ids for the life of the hub.
void flushDelivered(hub& h);
// One report; false when the server could not be told.
bool flushDeliveredOnce(hub& h);

} // namespace crew
