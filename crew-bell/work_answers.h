// Work answers: when an AI chat asked a teammate something, the answer goes
// back to the chat that asked, with the question and what it was blocking.
// Answers that cannot reach their chat are kept and offered in the app as
// continuations. work-answers.json also holds the chat-route data.
#pragma once

#include "json.h"
#include "net.h"
#include "sessions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crew {

class hub;

// Runs the change on the whole record under the lock "work-answers"; saves
// when the change reports a change. True when it was saved.
bool withWorkAnswers(const std::function<bool(Json&)>& change);
// The result record inside a tool's response, or nothing.
std::optional<Json> requestResult(const Json& response);
// After a David send or reply that asked something, remembers the question.
void rememberRequest(const std::string& provider, const Json& hookInput);
// The live Claude chat with this session id.
std::optional<active> claudeWorkTarget(const std::string& sessionId);
// Takes the event as a work answer when it answers a remembered question.
bool routeWork(const Json& event, const Json& state, bool held);
// The notice text of a work answer.
std::string workContext(const Json& answer);
void finishWorkAnswers(const std::vector<std::string>& ids);
// The answers due for the chat, taken out of the store.
std::vector<Json> nextWorkAnswers(const std::string& provider, const std::string& session, long pid);
// The text with the answers' notices added; their ids count as delivered.
std::string appendWorkContext(const std::string& text, const std::vector<Json>& notices);
// The activity fields of an event: thread, team and from as text.
Json itemExtra(const Json& event);

void continuationsRoute(hub& h, const ServerRequest& req, ServerResponse& res);
void continueRoute(hub& h, const ServerRequest& req, ServerResponse& res);

} // namespace crew
