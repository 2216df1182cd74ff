// Delivery to idle Codex chats. A chat sitting idle in the Codex desktop app
// runs no hooks, so the desktop bridge delivers to it: it looks for Codex
// chats with waiting notes or work answers, asks the app-server whether each
// is idle, and if so starts a new turn whose tool output carries them. Notes
// taken for one attempt are reserved, so that no hook or other process hands
// them over at the same time.
#pragma once

#include "codex_pipe.h"
#include "loose.h"
#include "notice.h"
#include "session_routes.h"
#include "state_file.h"
#include "work_answers.h"

#include <sys/types.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// What the search for chats with mail keeps between two looks: the notes of
// pending.jsonl grouped by thread and team, the work-answer record, and the
// route snapshot made from it, each made again only when its file changed.
// Many notes waiting for other chats, or many thread bindings, then cost
// little at each look.
class MailScan {
 public:
  struct Reservation {
    std::string token;
    std::optional<double> pid, until;
  };
  struct Group {
    LooseField thread;
    std::string team;
    std::size_t free = 0;           // notes without a reservation
    std::vector<Reservation> held;  // the reservations of the others
  };
  // The groups of pending.jsonl now; none when it is missing.
  const std::vector<Group>& pendingGroups();
  // A route snapshot for the state (receiving), as receivingChats takes it;
  // it reads the work-answer record.
  const ChatRoutes& routes(const State& state);
  // The work-answer record that routes() read.
  const WorkAnswersFile& workAnswers() const { return *record_; }

 private:
  bool known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  long long mtime_ = 0;
  std::vector<Group> groups_;
  WorkAnswersReader reader_;
  const WorkAnswersFile* record_ = nullptr;  // the reader's
  ChatRoutes routes_;
};

// The Codex chats that have notes or work answers to deliver now, sorted,
// each once. With receiving off, none.
std::vector<std::string> codexChatsWithMail(MailScan& scan);
std::vector<std::string> codexChatsWithMail();
// The work answer may go to the Codex chat that asked for it now.
bool codexChatWorkAnswer(const State& state, const WorkAnswer& answer);
// Reserves the chat's work answers under the hold (the oldest 16); their
// notices.
std::vector<Notice> reserveCodexWorkAnswers(const std::string& chat, const Hold& hold);
// Ends the attempt under the token: delivered, its notes and answers go;
// otherwise their reservations are taken off.
void finishCodexDelivery(const std::string& token, bool delivered);
// The tool output that carries the notices' texts.
std::string codexDeliveryText(const std::vector<std::string>& texts);

class CodexDelivery {
 public:
  CodexDelivery(CodexPipe& pipe, BridgeTimings timings);
  // Delivers what waits for the chat when it is idle; false when the chat
  // was not handled (busy, silent, or the turn did not start), to be tried
  // again later.
  bool deliverToIdleChat(const std::string& chat);
  // One look: every chat with mail whose retry time has come.
  void round();
  // Finishes the attempts whose turn was answered after the call gave up.
  void settleLate();
  // Records the bridge, makes sure a hub runs, and delivers every tick until
  // the pipe stops.
  void run();

 private:
  // A turn that was not answered in time: its reservation (which ends on the
  // wall clock, as every process reads it), and the ids it carried.
  struct Unanswered {
    Hold hold;
    std::vector<std::string> ids;
  };
  Hold newHold();
  // Finishes the delivery under the hold (turned: a turn carried it): its
  // notes and answers go and their ids are reported delivered, but only
  // while the reservation still holds; otherwise what it still reserves
  // comes free. Whether it was finished.
  bool delivered(const Hold& hold, const std::vector<std::string>& ids, bool turned);

  CodexPipe& pipe_;
  BridgeTimings timings_;
  MailScan scan_;
  std::map<std::string, double> retryAt_;         // by chat, on the steady scale
  std::map<std::string, Unanswered> unanswered_;  // by request id
};

// The delivery loop of the bridge, until the pipe stops.
void deliverWhileIdle(CodexPipe& pipe);

}  // namespace crew
