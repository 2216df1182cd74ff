// Work answers: when an AI chat asked a teammate something, the answer goes
// back to the chat that asked, with the question and what it was blocking.
// Answers that cannot reach their chat are kept and offered in the app as
// continuations. work-answers.json also holds the chat-route data.
#pragma once

#include "event.h"
#include "hook_input.h"
#include "json.h"
#include "loose.h"
#include "notice.h"
#include "notices.h"
#include "sessions.h"
#include "state_file.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// The entries of work-answers.json keep the JSON they were read from, so that
// what the program does not change is saved as it was; their fields are the
// readings of it.

// A question a chat asked ("requests", and the "origin" of an answer).
struct AskedQuestion {
  std::string provider, session, name, context;  // texts
  LooseField question, blocking;                 // an answer copies them as they are
  double at = 0;

  // Any value decodes: fields it lacks stay unset.
  static AskedQuestion fromJson(const Json& v);
  const Json& toJson() const { return json_; }

 private:
  Json json_;
};

// An answer to a remembered question ("answers", by message id).
struct WorkAnswer {
  std::string id, subject, from, answer, question, blocking;  // texts
  LooseField thread;
  double at = 0;
  AskedQuestion origin;
  Notice notice;
  // Where it goes: "claude:<session>" (that chat, while the process
  // targetPid runs it), "held", "next" (the next chat that takes answers),
  // or empty for the chat that asked.
  std::string target;
  std::int64_t targetPid = 0;
  // A hook's hold on it while the hook hands the notice over.
  std::string delivery;
  std::int64_t deliveryPid = 0;
  double deliveryUntil = 0;

  // Any value decodes: fields it lacks stay unset.
  static WorkAnswer fromJson(const Json& v);
  Json toJson() const;

  // The target, with the process that runs it or none.
  void setTarget(const std::string& to, std::optional<long> pid = std::nullopt);
  void clearTarget();
  void setHold(const Hold& hold);
  void clearHold();

 private:
  Json json_;
};

// A thread that stays with the chat that recently worked on it
// ("thread_sessions", by thread id).
struct ThreadRoute {
  std::string provider, session;  // texts
  double at = 0;

  // Any value decodes: fields it lacks stay unset.
  static ThreadRoute fromJson(const Json& v);
  const Json& toJson() const { return json_; }

 private:
  Json json_;
};

// A Codex chat ("codex_sessions", by its id).
struct CodexSession {
  double active = 0, joined = 0, selected = 0;
  std::string team;  // set text
  bool closed = false;

  // Any value decodes: fields it lacks stay unset.
  static CodexSession fromJson(const Json& v);
  const Json& toJson() const { return json_; }

  // The chat is on at t: active then and not closed, joined when it was not
  // yet, selected when its person addressed the team, and working with the
  // team when one is given.
  void turnOn(double t, bool addressed, const std::string& withTeam);
  void close();

 private:
  Json json_;
};

// A Codex chat of the older kind ("codex": its id -> when it was active).
struct CodexSeen {
  double at = 0;  // 0 when the value is no number

  static CodexSeen fromJson(const Json& v);
  const Json& toJson() const { return json_; }

 private:
  Json json_;
};

// The whole of work-answers.json: the answers and the chat-route data kept
// in the same file.
struct WorkAnswersFile {
  std::map<std::string, AskedQuestion> requests;  // by "<thread>:<seq>"
  std::map<std::string, WorkAnswer> answers;
  std::map<std::string, CodexSeen> codex;
  std::map<std::string, CodexSession> codexSessions;
  std::map<std::string, ThreadRoute> threadSessions;

  // A file whose maps are not objects is malformed and counts as empty.
  // Entries of requests, answers and thread_sessions that are not objects
  // are left out: nothing reads them, and a save drops them as too old.
  static WorkAnswersFile fromJson(const Json& v);
  Json toJson() const;

 private:
  Json others_ = Json::object();  // members of no map, kept as they are
};

// Runs the change on the whole record under the lock "work-answers"; saves
// when the change reports a change. True when it was saved.
bool withWorkAnswers(const std::function<bool(WorkAnswersFile&)>& change);

// Reads the record under the lock as withWorkAnswers does, changing nothing.
// It keeps its last reading and reads the file again only when the file was
// replaced or changed since, so a reader that looks often pays little while
// the record stays as it is.
class WorkAnswersReader {
 public:
  const WorkAnswersFile& read();
  // The last read found another file than the one before.
  bool changed() const { return changed_; }

 private:
  bool known_ = false, changed_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;
  std::int64_t size_ = 0, mtime_ = 0, ctime_ = 0;
  WorkAnswersFile rec_;
};

// The record a David send, reply or read reports about its message.
struct ToolResult {
  std::string thread;    // set text
  std::string threadId;  // the id of a thread given as an object, else thread
  std::string seq;       // set text
  bool asked = false;

  // Any value decodes: fields it lacks stay unset.
  static ToolResult fromJson(const Json& v);
};
// The result record inside a tool's response, or nothing.
std::optional<ToolResult> requestResult(const Json& response);
// After a David send or reply that asked something, remembers the question.
void rememberRequest(const std::string& provider, const HookInput& hookInput);
// The live Claude chat with this session id.
std::optional<ActiveChat> claudeWorkTarget(const std::string& sessionId);
// Takes the event as a work answer when it answers a remembered question.
bool routeWork(const Event& event, const State& state, bool held);
// The same for a batch of events, in one save of the file; true at the
// index of each event taken.
std::vector<bool> routeWorkBatch(const std::vector<Event>& events, const State& state, bool held);
// Answers whose notice could not be posted to their chat go back to waiting
// for the chat that asked.
void returnWorkAnswers(const std::vector<std::string>& ids);
// The notice text of a work answer.
std::string workContext(const WorkAnswer& answer);
void finishWorkAnswers(const std::vector<std::string>& ids);
// The notices of the answers due for the chat, held for it under the hold:
// marking them delivered removes the answers, releaseWorkAnswers gives them
// back.
std::vector<Notice> nextWorkAnswers(const std::string& provider, const std::string& session, long pid,
                                    const Hold& hold);
void releaseWorkAnswers(const std::string& token);
// The text with the answers' notices added.
std::string appendWorkContext(const std::string& text, const std::vector<Notice>& notices);
// The activity fields of an event: thread, team and from as text.
Json itemExtra(const Event& event);

// The stored answers the app offers to continue with (those whose asking chat
// cannot take them now), newest first.
std::vector<WorkAnswer> continuations();
// Sends a stored answer on: to the chat that receives now, else to the next
// chat that turns on.
struct Continued {
  bool found = false;  // the answer was there and not handed off already
  bool toChat = false;
  std::string destination;
};
Continued continueAnswer(const std::string& id);

}  // namespace crew
