#include "notices.h"

#include "ack.h"
#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"
#include "wording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace crew {

bool guardedRequest(const Event& e) { return !e.replyToSeq.empty() || !e.replacesSeq.empty(); }

bool keepNotice(const Event& e) { return e.byPerson || guardedRequest(e); }

Notice noticeOf(const Event& e) {
  double t = now();
  return Notice::fromJson(Json{{"text", describe(e, t)},
                               {"line", lineOf(e, t)},
                               {"id", e.id.text},
                               {"thread", e.thread.text},
                               {"seq", e.seq},
                               {"sender", e.from.text},
                               {"team", e.team.text},
                               {"reply_requested", e.replyRequested ? "yes" : "no"},
                               {"at", e.at},
                               {"full_notice", keepNotice(e)}});
}

std::string mailbox(long pid) { return "mail/" + std::to_string(pid) + ".jsonl"; }

bool post(long pid, const Notice& notice) { return post(pid, std::vector<Notice>{notice}); }

bool post(long pid, const std::vector<Notice>& notices) {
  auto text = linesText(toJsonList(notices));
  if (!text) return false;
  if (text->empty()) return true;
  bool written = false;
  // The end hook removes the active record before it empties the mailbox, so
  // under this lock either the chat is still there (and its end will return
  // what is written now) or it is gone and nothing is written.
  locked("mail", [&] {
    if (!alive(pid) || !readActive(pid)) return;
    written = appendRaw(path(mailbox(pid)), *text, 0644) == 0;
  });
  return written;
}

namespace {

// Which lines of a mailbox go back to pending.jsonl.
enum class Returning {
  free,    // every line no living taker holds
  token,   // the lines held under one token
  lapsed,  // the lines whose taker is gone without handing them over
};

std::vector<std::string> returnMail(long pid, Returning which, const std::string& token) {
  std::string file = path(mailbox(pid));
  std::vector<std::string> answers;
  locked("mail", [&] {
    auto bytes = readFile(file);
    if (!bytes) return;
    std::vector<Notice> lines;
    for (auto& line : parseLines(*bytes)) lines.push_back(Notice::fromJson(std::move(line)));
    std::vector<bool> goes(lines.size(), false), gone(lines.size(), false);
    std::vector<std::string> dropped;
    bool changed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Notice& n = lines[i];
      const std::string& held = n.holdToken;
      if (which == Returning::lapsed && held.empty()) continue;
      if (which != Returning::token) {
        if (!held.empty() && settledHold(held)) {
          gone[i] = true;
          changed = true;
          continue;
        }
        if (pendingNoteReserved(n)) continue;
      } else if (held != token) {
        continue;
      }
      changed = true;
      if (n.workAnswer) {
        dropped.insert(dropped.end(), n.ids.begin(), n.ids.end());
        gone[i] = true;
        continue;
      }
      goes[i] = true;
    }
    auto rest = [&](bool withGoing) {
      std::vector<Json> out;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!gone[i] && (withGoing || !goes[i])) out.push_back(lines[i].toJson());
      }
      return out;
    };
    std::vector<Notice> back;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (goes[i]) back.push_back(lines[i]);
    }
    if (back.empty()) {
      if (changed && rewriteLines(file, rest(false), 0644)) answers = std::move(dropped);
      return;
    }
    // Moved under a hold of this process: a mover killed half-way leaves
    // its lines marked, and the copy in pending.jsonl, or the hand-over
    // mark, says they went.
    Hold move = newHold("return", 60);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (goes[i]) lines[i].setHold(move);
    }
    if (!rewriteLines(file, rest(true), 0644)) return;
    for (auto& n : back) {
      n.clearHold();
      n.setMoved(move.token);
    }
    // "mail" is taken before "pending", never the other way round.
    if (!appendLines("pending.jsonl", "pending", toJsonList(back))) {
      logf("could not return the notices of session %ld", pid);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (goes[i]) lines[i].clearHold();
      }
      rewriteLines(file, rest(true), 0644);
      return;
    }
    markHandedOver(move.token);
    if (!rewriteLines(file, rest(false), 0644)) return;  // the mark keeps the left copies dead
    answers = std::move(dropped);
    clearHandedOver(move.token);
  });
  return answers;
}

}  // namespace

std::vector<std::string> returnMailbox(long pid, const std::string& token) {
  return returnMail(pid, token.empty() ? Returning::free : Returning::token, token);
}

