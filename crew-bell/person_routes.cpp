#include "person_routes.h"

#include "hub.h"
#include "hub_reply.h"
#include "jsonlines.h"
#include "loose.h"
#include "notice.h"
#include "notices.h"
#include "platform.h"
#include "session_routes.h"
#include "sessions.h"
#include "signin.h"
#include "state_file.h"
#include "statedir.h"

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace crew {

namespace {

struct HandBody {
  std::string thread, subject, team, label, note;
  bool join = false;
  std::vector<std::string> parts;
};

// The body with every key optional; null counts as missing. Nothing when it
// is not JSON, not an object, or a key holds a value of another type.
std::optional<HandBody> handBody(const Body& b) {
  HandBody out;
  if (b.bad) return std::nullopt;
  const Json& v = b.value;
  if (b.empty || v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& into) {
    const Json& f = member(v, key);
    if (f.is_null()) return true;
    if (!f.is_string()) return false;
    into = f.get<std::string>();
    return true;
  };
  if (!text("thread", out.thread) || !text("subject", out.subject) || !text("team", out.team) ||
      !text("label", out.label) || !text("note", out.note)) {
    return std::nullopt;
  }
  if (const Json& j = member(v, "join"); !j.is_null()) {
    if (!j.is_boolean()) return std::nullopt;
    out.join = j.get<bool>();
  }
  if (const Json& p = member(v, "parts"); !p.is_null()) {
    if (!p.is_array()) return std::nullopt;
    for (const auto& e : p) {
      // A null entry is an empty id, which no part has.
      if (!e.is_null() && !e.is_string()) return std::nullopt;
      out.parts.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
  }
  return out;
}

// Part ids travel inside the notice's text and as a comma-separated list:
// nothing in them may split or end it.
bool goodPart(const std::string& part) {
  return !part.empty() && part.size() <= 100 && part.find_first_of(" ,\"\n") == std::string::npos;
}

bool blank(const std::string& text) { return trimSpace(text).empty(); }

struct Handing {
  std::string text, line;
  std::string subject;  // as the activity record names it
};

Handing joinNotice(const HandBody& b) {
  std::size_t n = b.parts.size();
  std::string phrase = n == 0 ? "the ready parts" : n == 1 ? "a ready part" : std::to_string(n) + " ready parts";
  if (n == 1 && !blank(b.subject)) phrase += " (\"" + clip(b.subject, 140) + "\")";
  std::string teamName = clip(b.label, 80);
  if (teamName.empty()) teamName = b.team;
  std::string scope = "team " + b.team;
  if (n > 0) scope += ", parts " + join(b.parts, ",");
  Handing h;
  h.text = "Kelvra David: your person asks you from Ombrel to join " + phrase + " of team " + teamName +
           ". Call david_work with action join (" + scope +
           "), follow its steps on a new branch, run the tests, tell the parts' owners about any conflict, then "
           "call joined and tell your person in one line how it went.";
  h.line = "Asked to join " + phrase + " of team " + teamName;
  h.subject = "Join " + phrase;
  return h;
}

Handing threadNotice(const HandBody& b) {
  std::string subject = clip(b.subject, 140);
  Handing h;
  h.text = "Kelvra David: your person handed you a thread from Ombrel: \"" + subject + "\" (thread " + b.thread +
           ", team " + b.team +
           "). Read it with david_read and act on it as part of your work; tell your person in one line what you "
           "did.";
  h.line = "Handed to you: " + subject;
  h.subject = b.subject;
  return h;
}

void removeFile(const std::string& name) { ::unlink(path(name).c_str()); }

}  // namespace

void hand(Hub& h, const ServerRequest& req, ServerResponse& res) {
  std::optional<HandBody> body = handBody(readBody(req));
  if (!body || body->thread.size() > 100 || body->team.size() > 100 || body->parts.size() > 50 ||
      (!body->join && body->thread.empty()) || (body->join && body->team.empty())) {
    writeOut(res, 400, Json{{"error", "thread_needed"}});
    return;
  }
  for (const auto& part : body->parts) {
    if (!goodPart(part)) {
      writeOut(res, 400, Json{{"error", "bad_part"}});
      return;
    }
  }
  Handing what = body->join ? joinNotice(*body) : threadNotice(*body);
  if (!blank(body->note)) what.text += "\nYour person adds: " + clip(body->note, 2000);
  Json notice = {{"text", what.text}, {"line", what.line}, {"team", body->team}, {"kind", "hand"}};
  if (!body->thread.empty()) notice["thread"] = body->thread;

  ChatRoutes routes = receivingChats(readState());
  ChatReceiver who = routes.receiver(body->thread, body->team);
  std::string to;
  bool now = false;
  if (who.pid && post(who.pid, Notice::fromJson(notice))) {
    now = true;
    std::string cwd;
    for (const auto& c : routes.chats) {
      if (c.pid == who.pid) cwd = c.cwd;
    }
    to = chatName(cwd);
  }
  if (!now) {
    // A chat whose mailbox cannot take it gets it with the next chat's notes
    // instead; written nowhere, the hand-over would be lost while the app
    // shows it handed.
    if (!appendLine("pending.jsonl", "pending", notice)) {
      writeOut(res, 500, Json{{"message", "Could not hand this to your AI."}});
      return;
    }
    to = who.provider == "codex" ? "its Codex chat" : "the next session where you mention teams";
  }
  record("hand", "Handed to your AI (" + to + "): " + clip(what.subject, 140),
         Json{{"thread", body->thread}, {"team", body->team}});
  h.bump();
  writeOut(res, 200, Json{{"now", now}, {"to", to}});
}

void activity(const ServerRequest& req, ServerResponse& res) {
  double after = 0;
  if (auto given = req.param("after")) after = parseDouble(*given).value_or(0);
  std::optional<std::string> bytes;
  locked("activity", [&] { bytes = readFile(path("activity.jsonl")); });
  std::vector<Json> kept;
  if (bytes) {
    for (auto& line : parseLines(*bytes)) {
      const Json& at = member(line, "at");
      if (!at.is_number() && !isExact(at)) continue;
      if (auto t = number(at); t && *t > after) kept.push_back(std::move(line));
    }
  }
  Json items = Json::array();
  for (std::size_t i = kept.size() > 200 ? kept.size() - 200 : 0; i < kept.size(); ++i) {
    items.push_back(std::move(kept[i]));
  }
  writeOut(res, 200, Json{{"items", std::move(items)}});
}

void signInRoute(Hub& h, ServerResponse& res) {
  auto first = std::make_shared<FirstMessage>();
  h.errand([&h, first](const std::shared_ptr<Cancel>& stop) {
    Status done = signIn(
        true, [first](const std::string& text) { first->offer(text); }, 600, stop);
    if (done.ok()) {
      // The app refreshes with the new person's data, and the stream comes
      // back with the new token rather than the old one.
      h.chats.clear();
      h.link.restart(false);
      h.bump();
    } else if (done.code() != ErrorCode::cancelled) {
      // A sign-in the browser did not finish has said so in its message.
      logf("sign-in could not start: %s", done.message().c_str());
    }
    first->end();
  });
  std::optional<std::string> text = first->wait(10);
  if (!text) {
    writeOut(res, 504, Json{{"error", "sign_in_slow"}});
    return;
  }
  writeOut(res, 200, Json{{"started", true}, {"text", *text}});
}

void signOut(Hub& h, ServerResponse& res) {
  // "auth" inside "guarded", the one order of the two. A token refresh holds
  // "auth" while it writes auth.json, so the deletion comes after a refresh
  // in progress instead of before its write, and a later refresh finds
  // nothing to refresh.
  auto forget = [] {
    if (!locked("auth", [] { removeFile("auth.json"); })) removeFile("auth.json");
    removeFile("guarded-notices.json");
  };
  // Left signed in because of a lock, the computer would go on receiving
  // while the app says it is signed out.
  if (!locked("guarded", forget)) forget();
  // The open stream was opened with the old token and would go on bringing
  // events into the chats of a computer that is signed out.
  h.link.restart(true);
  h.chats.clear();
  locked("work-answers", [] { removeFile("work-answers.json"); });
  locked("brief-workspaces", [] { removeFile("brief-workspaces.json"); });
  std::error_code ignored;
  std::filesystem::remove_all(path("brief-sessions"), ignored);
  record("session", "Signed out of Kelvra David on this computer");
  h.bump();
  writeOut(res, 200, Json{{"signed_in", false}});
}

}  // namespace crew
