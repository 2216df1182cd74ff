// Two readings of the shared state outside the hub: the status report ("is it
// signed in, connected, paused") and the `wake` hook, which waits for notices
// posted to its chat's mailbox and hands them to the AI.
#pragma once

#include "json.h"

namespace crew {

// The report for the chat of this process id (0 for none), in its order.
OrderedJson statusReport(long chatPid);
// The report as the `status` command and the crew_bell action print it.
std::string statusText(long chatPid);
bool hasMail(long pid);
bool waitForActivation(long pid, double limitSeconds);
// The `wake` command: 2 when it printed notices.
int wake();

}  // namespace crew