std::vector<std::string> returnLapsedMail(long pid) {
  // The usual case: the chat's wake emptied its mailbox long ago.
  struct stat st;
  if (::stat(path(mailbox(pid)).c_str(), &st) != 0 || st.st_size == 0) return {};
  return returnMail(pid, Returning::lapsed, {});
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

namespace {

std::string markFile(std::string_view kind, const std::string& token) {
  if (token.empty()) return {};
  std::string name = claimName(std::string(kind) + token);
  return name.empty() ? std::string() : path("claims", name);
}

// The done mark.
std::string doneMark(const std::string& token) { return markFile("handed:", token); }
// The mark of a hand-over under way.
std::string goingMark(const std::string& token) { return markFile("handing:", token); }

bool markThere(const std::string& file) { return !file.empty() && ::access(file.c_str(), F_OK) == 0; }

// The under-way mark is there and its taker, which keeps it locked until the
// hand-over is recorded, still lives. A mark found unlocked in its place was
// left by a taker that died first: it is removed, and its lines lapse.
bool underWayInLivingTaker(const std::string& token) {
  std::string mark = goingMark(token);
  if (mark.empty()) return false;
  int fd = openFile(mark, O_RDONLY);
  if (fd < 0) return false;
  bool living = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Locked, or the lock could not be tried: the taker is taken to live,
    // since giving its lines out again could deliver them twice.
    living = true;
  } else {
    // Unlocked also once the taker has recorded the hand-over, when the file
    // is no longer the under-way mark but the done mark.
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::stat(mark.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      ::unlink(mark.c_str());
    }
  }
  closeFile(fd);
  return living;
}

}  // namespace

HandOverMark::HandOverMark(std::string token) : token_(std::move(token)) {
  std::string mark = goingMark(token_);
  if (mark.empty()) return;
  // Locked before it takes the mark's name, so that no reader finds the mark
  // of a living taker unlocked. A kill before the rename leaves a temporary
  // file, which the hub's cleaning of the claims folder removes.
  std::string temp = path("claims", ".ombrel-" + claimName("handing:" + token_));
  int fd = openFile(temp, O_RDONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    logf("could not mark a hand-over under way: %s", errnoText(errno).c_str());
    return;
  }
  if (::flock(fd, LOCK_EX) != 0 || ::rename(temp.c_str(), mark.c_str()) != 0) {
    logf("could not mark a hand-over under way: %s", errnoText(errno).c_str());
    ::unlink(temp.c_str());
    closeFile(fd);
    return;
  }
  fd_ = fd;
}

HandOverMark::~HandOverMark() {
  // Unrecorded: the unlocked mark counts for nothing, and the next reader
  // that meets it removes it.
  if (fd_ >= 0) closeFile(fd_);
}

void HandOverMark::recorded() {
  if (token_.empty()) return;
  // The same file becomes the done mark in one step: a reader sees the
  // hand-over under way or done, never neither.
  if (fd_ < 0 || ::rename(goingMark(token_).c_str(), doneMark(token_).c_str()) != 0) markHandedOver(token_);
  if (fd_ >= 0) closeFile(fd_);
  fd_ = -1;
  token_.clear();
}

// The mark is an empty file, where a claim is a folder: a file without data
// holds no block, so removing it frees none. A folder's removal gives its
// block back, which on a disk mounted to discard freed blocks waits for the
// device, a few milliseconds on every hand-over.
void markHandedOver(const std::string& token) {
  std::string mark = doneMark(token);
  if (mark.empty()) return;
  int fd = openFile(mark, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) closeFile(fd);
}

void clearHandedOver(const std::string& token) {
  std::string mark = doneMark(token);
  if (mark.empty()) return;
  // A mark an earlier version made is a folder.
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) ::rmdir(mark.c_str());
}

void stopAfterOutputForTests() {
  if (std::getenv("KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT")) ::raise(SIGSTOP);
}

bool settledHold(const std::string& token) {
  // Only a done hand-over settles; one under way is the taker's to finish.
  if (markThere(doneMark(token))) return true;
  // Lines a mover returned to pending.jsonl carry its token there.
  if (token.find("-return-") == std::string::npos) return false;
  auto bytes = readFile(path("pending.jsonl"));
  if (!bytes) return false;
  // Tokens are plain text, so a line that carries one has it verbatim: only
  // such lines are parsed.
  std::string_view all = *bytes;
  for (auto at = all.find(token); at != std::string_view::npos; at = all.find(token, at + 1)) {
    auto from = all.rfind('\n', at);
    from = from == std::string_view::npos ? 0 : from + 1;
    auto to = all.find('\n', at);
    auto line = all.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    auto n = parseFirstJSON(line, true);
    if (n && n->is_object() && Notice::fromJson(std::move(*n)).moved == token) return true;
    if (to == std::string_view::npos) break;
    at = to;
  }
  return false;
}

