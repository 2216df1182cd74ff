// Notices: what the hub hands an AI chat about incoming team messages, and
// the files they travel through: a chat's mailbox (mail/<pid>.jsonl), the
// pending notes (pending.jsonl) and the delivered ids (delivered.jsonl).
#pragma once

#include "event.h"
#include "json.h"
#include "notice.h"
#include "state_file.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// The notice of one incoming event.
Notice noticeOf(const Event& event);
// A reply to a question or a correction of an answer.
bool guardedRequest(const Event& event);
// Never folded, never merged into a backlog: written in person, or a guarded
// request.
bool keepNotice(const Event& event);

std::string mailbox(long pid);  // the name inside the state directory
// Appends the notices to the chat's mailbox, but only while, under the lock
// "mail", the chat's active record exists and its process lives: a mailbox
// that no chat will read would swallow them. False when they were not
// written; the caller then keeps them in pending.jsonl.
bool post(long pid, const std::vector<Notice>& notices);
bool post(long pid, const Notice& notice);
// Empties the chat's mailbox into pending.jsonl (lines held by a living
// taker stay; work-answer notices are dropped, their answers stay stored).
// With a token, only the lines held under it go. The ids of the dropped
// work-answer notices.
std::vector<std::string> returnMailbox(long pid, const std::string& token = {});
// Returns the mailboxes of chats whose process has ended.
void returnOrphanMailboxes();
// Moves the lines of the chat's mailbox that a taker held and never handed
// over (a `wake` killed with its output unread) to pending.jsonl, where the
// chat's next hook finds them; lines no taker held stay for its `wake`. The
// ids of the dropped work-answer notices, as returnMailbox gives them.
std::vector<std::string> returnLapsedMail(long pid);

// A hold on lines of pending.jsonl or of a mailbox while a taker hands them
// to a chat: the lines stay in their file, skipped by every other reader,
// until the taker drops them (handed over) or gives them back. A hold whose
// process has ended or whose time has passed lapses, so a killed taker loses
// nothing. Once its output is out the taker marks the hand-over under way
// (HandOverMark); its lines then stay skipped for as long as it lives,
// whatever their hold's time, and once it has recorded the hand-over (their
// ids reported delivered) they count as delivered even if it dies before
// dropping them. A taker that dies between the two never had its output
// passed on by its host: its lines lapse like any other hold. The hold is
// written in the fields of a Codex delivery reservation, which every reader
// already honours (Notice::setHold).
Hold newHold(std::string_view kind, double seconds);

// The mark of a hand-over under way: a file in the claims folder that its
// taker keeps locked until the hand-over is recorded, so the system itself
// says when the taker is gone (a process id could be another process's by
// then). recorded() turns it into the done mark; a mark dropped unrecorded,
// or left by a killed taker, counts for nothing.
class HandOverMark {
 public:
  explicit HandOverMark(std::string token);
  ~HandOverMark();
  HandOverMark(const HandOverMark&) = delete;
  HandOverMark& operator=(const HandOverMark&) = delete;
  // The ids are recorded: from now on the lines count as delivered.
  void recorded();

 private:
  std::string token_;
  int fd_ = -1;
};

// The hand-over of the hold's lines is done: they must not be given again.
void markHandedOver(const std::string& token);
// The hand-over is done, or under way in a taker that still lives.
bool handedOver(const std::string& token);
// Once the handed-over lines are gone, the mark is no longer needed.
void clearHandedOver(const std::string& token);
// Tests send a taker signals at the one point that matters most, between
// its output (with its hand-over marked under way) and the record of the
// hand-over: with KELVRA_DAVID_TEST_STOP_AFTER_OUTPUT set in its
// environment, it stops itself there until it is continued.
void stopAfterOutputForTests();
// The lines held under the token went where they belong (handed over, or
// returned to pending.jsonl), so their copies left behind count for nothing.
bool settledHold(const std::string& token);

// Under the lock, holds the lines that pick chooses (pick sees each free
// line in file order), drops lines whose hand-over is done, and frees lapsed
// holds; at most `most` lines are held. The held lines, with the hold set.
std::vector<Notice> holdLines(std::string_view file, std::string_view lock, unsigned mode, const Hold& hold,
                              const std::function<bool(const Notice&)>& pick,
                              std::size_t most = static_cast<std::size_t>(-1));
// Removes the lines held under the token.
void dropHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token);
// Gives the lines held under the token back.
void releaseHeld(std::string_view file, std::string_view lock, unsigned mode, const std::string& token);

// Why an item of the thread is held now ("paused", "thread muted"), or empty.
std::string whyHeld(const LooseField& thread, const State& state);

bool codexReservationActive(long pid, double until);
// The line carries a hold that still counts: its process lives and its time
// has not passed, or its hand-over is done or under way in a living taker.
bool pendingNoteReserved(const Notice& note);

}  // namespace crew
