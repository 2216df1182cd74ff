// Acknowledgements: which of the asked message ids are still to be delivered,
// and the report of delivered ones. Every id is "current" unless a test set
// another state for it (or "missing", which leaves it out of the answer).
#pragma once

#include "answer.h"

#include <map>
#include <mutex>
#include <string>

namespace teamserver {

class Acks {
 public:
  // POST /api/david/v1/ack with {ids, delivered}.
  Answer answer(const std::string& body);
  // How long every answer waits first, in milliseconds.
  long long delayMs();
  // Control: {"states": {id: state}, "fail": status or 0, "clear": bool,
  // "delay_ms": n}.
  Answer configure(const json& body);
  json view();
  void reset();

 private:
  json settingsLocked() const;

  std::mutex mu_;
  std::map<std::string, std::string> states_;
  int fail_ = 0;
  long long delayMs_ = 0;
  json asked_ = json::array();      // the ids of each question, in order
  json delivered_ = json::array();  // ids reported delivered, in order
};

}  // namespace teamserver
