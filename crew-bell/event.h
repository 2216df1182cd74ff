// An incoming team event: what the stream delivers, what the routing and
// spacing journals and the spaced queues keep, what a work answer is made of.
#pragma once

#include "json.h"
#include "loose.h"

#include <optional>
#include <string>
#include <vector>

namespace crew {

// The fields are the loose readings of the event's JSON, made once when it
// is decoded. The JSON itself is kept as it came: journals, queues and the
// hash that names an event without an id take it whole, so what the program
// changes in an event goes through the setters, which change both.
struct Event {
  struct Link {
    std::string where, url, title;  // set texts
  };

  LooseField id;
  // The id is a number or a non-empty text: the event is known by it, else by
  // its content.
  bool ownId = false;
  LooseField thread, team, from, subject;
  std::string seq = "None";  // as text
  double seqNumber = 0;
  std::string kind = "None";
  Json at;  // as received: notices pass it on
  std::optional<double> atSeconds;
  // How many earlier messages of its thread were folded into it.
  std::optional<double> earlier;
  // Unset when the event does not say.
  std::optional<bool> interrupt;
  bool byPerson = false;
  bool replyRequested = false;
  bool needsDecision = false;
  bool contextTruncated = false;
  // Set texts (empty when not set).
  std::string summary, context, forPerson, previousSummary;
  std::string replyToThread, replyToSeq, replacesSeq;
  std::vector<Link> links;  // the objects of its links list

  // Any value decodes: fields it lacks stay unset.
  static Event fromJson(Json v);
  const Json& toJson() const { return json_; }

  void setEarlier(double n);
  void setReplyRequested(bool yes);
  void setNeedsDecision(bool yes);

 private:
  void put(const char* key, Json v);
  Json json_;
};

}  // namespace crew
