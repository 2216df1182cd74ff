// The server's clock: the system's, unless a test has set it or moved it on
// through the control API. Brief holds, invitations, file expiry and every
// time stamp the model writes read it, so a test can let an hour pass
// without waiting one.
#pragma once

#include "answer.h"

#include <mutex>
#include <optional>

namespace teamserver {

// The system's time: seconds since 1970.
double systemNow();

class Clock {
 public:
  // Seconds since 1970.
  double now() const;

  // Control: {"now": seconds (null: the system's clock again), "advance":
  // seconds added}; both may be given, "now" first.
  Answer configure(const json& body);
  json view() const;
  void reset();

 private:
  json viewLocked() const;

  mutable std::mutex mu_;
  std::optional<double> fixed_;
  double offset_ = 0;
};

}  // namespace teamserver
