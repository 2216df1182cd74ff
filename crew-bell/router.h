// The hub's incoming-event pipeline: events from the stream are batched,
// claimed once per computer, held while paused or muted, spaced when they
// belong to AI-only conversations, and the rest handed to delivery;
// delivered ids are reported every few seconds.
//
// A batch is journaled before its events are claimed, and each event is
// marked done in the journal once its fate is written down, so a hub killed
// half-way finishes the batch at its next start instead of losing it.
#pragma once

#include "delivery.h"
#include "event.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crew {

class Hub;

// Routes batches from the backlog until the hub stops.
void router(Hub& h);
void route(Hub& h, const std::vector<Event>& batch, Journal* journal = nullptr);
// Reports delivered ids for the life of the hub.
void flushDelivered(Hub& h);
// One report; false when the server could not be told.
bool flushDeliveredOnce(Hub& h);

}  // namespace crew
