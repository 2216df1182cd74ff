#include "hooks.h"

#include "ack.h"
#include "brief.h"
#include "hub_process.h"
#include "jsonlines.h"
#include "loopback.h"
#include "loose.h"
#include "notices.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "state_file.h"
#include "statedir.h"
#include "work_answers.h"

#include <re2/re2.h>
#include <algorithm>

#include <unistd.h>
#include <cstdio>

namespace crew {

namespace {

bool hasNonSpace(const std::string& s) { return !trimSpace(s).empty(); }

std::string shortToolName(const std::string& name) {
  auto at = name.rfind("__");
  return at == std::string::npos ? name : name.substr(at + 2);
}

// A chat that turns on is news to the app (its setup waits for one), which
// hears it through the hub's change version. A hub started just now may not
// answer yet; the app refreshes when it finds a new hub anyway.
void chatTurnedOn(const ActiveChat& rec) {
  ensureHub();
  record("session", "Receiving in " + chatName(rec.cwd), Json{{"pid", rec.pid}});
  hubCall("POST", "/work-changed");
}

}  // namespace

HookInput readHook() {
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kHookInputLimit) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    bytes.append(buf, n);
  }
  // Cut at the limit: what lies beyond is never read, so such input does not
  // decode.
  if (bytes.size() > kHookInputLimit) bytes.resize(kHookInputLimit);
  return parseHook(bytes);
}

std::string hookOutput(const std::string& event, const std::string& text) {
  if (!hasNonSpace(text)) return {};
  OrderedJson inner = OrderedJson::object();
  inner["hookEventName"] = event;
  inner["additionalContext"] = text;
  OrderedJson out = OrderedJson::object();
  out["hookSpecificOutput"] = std::move(inner);
  std::string line = toJSON(out);
  return line.empty() ? line : line + "\n";
}

bool outputBrief(const std::string& event, const std::string& text) {
  if (!hasNonSpace(text)) return true;
  std::string line = hookOutput(event, text);
  return !line.empty() && writeOutput(1, line);
}

namespace {

// Every way of addressing the team contains one of these (in any letter
// case); a prompt with none of them needs no pattern at all.
bool mayMention(std::string_view text) {
  static constexpr std::string_view keys[] = {"ob", "mbrel", "david", "team"};
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (auto key : keys) {
      if (text.size() - i < key.size()) continue;
      std::size_t k = 0;
      while (k < key.size() && lower(text[i + k]) == key[k]) ++k;
      if (k == key.size()) return true;
    }
  }
  return false;
}

}  // namespace

bool mentionsTeam(std::string_view prompt) {
  if (!mayMention(prompt)) return false;
  // Latin-1 mode: every byte is a character, so any input (invalid UTF-8
  // included) is matched in linear time, and non-ASCII bytes are never word
  // characters, as the rule wants.
  static const RE2* pattern = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return new RE2("(?:^|[^A-Za-z0-9_@])(?:@?ob|@?o-?mbrel|david|team[ -]?chat|teammates?)(?:$|[^A-Za-z0-9_])", o);
  }();
  return RE2::PartialMatch(re2::StringPiece(prompt.data(), prompt.size()), *pattern);
}

std::string claimLabel(const ToolInput& input) {
  if (hasNonSpace(input.summary)) return input.summary;
  if (hasNonSpace(input.what)) return input.what;
  for (const auto* list : {&input.topics, &input.paths}) {
    if (*list && !(*list)->empty()) return join(**list, ", ");
  }
  return input.branch;
}

std::string toolActivity(const HookInput& in) {
  std::string name = shortToolName(in.toolName);
  const std::string& summary = in.toolInput.summary;
  auto clipped = [](const std::string& s) { return clip(s, 140); };
  if (name == "david_read") return "Your AI read a thread";
  if (name == "david_send") {
    std::string out = "Your AI wrote";
    if (in.toolInput.to) out += " to " + join(*in.toolInput.to, ", ");
    return out + ": " + clipped(summary);
  }
  if (name == "david_reply") return "Your AI replied: " + clipped(summary);
  if (name == "david_inbox") return "Your AI checked the inbox";
  if (name == "david_resolve") return "Your AI closed a thread";
  if (name == "david_work") {
    const std::string& action = in.toolInput.action;
    if (action == "claim") {
      std::string label = clipped(claimLabel(in.toolInput));
      return label.empty() ? "Your AI started a part" : "Your AI started a part: " + label;
    }
    if (action == "ready") return "Your AI marked a part ready";
    if (action == "joined") return "Your AI joined parts";
    if (action == "release") return "Your AI released a part";
  }
  return {};
}

