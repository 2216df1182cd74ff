/*
 * Keeps the list of transfers and the helpers that limit, watch and judge them. Set changes a
 * transfer's state, error and end time under the list's mutex, while the byte count and the time
 * of last progress are atomics that moving code updates without it. A Slot blocks until one of two
 * is free, and a StallWatch runs a thread beside a network step that cancels it once the progress
 * stamps stop.
 */
#include "transfers.h"

#include "clock.h"
#include "loose.h"
#include "settings.h"

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <thread>

namespace crew {

void Transfer::moved(std::size_t bytes) {
  done.fetch_add(static_cast<std::int64_t>(bytes));
  last.store(monotonic());
}

std::string newTransferId() { return hexLower(net().randomBytes(8)); }

TransferList::TransferList(TransferTimings t) : timings(t) {}

// The start is written before the lock is taken, so the transfer must not be in the list yet.
// Removal by age happens only here: with pruneAfter at 600, an entry that ended 601 seconds ago
// leaves now, one at 599 stays until a later add.
void TransferList::add(const TransferPtr& t) {
  double at = now();
  t->started = at;
  t->last.store(monotonic());
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(items_, [&](const TransferPtr& x) { return x->ended > 0 && at - x->ended >= timings.pruneAfter; });
  items_.push_back(t);
}

void TransferList::set(const TransferPtr& t, std::string_view state, std::string_view error) {
  std::lock_guard<std::mutex> g(mu_);
  t->state = state;
  t->error = error;
  if (state == "done" || state == "failed") t->ended = now();
}

// The change must not call back into the list: mu_ is not recursive and is already held.
void TransferList::update(const std::function<void()>& change) {
  std::lock_guard<std::mutex> g(mu_);
  change();
}

OrderedJson TransferList::view() {
  std::vector<TransferPtr> order;
  {
    // Sorting works on a copy of the pointers without the lock. The shared pointers keep an entry
    // alive even if clear removes it before the fields are read below.
    std::lock_guard<std::mutex> g(mu_);
    order = items_;
  }
  // Newest first; equal start times keep the order they were added in.
  std::stable_sort(order.begin(), order.end(),
                   [](const TransferPtr& a, const TransferPtr& b) { return a->started > b->started; });
  OrderedJson out = OrderedJson::array();
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& t : order) {
    OrderedJson v = OrderedJson::object();
    v["id"] = t->id;
    v["kind"] = t->kind;
    v["team"] = t->team;
    v["name"] = t->name;
    if (!t->path.empty()) v["path"] = t->path;
    v["size"] = t->size;
    v["done"] = t->done.load();
    v["state"] = t->state;
    if (!t->error.empty()) v["error"] = t->error;
    if (!t->file.empty()) v["file"] = t->file;
    v["started"] = t->started;
    if (t->ended != 0) v["ended"] = t->ended;
    out.push_back(std::move(v));
  }
  return out;
}

std::size_t TransferList::active() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<std::size_t>(std::count_if(
      items_.begin(), items_.end(), [](const TransferPtr& t) { return t->state != "done" && t->state != "failed"; }));
}

void TransferList::clear(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(items_, [&](const TransferPtr& t) {
    bool finished = t->state == "done" || t->state == "failed";
    return finished && (id.empty() || t->id == id);
  });
}

TransferList::Slot::Slot(TransferList& list) : list_(list) {
  std::unique_lock<std::mutex> l(list_.mu_);
  // The count is checked again after each wakeup, so a spurious one takes no slot.
  list_.freed_.wait(l, [&] { return list_.slotsFree_ > 0; });
  --list_.slotsFree_;
}

TransferList::Slot::~Slot() {
  {
    std::lock_guard<std::mutex> g(list_.mu_);
    ++list_.slotsFree_;
  }
  list_.freed_.notify_one();
}

struct StallWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::atomic<bool> fired{false};
  std::thread thread;
};

StallWatch::StallWatch(Transfer& t, const TransferTimings& timings, std::shared_ptr<Cancel> cancel)
    : state_(std::make_shared<State>()) {
  t.last.store(monotonic());
  // The thread holds t by reference and the state by raw pointer. The destructor joins it, so the
  // transfer only has to outlive the watch.
  state_->thread = std::thread([s = state_.get(), &t, timings, cancel] {
    std::unique_lock<std::mutex> l(s->mu);
    while (!s->ended) {
      s->cv.wait_for(l, std::chrono::duration<double>(timings.stallCheck));
      if (s->ended) return;
      // With a limit of 60 and a check every 10 seconds, a stalled step is cut off 60 to about 70
      // seconds after its last progress.
      if (monotonic() - t.last.load() > timings.stallLimit) {
        s->fired = true;
        if (cancel) cancel->cancel();
        return;
      }
    }
  });
}

// Setting ended under the mutex keeps the thread from missing the notice between its check and its
// wait, which would delay the join by up to stallCheck seconds.
StallWatch::~StallWatch() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->ended = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

bool StallWatch::fired() const { return state_->fired.load(); }

std::optional<std::int64_t> byteCount(const Json& v) {
  if (!v.is_number() && !isExact(v)) return std::nullopt;
  return integer(v);
}

bool resumable(int status) {
  switch (status) {
    case 408:
    case 409:
    case 416:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string serverSays(int status, std::string_view reply) {
  if (auto v = parseObject(reply)) {
    auto text = [](const Json& x) { return x.is_string() ? x.get<std::string>() : std::string(); };
    for (const std::string& words : {text(member(*v, "message")), text(member(member(*v, "error"), "message")),
                                     text(member(member(*v, "detail"), "message")), text(member(*v, "detail"))}) {
      if (!words.empty()) return words;
    }
  }
  return "Kelvra David answered " + std::to_string(status);
}

UploadCheck checkUpload(const std::string& given) {
  UploadCheck c;
  if (given.empty() || given[0] != '/') {
    c.reason = "Not a full path";
    return c;
  }
  // Cleaned before the checks, so they look at the same path that the caller gets back.
  c.path = cleanPath(given);
  struct stat st {};
  if (::stat(c.path.c_str(), &st) != 0) {
    c.reason = "Not found";
  } else if (S_ISDIR(st.st_mode)) {
    c.reason = "Folders cannot be shared; zip it first";
  } else if (!S_ISREG(st.st_mode)) {
    c.reason = "Not a regular file";
  } else if (st.st_size == 0) {
    c.reason = "The file is empty";
  } else if (st.st_size > kMaxSharedSize) {
    c.reason = "Larger than 5 GB";
  } else {
    c.size = static_cast<std::int64_t>(st.st_size);
  }
  return c;
}

}  // namespace crew
