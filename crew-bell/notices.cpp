#include "notices.h"

#include "ack.h"
#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"
#include "wording.h"

#include <atomic>
#include <dirent.h>
#include <unistd.h>

namespace crew {

bool guardedRequest(const Json& e) {
  return truthy(member(e, "reply_to_seq")) || truthy(member(e, "replaces_seq"));
}

bool keepNotice(const Json& e) { return truthy(member(e, "by_person")) || guardedRequest(e); }

Json noticeOf(const Json& e) {
  double t = now();
  return Json{{"text", describe(e, t)},
              {"line", lineOf(e, t)},
              {"id", pyStr(member(e, "id"))},
              {"thread", pyStr(member(e, "thread"))},
              {"seq", pyStr(member(e, "seq"))},
              {"sender", pyStr(member(e, "from"))},
              {"team", pyStr(member(e, "team"))},
              {"reply_requested", truthy(member(e, "reply_requested")) ? "yes" : "no"},
              {"at", member(e, "at")},
              {"full_notice", keepNotice(e)}};
}

std::string mailbox(long pid) { return "mail/" + std::to_string(pid) + ".jsonl"; }

bool post(long pid, const Json& notice) { return post(pid, std::vector<Json>{notice}); }

bool post(long pid, const std::vector<Json>& notices) {
  std::string text;
  for (const auto& n : notices) {
    auto line = encodeJSON(n);
    if (!line) return false;
    text += *line + "\n";
  }
  if (text.empty()) return true;
  bool written = false;
  // The end hook removes the active record before it empties the mailbox, so
  // under this lock either the chat is still there (and its end will return
  // what is written now) or it is gone and nothing is written.
  locked("mail", [&] {
    if (!alive(pid) || !readActive(pid)) return;
    written = appendRaw(path(mailbox(pid)), text, 0644) == 0;
  });
  return written;
}

std::vector<std::string> returnMailbox(long pid, const std::string& token) {
  std::string file = path(mailbox(pid));
  std::vector<std::string> answers;
  locked("mail", [&] {
    auto bytes = readFile(file);
    if (!bytes) return;
    std::vector<Json> back, stay;
    std::vector<std::string> dropped;
    for (auto& n : parseLines(*bytes)) {
      std::string held = holdToken(n);
      if (token.empty()) {
        if (!held.empty() && handedOver(held)) continue;
        if (pendingNoteReserved(n)) {
          stay.push_back(std::move(n));
          continue;
        }
      } else if (held != token) {
        stay.push_back(std::move(n));
        continue;
      }
      if (truthy(member(n, "work_answer"))) {
        for (auto& id : noticeIds(n)) dropped.push_back(std::move(id));
        continue;
      }
      stripHold(n);
      back.push_back(std::move(n));
    }
    // Into pending.jsonl before the mailbox changes: a crash in between
    // leaves a notice twice rather than nowhere. ("mail" is taken before
    // "pending", never the other way round.)
    if (!back.empty() && !appendLines("pending.jsonl", "pending", back)) {
      logf("could not return the notices of session %ld", pid);
      return;
    }
    if (rewriteLines(file, stay, 0644)) answers = std::move(dropped);
  });
  return answers;
}

void returnOrphanMailboxes() {
  DIR* d = ::opendir(path("mail").c_str());
  if (!d) return;
  std::vector<long> dead;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!endsWith(n, ".jsonl")) continue;
    auto pid = parseInt(std::string_view(n).substr(0, n.size() - 6));
    if (pid && !alive(static_cast<long>(*pid))) dead.push_back(static_cast<long>(*pid));
  }
  ::closedir(d);
  for (long pid : dead) returnMailbox(pid);
}

Hold newHold(std::string_view kind, double seconds) {
  static std::atomic<unsigned> counter{0};
  Hold h;
  h.pid = static_cast<long>(::getpid());
  h.until = now() + seconds;
  h.token = "ombrel-" + std::to_string(h.pid) + "-" + std::string(kind) + "-" +
            std::to_string(static_cast<long long>(now() * 1e6)) + "-" + std::to_string(counter++);
  return h;
}