std::vector<Notice> selectChatPending(const std::string& provider, const std::string& session, long pid,
                                      const Hold& hold) {
  // The usual case on every prompt: nothing waits, so no routes are needed.
  if (::access(path("pending.jsonl").c_str(), F_OK) != 0) return {};
  State state = readState();
  ChatRoutes routes = receivingChats(state);
  auto isMine = [&](const ChatReceiver& who) {
    return who.provider == provider && (who.session.empty() ? who.pid == pid : who.session == session);
  };
  // A chat that no thread can reach leaves the file unread, however much
  // waits in it for others.
  auto possible = routes.possibleReceivers();
  if (std::none_of(possible.begin(), possible.end(), isMine)) return {};
  std::size_t count = 0;
  auto taken = holdLines(
      "pending.jsonl", "pending", 0600, hold,
      [&](const Notice& n) {
        if (count >= 16) return false;
        bool mine = isMine(routes.receiver(n.thread.ifSet(), n.team.ifSet()));
        if (!mine || !whyHeld(n.thread, state).empty()) return false;
        ++count;
        return true;
      },
      16);
  std::vector<ThreadBinding> bindings;
  for (const auto& n : taken) bindings.push_back({n.thread.ifSet(), provider, session});
  bindThreads(bindings, false);
  return taken;
}

