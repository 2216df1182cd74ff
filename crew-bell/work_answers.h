// Work answers: when an AI chat asked a teammate something, the answer goes
// back to the chat that asked, with the question and what it was blocking.
// Answers that cannot reach their chat are kept and offered in the app as
// continuations. work-answers.json also holds the chat-route data.
#pragma once

#include "json.h"
#include "notices.h"
#include "sessions.h"
#include "state_file.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// Runs the change on the whole record under the lock "work-answers"; saves
// when the change reports a change. True when it was saved.
bool withWorkAnswers(const std::function<bool(Json&)>& change);
// The result record inside a tool's response, or nothing.
std::optional<Json> requestResult(const Json& response);
// After a David send or reply that asked something, remembers the question.
void rememberRequest(const std::string& provider, const Json& hookInput);
// The live Claude chat with this session id.
std::optional<ActiveChat> claudeWorkTarget(const std::string& sessionId);
// Takes the event as a work answer when it answers a remembered question.
bool routeWork(const Json& event, const State& state, bool held);
// The same for a batch of events, in one save of the file; true at the
// index of each event taken.
std::vector<bool> routeWorkBatch(const std::vector<Json>& events, const State& state, bool held);
// Answers whose notice could not be posted to their chat go back to waiting
// for the chat that asked.
void returnWorkAnswers(const std::vector<std::string>& ids);
// The notice text of a work answer.
std::string workContext(const Json& answer);
void finishWorkAnswers(const std::vector<std::string>& ids);
// The notices of the answers due for the chat, held for it under the hold:
// marking them delivered removes the answers, releaseWorkAnswers gives them
// back.
std::vector<Json> nextWorkAnswers(const std::string& provider, const std::string& session, long pid, const Hold& hold);
void releaseWorkAnswers(const std::string& token);
// The text with the answers' notices added.
std::string appendWorkContext(const std::string& text, const std::vector<Json>& notices);
// The activity fields of an event: thread, team and from as text.
Json itemExtra(const Json& event);

// The stored answers the app offers to continue with (those whose asking chat
// cannot take them now), newest first.
std::vector<Json> continuations();
// Sends a stored answer on: to the chat that receives now, else to the next
// chat that turns on.
struct Continued {
  bool found = false;  // the answer was there and not handed off already
  bool toChat = false;
  std::string destination;
};
Continued continueAnswer(const std::string& id);

}  // namespace crew
