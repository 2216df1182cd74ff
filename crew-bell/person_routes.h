// Routes of the hub's loopback interface that act on the person's behalf
// rather than on the team server's data: handing a thread, or ready parts of
// work to join, to the person's AI chat; the activity record; and signing
// this computer in and out.
#pragma once

#include "net.h"

namespace crew {

class Hub;

// POST /hand: a hand-over notice for the chat that receives the thread now,
// else in pending.jsonl. Answers {now, to}; 500 when the notice could be
// written nowhere.
void hand(Hub& h, const ServerRequest& req, ServerResponse& res);
// GET /activity: the last 200 entries of the activity record after the time
// in the query parameter `after`.
void activity(const ServerRequest& req, ServerResponse& res);
// POST /sign-in: starts the browser sign-in as an errand of the hub and
// answers its first message, the link, once there is one (10 seconds at
// most).
void signInRoute(Hub& h, ServerResponse& res);
// POST /sign-out: forgets the sign-in and what is tied to it on this
// computer, and ends the event-stream connection made with it.
void signOut(Hub& h, ServerResponse& res);

}  // namespace crew
