// Acknowledgements: before a notice is handed to an AI its message id is
// checked with the team server (still current, or already seen, read,
// replaced, deleted or closed?); after it reached a chat its id is reported
// as delivered.
#pragma once

#include "json.h"
#include "notice.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crew {

using AckStates = std::map<std::string, std::string>;
using AckCheck = std::function<std::optional<AckStates>(const std::vector<std::string>&)>;

// The server's answer for the ids; nothing when the call failed.
std::optional<AckStates> ackStates(const std::vector<std::string>& ids, bool delivered);
// The short form for hook commands: the stored token as it is, 800 ms in all.
std::optional<AckStates> ackStatesInHook(const std::vector<std::string>& ids);
// The ids whose state is "current"; nothing when the call failed.
std::optional<std::set<std::string>> ackCheck(const std::vector<std::string>& ids, bool delivered);
// The states map of a reply: `current` first, `states` laid over it.
AckStates statesOf(const Json& reply);
// The reason word of the activity line for a state that is not delivered.
std::string skipReason(const std::string& state);
// A state that is delivered.
bool deliverable(const std::string& state);
// The notices still worth showing; a failed check shows them all. The work
// answers among the others are done with: their ids come apart, for the
// caller to finish the answers.
struct CheckedNotices {
  std::vector<Notice> unseen;
  std::vector<std::string> finishedWorkAnswers;
};
CheckedNotices unseenWithCheck(const std::vector<Notice>& notices, const AckCheck& check);
// Records that these notices reached a chat. Work answers among them are the
// caller's to finish.
void markDelivered(const std::vector<std::string>& ids);

}  // namespace crew
