// The hub's incoming-event pipeline: events from the stream are batched,
// claimed once per computer, held while paused or muted, spaced when they
// belong to AI-only conversations, and the rest handed to delivery;
// delivered ids are reported every few seconds.
//
// Every event is written down as it arrives (the hub's arrival journal),
// before it waits for its batch. A batch is journaled before its events are
// claimed, which takes them off the arrival journal, and each event is
// marked done in the batch's journal once its fate is written down; so a hub
// killed or stopped at any point routes at its next start what it had not
// finished instead of losing it.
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
// At the start, before the stream and the router: the batch a killed hub
// left unfinished goes first (its claims given up), then the events that
// waited for their batch when the last hub ended.
void recoverRouting(Hub& h);
void route(Hub& h, const std::vector<Event>& batch, Journal* journal = nullptr);
// Reports delivered ids for the life of the hub.
void flushDelivered(Hub& h);
// One report; false when the server could not be told.
bool flushDeliveredOnce(Hub& h);

}  // namespace crew
