// The hub's incoming-event pipeline: events from the stream are batched,
// claimed once per computer, held while paused or muted, checked with the
// server, folded per thread and written as notices to the chosen chat's
// mailbox or to pending.jsonl; delivered ids are reported every few seconds.
//
// A batch is journaled before its events are claimed, and each event is
// marked done in the journal once its fate is written down, so a hub killed
// half-way finishes the batch at its next start instead of losing it.
#pragma once

#include "ack.h"
#include "json.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crew {

class Hub;

// A journal of events in flight (a JSON-lines file in the state directory).
class Journal {
 public:
  explicit Journal(std::string name) : name_(std::move(name)) {}
  // Replaces the journal with these events; false when it could not be
  // written (the events are then routed all the same).
  bool begin(const std::vector<Json>& events);
  // The events of these claim names are settled.
  void done(const std::vector<std::string>& names);
  // Everything is settled: the journal goes.
  void end();
  // The events a journal names that were never marked done.
  static std::vector<Json> leftover(const std::string& name);

 private:
  std::string name_;
};

// The claim folder's name for an event: by its id when it has a text or
// number id, else by the SHA-256 of its compact JSON; empty when no name
// can be made.
std::string eventClaimName(const Json& event);

// The message ids that already have a notice somewhere: a mailbox,
// pending.jsonl, delivered.jsonl, a stored work answer, and with withSpaced
// the spaced queues. A killed hub may have written an event's notice without
// marking it done; at its next start this keeps it from being sent twice.
std::set<std::string> placedIds(bool withSpaced);

// Routes batches from the backlog until the hub stops.
void router(Hub& h);
void route(Hub& h, const std::vector<Json>& batch, Journal* journal = nullptr);
void deliverReady(Hub& h, std::vector<Json> events, const std::optional<AckStates>& states, const Json& state,
                  Journal* journal = nullptr);
std::vector<Json> foldNewer(std::vector<Json> events, const std::optional<AckStates>& states);
bool allStale(const std::vector<Json>& events, double t);
// Reports delivered ids for the life of the hub.
void flushDelivered(Hub& h);
// One report; false when the server could not be told.
bool flushDeliveredOnce(Hub& h);

}  // namespace crew
