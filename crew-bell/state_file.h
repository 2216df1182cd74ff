// state.json: the user's choices of where notices go (switched off, a pinned
// chat), pauses and muted threads, and what the processes note there for
// each other (notices held, a sign-in problem, the last automatic sign-in).
#pragma once

#include "json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// The file as a record. It is shared with other programs and with older
// versions of this one, so its fields are read loosely (a field of another
// type reads as missing) and the object read is kept: each change lays its
// own fields over it, and the object written holds everything else exactly as
// it was, fields unknown here and known ones in other forms alike.
class State {
 public:
  // Nothing for a value that is no object.
  static std::optional<State> fromJson(const Json& v);
  // The object read, with the changes laid over it.
  const Json& toJson() const { return raw_; }

  // Some chat receives notices: "receiving" is not the text "off".
  bool receiving() const { return !off_; }
  // The pinned chat's process ("receiver" as a number, toward zero); 0 for
  // none.
  std::int64_t receiver() const { return receiver_; }
  // A "receiver" is set, in whatever form.
  bool pinned() const { return pinned_; }
  // Notices wait: paused until resumed, or until a time after t.
  bool paused(double t) const { return untilResumed_ || (pausedUntil_ && *pausedUntil_ > t); }
  // Paused with no end ("paused_until" is the text "resume").
  bool pausedUntilResumed() const { return untilResumed_; }
  // The end of a timed pause ("paused_until" as a number, when set).
  std::optional<double> pausedUntil() const { return pausedUntil_; }
  // Thread ids as the list holds them ("muted", when a list).
  const std::vector<Json>& muted() const { return muted_; }
  // The thread is one of the muted ones (same value, as sameValue says).
  bool mutes(const Json& thread) const;
  // Notices held since the last resume ("held" as a number, else 0).
  double held() const { return held_; }
  // The sign-in problem to show ("auth_problem" as text, when set); empty
  // for none.
  const std::string& authProblem() const { return authProblem_; }
  // When the hub last opened the browser sign-in by itself; 0 for never.
  double autoSignInAt() const { return autoSignInAt_; }

  // Fields as the file holds them, for the status report, which shows them
  // so; null pointers for fields the file does not have.
  const Json* storedMuted() const;
  const Json* storedHeld() const;
  const Json* storedAuthProblem() const;

  // No chat receives.
  void switchOff();
  // The chat of that process receives.
  void pin(long pid);
  // Neither switched off nor pinned: the chat worked in receives.
  void unpin();
  void pauseUntilResumed();
  void pauseUntil(double t);
  // Ends a pause and counts held notices anew.
  void resume();
  // Mutes or unmutes the thread; only the latest 200 stay muted.
  void mute(const Json& thread, bool on);
  void addHeld(double count);
  void setAuthProblem(const std::string& text);
  void clearAuthProblem();
  void setAutoSignInAt(double t);

 private:
  // Reads the fields from raw_ (again).
  void decode();

  Json raw_ = Json::object();
  bool off_ = false;
  std::int64_t receiver_ = 0;
  bool pinned_ = false;
  bool untilResumed_ = false;
  std::optional<double> pausedUntil_;
  std::vector<Json> muted_;
  double held_ = 0;
  std::string authProblem_;
  double autoSignInAt_ = 0;
};

// state.json now; an empty record when it is missing or unreadable.
State readState();
// updateState (statedir.h) with the record: the change runs under the lock
// "state" and the file is replaced atomically. The record after the change,
// or nothing when the lock could not be taken or the file not written.
std::optional<State> updateState(const std::function<void(State&)>& change);

}  // namespace crew
