// Scripted replies: answers set by a test for routes the server has no
// behaviour of its own for (yet).
#pragma once

#include "answer.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace teamserver {

class Replies {
 public:
  struct Scripted {
    Answer answer;
    long long delayMs = 0;
  };

  // One reply (a JSON object) or several (a list); 201 {"ids": [...]}, or a
  // 400 naming the first bad entry (then none is added).
  Answer add(const json& body);

  // The first reply added for this method and exact path that is not used
  // up; taking it counts one use.
  std::optional<Scripted> take(const std::string& method, const std::string& path);

  json list();
  void clear();

 private:
  struct Entry {
    long long id = 0;
    std::string method, path;
    Scripted reply;
    std::optional<long long> times;
    long long used = 0;
  };

  std::mutex mu_;
  std::vector<Entry> entries_;
  long long nextId_ = 1;
};

}  // namespace teamserver
