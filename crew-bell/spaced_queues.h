// The spaced queues' file (guarded-notices.json): per thread, the quiet
// events waiting and when the thread may have its next notice.
#pragma once

#include "event.h"
#include "json.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// One thread's queue. The entry keeps the JSON it was read from, so that
// what the program does not change is written back as it was.
struct SpacedThread {
  // The entry is an object; anything else is replaced when an event is
  // queued for the thread.
  bool object = false;
  double next = 0;  // no notice of the thread goes out before then
  // The events waiting; unset when the entry holds no list of them.
  std::optional<std::vector<Event>> items;

  static SpacedThread fromJson(const Json& v);
  // A new queue, with nothing waiting.
  static SpacedThread fresh();
  Json toJson() const;

  void setNext(double t);
  // The entry loses its list.
  void dropItems();

 private:
  Json json_;
};

// guarded-notices.json: the queues by thread id.
struct SpacedQueues {
  std::map<std::string, SpacedThread> threads;

  // Nothing unless the value is an object.
  static std::optional<SpacedQueues> fromJson(const Json& v);
  Json toJson() const;
};

}  // namespace crew