void putHold(Json& line, const Hold& hold) {
  line["codex_delivery"] = hold.token;
  line["codex_delivery_pid"] = hold.pid;
  line["codex_delivery_until"] = hold.until;
}

void stripHold(Json& line) {
  if (!line.is_object()) return;
  line.erase("codex_delivery");
  line.erase("codex_delivery_pid");
  line.erase("codex_delivery_until");
}

std::string holdToken(const Json& line) { return textOf(member(line, "codex_delivery")); }

namespace {

std::string handedKey(const std::string& token) { return "handed:" + token; }

} // namespace

void markHandedOver(const std::string& token) {
  if (!token.empty()) claim(handedKey(token));
}

void clearHandedOver(const std::string& token) {
  if (!token.empty()) releaseClaim(claimName(handedKey(token)));
}

bool handedOver(const std::string& token) {
  if (token.empty()) return false;
  std::string name = claimName(handedKey(token));
  return !name.empty() && ::access(path("claims", name).c_str(), F_OK) == 0;
}

std::vector<Json> holdLines(std::string_view file, std::string_view lock, unsigned mode, const Hold& hold,
                            const std::function<bool(const Json&)>& pick) {
  std::vector<Json> held;
  std::string p = path(file);
  if (::access(p.c_str(), F_OK) != 0) return held;
  locked(lock, [&] {
    auto bytes = readFile(p);
    if (!bytes) return;
    bool changed = false;
    std::vector<Json> keep;
    for (auto& n : parseLines(*bytes)) {
      std::string token = holdToken(n);
      if (!token.empty()) {
        if (handedOver(token)) {
          changed = true;
          continue;
        }
        if (pendingNoteReserved(n)) {
          keep.push_back(std::move(n));
          continue;
        }
      }
      if (pick(n)) {
        putHold(n, hold);
        held.push_back(n);
        changed = true;
      }
      keep.push_back(std::move(n));
    }
    if (changed && !rewriteLines(p, keep, mode)) held.clear();
  });
  return held;
}

namespace {

void changeHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token, bool drop) {
  std::string p = path(file);
  locked(lock, [&] {
    auto bytes = readFile(p);
    if (!bytes) return;
    bool changed = false;
    std::vector<Json> keep;
    for (auto& n : parseLines(*bytes)) {
      if (holdToken(n) == token) {
        changed = true;
        if (drop) continue;
        stripHold(n);
      }
      keep.push_back(std::move(n));
    }
    if (changed) rewriteLines(p, keep, mode);
  });
}

} // namespace

void dropHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token) {
  if (!token.empty()) changeHeld(file, lock, mode, token, true);
}

void releaseHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token) {
  if (!token.empty()) changeHeld(file, lock, mode, token, false);
}

std::string whyHeld(const Json& item, const Json& state) {
  const Json& paused = member(state, "paused_until");
  if (truthy(paused)) {
    if (paused.is_string() && paused.get<std::string>() == "resume") return "paused";
    if (auto until = number(paused); until && *until > now()) return "paused";
  }
  const Json& muted = member(state, "muted");
  if (muted.is_array()) {
    const Json& thread = member(item, "thread");
    for (const auto& m : muted) {
      if (sameValue(m, thread)) return "thread muted";
    }
  }
  return {};
}

bool codexReservationActive(long pid, double until) { return pid > 0 && until > now() && alive(pid); }

bool pendingNoteReserved(const Json& note) {
  auto pidNumber = number(member(note, "codex_delivery_pid"));
  if (!pidNumber || *pidNumber >= 2147483648.0 || *pidNumber < 1) return false;
  auto until = number(member(note, "codex_delivery_until"));
  if (codexReservationActive(static_cast<long>(*pidNumber), until.value_or(0))) return true;
  return handedOver(holdToken(note));
}

} // namespace crew
