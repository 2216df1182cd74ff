// The hub's one connection to the team server's event stream: reading its
// blocks, keeping the position across reconnects, backing off after failures,
// and opening the browser sign-in by itself at most once a day.
#pragma once

#include "cursor.h"
#include "net.h"
#include "result.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

class Hub;

// Splits event-stream text into blocks.
class SseParser {
 public:
  struct Block {
    std::string id;
    bool hasId = false;
    std::string event;
    std::vector<std::string> data;
  };
  // Lines and blocks longer than the limit are skipped (and logged), so an
  // endless line cannot take the hub's memory.
  explicit SseParser(std::function<void(const Block&)> onBlock, std::size_t limit = kDefaultLimit)
      : onBlock_(std::move(onBlock)), limit_(limit) {}
  static constexpr std::size_t kDefaultLimit = 8 * 1024 * 1024;
  void feed(std::string_view bytes);
  // The end of the data: a last line without "\n" counts; an unclosed block
  // is dropped.
  void finish();

 private:
  void line(std::string_view l);
  std::function<void(const Block&)> onBlock_;
  std::size_t limit_;
  std::string partial_;
  bool skipping_ = false;  // inside a line over the limit
  Block block_;
  std::size_t blockSize_ = 0;
  bool blockTooLong_ = false;
};

// How a connection to the stream ended.
enum class ListenEnd {
  closed,        // the server ended the stream: reconnect soon
  unauthorized,  // the server answered 401: the token needs a refresh
  retry,         // a failure or a refusal: reconnect after a backoff
};

struct ListenResult {
  ListenEnd end = ListenEnd::retry;
  Status error;  // why, when no reply came
  double retryAfter = 0;
  // The server refused to resume from the saved position.
  bool resumeRefused = false;
};

using EventHandler = std::function<void(const std::string&)>;

// What the leader loop needs besides the hub; tests replace the waits.
struct LeaderHooks {
  // default: really sleep, less when the sign-in changes (Hub::link)
  std::function<void(double)> sleep;
  std::function<double()> random;           // uniform in [0, 1)
  const std::atomic<bool>* stop = nullptr;  // ends the loop when set (tests)
};

// Passes a "message" block's data on as compact JSON, then tells the keeper
// that the block's id was reached (without one, saves it at once).
void handleBlock(const SseParser::Block& b, const EventHandler& handler, CursorKeeper* keeper = nullptr);
// One connection to the stream; the cancel, when given, ends it.
ListenResult listenOnce(const std::string& accessToken, Hub& h, const EventHandler& handler,
                        const std::shared_ptr<Cancel>& cancel = nullptr);
void lead(Hub& h, const EventHandler& handler, LeaderHooks hooks = {});
// stop, when given, ends a sign-in that waits for the browser.
bool autoSignInOnce(const std::shared_ptr<Cancel>& stop = nullptr);
double retryWait(int attempt);
// The short name of a failure's kind for the status reply, from its code.
std::string errorKind(const Status& s);

}  // namespace crew
