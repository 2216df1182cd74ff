// Spaced notices: messages of AI-only conversations (interrupt false) wait in
// per-thread queues (guarded-notices.json) and go out at most once per thread
// every two minutes; replies to questions and corrections jump the queue.
#pragma once

#include "event.h"
#include "spaced_queues.h"

#include <functional>
#include <vector>

namespace crew {

class Hub;

// Runs the change on the whole map under the lock "guarded" and writes it
// back when it reports a change; false when the file could not be read.
bool changeSpaced(const std::function<bool(SpacedQueues&)>& change);
// Adds quiet events to their threads' queues. False when the queues could
// not be read, so the events were not taken.
bool queueSpaced(const std::vector<Event>& events);
// One release pass; true when notices were delivered.
bool releaseSpaced(Hub& h);
// Delivers what a killed hub had released from the queues but not yet
// delivered.
void recoverSpacing(Hub& h);
void releaseSpacedLoop(Hub& h);

}  // namespace crew
