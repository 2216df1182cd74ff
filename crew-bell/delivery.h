// Delivery: events ready to go to an AI chat are checked with the server,
// folded per thread and written as notices to the chosen chat's mailbox, as
// stored work answers, or to pending.jsonl when no chat takes them. Used by
// the router and by the spaced notices.
#pragma once

#include "ack.h"
#include "event.h"
#include "json.h"
#include "state_file.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crew {

// A journal of events in flight (a JSON-lines file in the state directory).
class Journal {
 public:
  explicit Journal(std::string name) : name_(std::move(name)) {}
  // Replaces the journal with these events; false when it could not be
  // written (the events are then routed all the same).
  bool begin(const std::vector<Event>& events);
  // The events of these claim names are settled.
  void done(const std::vector<std::string>& names);
  // Everything is settled: the journal goes.
  void end();
  // The events a journal names that were never marked done.
  static std::vector<Event> leftover(const std::string& name);

 private:
  std::string name_;
};

// The claim folder's name for an event: by its id when it has a text or
// number id, else by the SHA-256 of its compact JSON; empty when no name
// can be made.
std::string eventClaimName(const Event& event);

// The message ids that already have a notice somewhere: a mailbox,
// pending.jsonl, delivered.jsonl, a stored work answer, and with withSpaced
// the spaced queues. A killed hub may have written an event's notice without
// marking it done; at its next start this keeps it from being sent twice.
std::set<std::string> placedIds(bool withSpaced);

// The claim names of the events.
std::vector<std::string> namesOf(const std::vector<Event>& events);

// Delivers the events (the server's states of them when known); each is
// marked done in the journal once its notice is written.
void deliverReady(std::vector<Event> events, const std::optional<AckStates>& states, const State& state,
                  Journal* journal = nullptr);
std::vector<Event> foldNewer(std::vector<Event> events, const std::optional<AckStates>& states);
bool allStale(const std::vector<Event>& events, double t);

}  // namespace crew