bool handedOver(const std::string& token) {
  // In this order: a taker that records between the two looks is found by
  // the second.
  return underWayInLivingTaker(token) || markThere(doneMark(token));
}

namespace {

// Under the lock, runs the change over the file's lines (each may be kept,
// changed or left out) and writes them back when it reports a change. False
// when nothing was written.
bool changeLines(std::string_view file, std::string_view lock, unsigned mode,
                 const std::function<bool(std::vector<Notice>&)>& change) {
  std::string p = path(file);
  if (::access(p.c_str(), F_OK) != 0) return false;
  bool written = false;
  locked(lock, [&] {
    auto bytes = readFile(p);
    if (!bytes) return;
    std::vector<Notice> lines;
    for (auto& line : parseLines(*bytes)) lines.push_back(Notice::fromJson(std::move(line)));
    if (change(lines)) written = rewriteLines(p, toJsonList(lines), mode);
  });
  return written;
}

void changeHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token, bool drop) {
  changeLines(file, lock, mode, [&](std::vector<Notice>& lines) {
    bool changed = false;
    std::vector<Notice> keep;
    for (auto& n : lines) {
      if (n.holdToken == token) {
        changed = true;
        if (drop) continue;
        n.clearHold();
      }
      keep.push_back(std::move(n));
    }
    lines = std::move(keep);
    return changed;
  });
}

}  // namespace

std::vector<Notice> holdLines(std::string_view file, std::string_view lock, unsigned mode, const Hold& hold,
                              const std::function<bool(const Notice&)>& pick, std::size_t most) {
  std::vector<Notice> held;
  std::string p = path(file);
  if (::access(p.c_str(), F_OK) != 0) return held;
  bool written = false;
  locked(lock, [&] {
    auto bytes = readFile(p);
    if (!bytes) return;
    // Only lines that may carry a hold, or that pick may still want, are
    // parsed; the rest go back as they were. A chat taking a few of many
    // waiting notes then pays for those few, not for the file.
    std::string out;
    out.reserve(bytes->size() + 256);
    bool changed = false;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (trimSpace(line).empty()) continue;
      auto keepAsIs = [&] {
        out.append(line);
        out += '\n';
      };
      bool mayCarryHold = line.find("\"codex_delivery\"") != std::string_view::npos;
      if (!mayCarryHold && held.size() >= most) {
        keepAsIs();
        continue;
      }
      auto v = parseFirstJSON(line, true);
      if (!v || !v->is_object()) {
        keepAsIs();
        continue;
      }
      Notice n = Notice::fromJson(std::move(*v));
      const std::string token = n.holdToken;
      if (!token.empty()) {
        if (settledHold(token)) {
          changed = true;
          continue;
        }
        if (pendingNoteReserved(n)) {
          keepAsIs();
          continue;
        }
      }
      if (held.size() < most && pick(n)) {
        n.setHold(hold);
        auto text = linesText({n.toJson()});
        if (!text) return;
        out += *text;
        held.push_back(std::move(n));
        changed = true;
        continue;
      }
      keepAsIs();
    }
    if (!changed) return;
    Status err;
    if (out.empty()) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        err = Status(ErrorCode::io, "remove " + p + ": " + errnoText(errno));
    } else {
      err = replaceFileContents(p, out, mode);
    }
    if (err.failed()) {
      logf("could not rewrite %s: %s", p.c_str(), err.message().c_str());
      return;
    }
    written = true;
  });
  if (!written) held.clear();
  return held;
}

void dropHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token) {
  if (!token.empty()) changeHeld(file, lock, mode, token, true);
}

void releaseHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token) {
  if (!token.empty()) changeHeld(file, lock, mode, token, false);
}

std::string whyHeld(const LooseField& thread, const State& state) {
  if (state.paused(now())) return "paused";
  if (state.mutes(thread.value)) return "thread muted";
  return {};
}

bool codexReservationActive(long pid, double until) { return pid > 0 && until > now() && alive(pid); }

bool pendingNoteReserved(const Notice& note) {
  const auto& pidNumber = note.holdPid;
  if (!pidNumber || *pidNumber >= 2147483648.0 || *pidNumber < 1) return false;
  if (codexReservationActive(static_cast<long>(*pidNumber), note.holdUntil.value_or(0))) return true;
  return handedOver(note.holdToken);
}

}  // namespace crew