namespace {

// The notes the server still wants delivered; all of them when it cannot be
// asked. A backlog notice stays while any of its messages is wanted.
std::vector<Notice> stillCurrent(const std::vector<Notice>& taken) {
  std::vector<std::string> ids;
  for (const auto& n : taken) ids.insert(ids.end(), n.ids.begin(), n.ids.end());
  std::optional<AckStates> states;
  if (!ids.empty()) states = ackStatesInHook(ids);
  auto wanted = [&](const Notice& n) {
    if (n.ids.empty() || !states) return true;
    return std::any_of(n.ids.begin(), n.ids.end(), [&](const std::string& id) {
      auto it = states->find(id);
      return it != states->end() && deliverable(it->second);
    });
  };
  std::vector<Notice> current;
  for (const auto& n : taken) {
    if (wanted(n)) current.push_back(n);
  }
  return current;
}

bool isBacklog(const Notice& c) { return c.kind == "backlog"; }

// A notice shown whole after the list rather than as one line of it: a
// backlog's one line would be its headline alone, without the summaries.
bool shownWhole(const Notice& c) { return c.fullNotice || c.kind == "hand" || isBacklog(c); }

// The messages a notice stands for: a backlog its count (else its ids), any
// other one.
std::size_t messagesOf(const Notice& c) {
  if (!isBacklog(c)) return 1;
  auto count = parseInt(textIfSet(member(c.toJson(), "count")));
  if (count && *count > 0) return static_cast<std::size_t>(*count);
  return std::max<std::size_t>(c.ids.size(), 1);
}

// Those asking for a reply. A backlog says it only in its headline
// ("…together; 2 ask you to reply."), which is read back for it.
std::size_t askingOf(const Notice& c) {
  if (!isBacklog(c)) return c.replyRequested ? 1 : 0;
  std::string_view text = c.text ? std::string_view(*c.text) : std::string_view();
  std::string_view head = text.substr(0, text.find('\n'));
  auto at = head.rfind("; ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = head.substr(at + 2);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || !rest.substr(digits).starts_with(" ask")) return 0;
  auto asking = parseInt(rest.substr(0, digits));
  return asking && *asking > 0 ? static_cast<std::size_t>(*asking) : 0;
}

// "3 new messages waited for you; 1 asks you to reply:" and one line each.
void listWaiting(const std::vector<Notice>& current, std::vector<std::string>& lines) {
  std::size_t n = 0, k = 0;
  for (const auto& c : current) {
    n += messagesOf(c);
    k += askingOf(c);
  }
  std::string head = std::to_string(n) + " new " + (n == 1 ? "message" : "messages") + " waited for you";
  if (k >= 1) head += "; " + std::to_string(k) + " " + (k == 1 ? "asks" : "ask") + " you to reply";
  lines.push_back(head + ":");
  for (const auto& c : current) {
    if (shownWhole(c)) continue;
    std::string line = c.line;
    if (line.empty()) {
      std::string text = c.text.value_or("");
      line = text.substr(0, text.find('\n'));
    }
    lines.push_back("- " + line);
  }
  lines.push_back(
      "Read them with david_inbox, answer what asks you to, and tell your person in one line what arrived.");
}

// The team briefs (once per team) and the notices shown whole.
void addBriefsAndWholeNotices(const std::vector<Notice>& current, const TeamBriefs& fetched,
                              std::vector<std::string>& lines) {
  auto briefs = noticeBriefs(current, fetched);
  for (const auto& c : current) {
    auto it = briefs.find(c.team.ifString());
    if (it != briefs.end() && !it->second.empty()) {
      lines.push_back(it->second);
      briefs.erase(it);
    }
    if (shownWhole(c) && c.text) lines.push_back(*c.text);
  }
}

}  // namespace

CatchUp catchUpFor(const ChatReceiver& chat, bool fresh, const Hold& hold) {
  CatchUp out;
  // Notices a wake of this chat printed and was killed over are still in its
  // mailbox, where only a wake would look: they join the catch-up.
  if (chat.provider == "claude" && chat.pid > 0) returnWorkAnswers(returnLapsedMail(chat.pid));
  auto taken = selectChatPending(chat.provider, chat.session, chat.pid, hold);
  out.held = !taken.empty();
  auto briefs = noticeBriefsAhead(taken);
  std::vector<Notice> current = stillCurrent(taken);
  std::vector<std::string> lines;
  if (fresh) {
    lines.push_back(
        "Kelvra David is on in this session: messages from teammates' AIs now arrive here as notices while you work. "
        "Keep teammates' AIs in the loop on your own and never wait on them: send, keep working, pick the reply up "
        "when it arrives.");
  }
  if (current.empty()) {
    if (!fresh) return out;
    lines.push_back("Nothing new is waiting.");
    out.text = join(lines, "\n");
    return out;
  }
  listWaiting(current, lines);
  addBriefsAndWholeNotices(current, briefs.get(), lines);
  // Every message a notice stands for reached the chat, a backlog's too.
  for (const auto& c : current) out.delivered.insert(out.delivered.end(), c.ids.begin(), c.ids.end());
  out.text = join(lines, "\n");
  return out;
}

void Handing::giveBack() const {
  if (pending) releaseHeld("pending.jsonl", "pending", 0600, hold.token);
  if (answers) releaseWorkAnswers(hold.token);
}

void giveBackOnStop(const Hold& hold) {
  onStop([token = hold.token] {
    releaseHeld("pending.jsonl", "pending", 0600, token);
    releaseWorkAnswers(token);
  });
}

void handOver(const std::function<bool()>& write, const Handing& h) {
  bool held = h.pending || h.answers;
  // A stop signal waits for the whole hand-over: once the output is out, the
  // held lines must go and their ids be recorded before the process ends
  // with the status that has the host pass the output on.
  std::lock_guard<std::mutex> g(stopLock());
  bool written = write();
  onStop(nullptr);
  if (!held) return;
  if (!written) {
    h.giveBack();
    return;
  }
  // Held for as long as this process lives; killed before the record (its
  // host then passes nothing on), it leaves everything to be offered again.
  HandOverMark mark(h.hold.token);
  stopAfterOutputForTests();
  // The ids first: a kill right after reports them early, while the lines
  // and answers are still there to be offered again.
  markDelivered(h.delivered);
  finishWorkAnswers(h.delivered);
  mark.recorded();
  if (h.pending) dropHeld("pending.jsonl", "pending", 0600, h.hold.token);
  // The answers are gone and the held lines dropped: the mark has served.
  clearHandedOver(h.hold.token);
}

int promptHook() {
  HookInput in = readHook();
  prepare();
  long pid = sessionPid();
  std::string linked = workspaceTeam(in.cwd);
  bool mentioned = mentionsTeam(in.prompt);
  // A brief the server is asked for comes while the chat's notices are
  // gathered and checked; most prompts ask for none, and start no thread.
  auto work = [mentioned, in, linked] { return promptBrief(mentioned, in, linked); };
  std::future<std::string> brief = mentioned || !linked.empty() ? aside(work) : std::async(std::launch::deferred, work);
  if (!interactive(pid)) {
    outputBrief("UserPromptSubmit", brief.get());
    return 0;
  }
  auto [rec, newlyOn] = touchSession(pid, in.cwd, mentioned || !linked.empty(), linked, in.sessionId, mentioned);
  if (newlyOn && rec) chatTurnedOn(*rec);
  Handing h{newHold("prompt", 60)};
  std::string text;
  if (rec) {
    // From here on the hook may hold notes for its chat.
    catchStopSignals();
    giveBackOnStop(h.hold);
    CatchUp c = catchUpFor(ChatReceiver{"claude", rec->sessionId, rec->pid}, newlyOn, h.hold);
    text = brief.get();
    h.pending = c.held;
    h.delivered = std::move(c.delivered);
    if (!text.empty() && !c.text.empty()) {
      text += "\n\n" + c.text;
    } else if (text.empty()) {
      text = c.text;
    }
    auto answers = nextWorkAnswers("claude", rec->sessionId, rec->pid, h.hold);
    h.answers = !answers.empty();
    for (const auto& n : answers) h.delivered.insert(h.delivered.end(), n.ids.begin(), n.ids.end());
    text = appendWorkContext(text, answers);
  } else {
    text = brief.get();
  }
  handOver([&] { return outputBrief("UserPromptSubmit", text); }, h);
  return 0;
}

int toolHook() {
  HookInput in = readHook();
  // Most tool calls are not David's: they end here, before any other work.
  if (!isDavidTool(in.toolName)) return 0;
  prepare();
  long pid = sessionPid();
  if (!interactive(pid)) return 0;
  const std::string& team = in.toolInput.team;
  auto [rec, newlyOn] = touchSession(pid, in.cwd, true, team, in.sessionId, false);
  if (!rec) return 0;
  rememberThread("claude", in);
  rememberRequest("claude", in);
  if (newlyOn) chatTurnedOn(*rec);
  std::string activity = toolActivity(in);
  if (!activity.empty()) {
    record("ai", activity, Json{{"team", team}, {"thread", in.toolInput.thread}, {"session", chatName(rec->cwd)}});
  }
  Handing h{newHold("tool", 60)};
  catchStopSignals();
  giveBackOnStop(h.hold);
  CatchUp c = catchUpFor(ChatReceiver{"claude", rec->sessionId, rec->pid}, false, h.hold);
  h.pending = c.held;
  h.delivered = std::move(c.delivered);
  handOver([&] { return outputBrief("PostToolUse", c.text); }, h);
  return 0;
}

int endHook() {
  HookInput in = readHook();
  if (!in.sessionId.empty()) ::unlink(briefFile(in.sessionId).c_str());
  prepare();
  long pid = sessionPid();
  // The record goes first: from then on the hub no longer posts to this
  // chat, so what its mailbox holds now is all there will be.
  ::unlink(activeFile(pid).c_str());
  ::unlink(path("sessions", std::to_string(pid)).c_str());
  returnMailbox(pid);
  hubCall("POST", "/work-changed");
  return 0;
}

int briefHook() {
  HookInput in = readHook();
  if (in.hookEventName == "SessionStart") {
    if (!in.sessionId.empty()) ::unlink(briefFile(in.sessionId).c_str());
    return 0;
  }
  std::string text = promptBrief(mentionsTeam(in.prompt), in);
  outputBrief(in.hookEventName.empty() ? "UserPromptSubmit" : in.hookEventName, text);
  return 0;
}

}  // namespace crew
