// A notice: one line of a chat's mailbox (mail/<pid>.jsonl), of the pending
// notes (pending.jsonl) or of the delivered ids (delivered.jsonl), and the
// notice a stored work answer carries.
#pragma once

#include "json.h"
#include "loose.h"

#include <optional>
#include <string>
#include <vector>

namespace crew {

// A hold on lines while a taker hands them to a chat (see notices.h).
struct Hold {
  std::string token;
  long pid = 0;
  double until = 0;
};

// The fields are the loose readings of the line, made once when it is
// decoded. The line itself is kept as it came, unknown fields and all, since
// lines move between the files unchanged; what the program changes in a line
// goes through the setters, which change both.
struct Notice {
  std::string id;                // when a text
  std::vector<std::string> ids;  // id, then the texts of its ids list; none empty
  std::optional<std::string> text;
  std::string line, kind;  // texts, else empty
  std::string seq;         // set text
  LooseField thread, team;
  bool replyRequested = false;  // reply_requested is "yes"
  bool fullNotice = false;
  bool workAnswer = false;
  // The token of a mover that returned the line to pending.jsonl.
  std::string moved;
  // The hold on the line, written in the fields of a Codex delivery
  // reservation.
  std::string holdToken;
  std::optional<double> holdPid, holdUntil;

  // Any value decodes: fields it lacks stay unset.
  static Notice fromJson(Json v);
  const Json& toJson() const { return json_; }

  void setText(const std::string& t);
  void setWorkAnswer();
  void setMoved(const std::string& token);
  void setHold(const Hold& hold);
  void clearHold();

 private:
  void put(const char* key, Json v);
  Json json_;
};

// The notices' lines, for the files that keep them.
std::vector<Json> toJsonList(const std::vector<Notice>& notices);

}  // namespace crew
