// The hub as a process: how other processes start it, find it and replace an
// older one, and the hub process itself.
#pragma once

#include "durations.h"

#include <string>
#include <string_view>

namespace crew {

class Hub;

// Makes sure a hub runs, starting one when none does. Silent. The executable
// defaults to this program's own.
void ensureHub(const std::string& executable = {});
// Another process holds leader.lock.
bool hubRunning();
// Ends a running hub whose version is earlier than this program's; true when
// it ended and the lock is free.
bool replaceHub(bool force);
// A path whose last element names a test executable.
bool testBinary(std::string_view path);
// The process runs this program as a hub.
bool isHubProcess(long pid);
// Removes claim folders older than the age (72 hours by default).
void cleanClaims(double maxAge = 3 * kDay);
// The hub process itself; its exit code.
int runHub(bool keep);
// Picks up what a killed hub left unfinished: spaced notices it had taken
// out of their queue are delivered, a batch it had claimed but not routed
// goes to the front of the backlog with its claims released, and the events
// that still waited for their batch follow it.
void recoverJournals(Hub& h);

}  // namespace crew
