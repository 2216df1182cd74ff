// File transfers between this computer and its teams: the transfer record,
// the hub's in-memory list with its two slots (at most two transfers move
// bytes at once, uploads and downloads together), progress counting, the
// stall watcher, the error texts of the file calls (forwarding.h's filesCall),
// and the checks of a path to share. Uploads (uploads.h) and downloads
// (downloads.h) run on this machinery.
#pragma once

#include "json.h"
#include "net.h"
#include "result.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// Limits of transfers.
inline constexpr std::size_t kMaxSharedPaths = 25;
inline constexpr std::int64_t kMaxSharedSize = 5368709120;  // 5 GiB, included
inline constexpr std::int64_t kLargeFile = 26214400;        // above: hashed and resumable

// How long transfers wait for what; tests scale them down.
struct TransferTimings {
  double stallLimit = 60;   // without progress, a step is cut off
  double stallCheck = 10;   // how often the watcher looks
  double retryUnit = 2;     // the wait before attempt n+1 is n times this
  double pruneAfter = 600;  // a finished transfer leaves the list this long after it ended
};

// One upload or download, held in memory only.
struct Transfer {
  std::string id;
  std::string kind;  // "upload" or "download"
  std::string team;
  std::string name;
  std::string path;
  std::string state;  // "waiting", "checking", "sending", "receiving", "done", "failed"
  std::string error;
  std::string file;  // the team server's file id
  std::int64_t size = 0;
  double started = 0;
  double ended = 0;
  // Read and written without the list's lock.
  std::atomic<std::int64_t> done{0};
  std::atomic<double> last{0};  // monotonic seconds of the last progress

  // Counts bytes moved and stamps the time of progress.
  void moved(std::size_t bytes);
};
using TransferPtr = std::shared_ptr<Transfer>;

// 16 lower-case hex digits from 8 secure random bytes.
std::string newTransferId();

class TransferList {
 public:
  explicit TransferList(TransferTimings timings = {});
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  const TransferTimings timings;

  // Stamps the start and appends; finished transfers that ended
  // pruneAfter or more ago leave first.
  void add(const TransferPtr& t);
  // Sets the state and error; "done" and "failed" also set the end time.
  void set(const TransferPtr& t, std::string_view state, std::string_view error = {});
  // Runs a change of a transfer's fields under the list's lock.
  void update(const std::function<void()>& change);
  // The transfers newest first (equal start times in the order added), as
  // the routes show them.
  OrderedJson view();
  // Transfers neither done nor failed.
  std::size_t active();
  // Removes finished transfers: all, or the one with the id.
  void clear(const std::string& id);

  // Held while a transfer moves bytes; two exist.
  class Slot {
   public:
    explicit Slot(TransferList& list);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    TransferList& list_;
  };

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int slotsFree_ = 2;
  std::vector<TransferPtr> items_;
};

// Watches one network step of a transfer: cancels it when no progress came
// for longer than the stall limit. Ends with the step.
class StallWatch {
 public:
  StallWatch(Transfer& t, const TransferTimings& timings, std::shared_ptr<Cancel> cancel);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  // Whether the watcher cut the step off.
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A count of bytes in a reply of the file calls: a JSON number, exact or
// not, truncated to whole bytes. Nothing for any other value, numeric texts
// and booleans too: a storage that says "1000000" says no number.
std::optional<std::int64_t> byteCount(const Json& v);

// Whether a transfer may try again after this refusal status.
bool resumable(int status);
// The team server's words for a refusal: message, error.message,
// detail.message, detail; else "Kelvra David answered <status>".
std::string serverSays(int status, std::string_view reply);

// A path accepted for sharing, or why not.
struct UploadCheck {
  std::string path;  // cleaned
  std::int64_t size = 0;
  std::string reason;  // empty when accepted
};
UploadCheck checkUpload(const std::string& path);

}  // namespace crew
