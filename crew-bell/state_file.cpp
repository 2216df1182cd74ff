/*
 * The JSON object in raw_ is the only source of truth, and the typed fields are a cache of it.
 * Each setter edits raw_ and then runs decode, which recomputes the whole cache, so getters agree
 * with what will be written. updateState builds such a record inside the locked read-modify-write
 * and hands the changed object back for saving.
 */
#include "state_file.h"

#include "loose.h"
#include "statedir.h"

namespace crew {

namespace {

bool isText(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

// The pointer leads into the object itself, so it holds only until the record is next changed.
const Json* find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<State> State::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  State s;
  s.raw_ = v;
  s.decode();
  return s;
}

void State::decode() {
  off_ = isText(member(raw_, "receiving"), "off");
  const Json& receiver = member(raw_, "receiver");
  receiver_ = integer(receiver).value_or(0);
  pinned_ = truthy(receiver);
  const Json& paused = member(raw_, "paused_until");
  untilResumed_ = isText(paused, "resume");
  pausedUntil_ = truthy(paused) ? number(paused) : std::nullopt;
  const Json& muted = member(raw_, "muted");
  // Setters run decode again and again, so a list that has gone or changed type must not leave its
  // old entries.
  muted_.clear();
  if (muted.is_array()) muted_.assign(muted.begin(), muted.end());
  held_ = numberOr(member(raw_, "held"), 0);
  authProblem_ = textIfSet(member(raw_, "auth_problem"));
  autoSignInAt_ = numberOr(member(raw_, "auto_sign_in_at"), 0);
}

bool State::mutes(const Json& thread) const {
  for (const auto& m : muted_) {
    if (sameValue(m, thread)) return true;
  }
  return false;
}

const Json* State::storedMuted() const { return find(raw_, "muted"); }

const Json* State::storedHeld() const { return find(raw_, "held"); }

const Json* State::storedAuthProblem() const { return find(raw_, "auth_problem"); }

// "receiving" and "receiver" exclude each other: this and pin both erase the other's key.
void State::switchOff() {
  raw_["receiving"] = "off";
  raw_.erase("receiver");
  decode();
}

void State::pin(long pid) {
  raw_["receiver"] = pid;
  raw_.erase("receiving");
  decode();
}

void State::unpin() {
  raw_.erase("receiver");
  raw_.erase("receiving");
  decode();
}

void State::pauseUntilResumed() {
  raw_["paused_until"] = "resume";
  decode();
}

void State::pauseUntil(double t) {
  raw_["paused_until"] = t;
  decode();
}

void State::resume() {
  raw_.erase("paused_until");
  raw_["held"] = 0;
  decode();
}

void State::mute(const Json& thread, bool on) {
  // Leaving the thread out first prevents duplicates and moves one muted again to the end, the
  // newest place. With 200 others muted, adding one makes 201 and the first is dropped.
  Json list = Json::array();
  for (const auto& m : muted_) {
    if (!sameValue(m, thread)) list.push_back(m);
  }
  if (on) list.push_back(thread);
  while (list.size() > 200) list.erase(list.begin());
  raw_["muted"] = std::move(list);
  decode();
}

void State::addHeld(double count) {
  raw_["held"] = held_ + count;
  decode();
}

void State::setAuthProblem(const std::string& text) {
  raw_["auth_problem"] = text;
  decode();
}

void State::clearAuthProblem() {
  raw_.erase("auth_problem");
  decode();
}

void State::setAutoSignInAt(double t) {
  raw_["auto_sign_in_at"] = t;
  decode();
}

State readState() { return State::fromJson(readJSON("state.json").value_or(Json::object())).value_or(State{}); }

std::optional<State> updateState(const std::function<void(State&)>& change) {
  std::optional<State> after;
  auto saved = updateState([&](Json& s) {
    State st = State::fromJson(s).value_or(State{});
    change(st);
    s = st.toJson();
    after = std::move(st);
  });
  // The record was filled before the write, so a failed save must not return it as if it had been
  // stored.
  if (!saved) return std::nullopt;
  return after;
}

}  // namespace crew
