#include "uploads.h"

#include "client.h"
#include "digest.h"
#include "forwarding.h"
#include "hub.h"
#include "hub_reply.h"
#include "jsonlines.h"
#include "loose.h"
#include "signin.h"
#include "statedir.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace crew {

namespace {

// What the storage's reply may bring back that is read: its words.
constexpr std::size_t kReplyKept = 1048576;
constexpr std::size_t kHashPiece = 256 * 1024;

// Closes the descriptor on every way out.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;  // none yet
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

Status openError(const std::string& path) {
  return Status(ErrorCode::io, "open " + path + ": " + std::strerror(errno));
}

Status stopped() { return Status(ErrorCode::cancelled, "canceled"); }

bool isStopped(const std::shared_ptr<Cancel>& stop) { return stop && stop->cancelled(); }

// Passes the hub's stop on to one network step for as long as it runs.
class StopLink {
 public:
  StopLink(const std::shared_ptr<Cancel>& stop, const std::shared_ptr<Cancel>& step) : stop_(stop) {
    if (stop_) stop_->onCancel([step] { step->cancel(); });
  }
  ~StopLink() {
    if (stop_) stop_->clear();
  }
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  std::shared_ptr<Cancel> stop_;
};

// Waits the seconds, cut short by the stop; false when stopped.
bool pause(double seconds, const std::shared_ptr<Cancel>& stop) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  if (stop) {
    stop->onCancel([w] {
      std::lock_guard<std::mutex> g(w->mu);
      w->woken = true;
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return w->woken; });
  }
  if (stop) stop->clear();
  return !isStopped(stop);
}

// The last element of a clean absolute path.
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the open file's size or modification time moved on from `before`.
bool changedSince(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return true;
  return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// A link's own failure: another try with the same link fails the same way.
bool linkError(const Status& s) { return s.code() == ErrorCode::invalid; }

Status fileChanged() { return Status::refused(400, std::string(kFileChanged)); }

bool isFileChanged(const Status& s) {
  return s.code() == ErrorCode::http && s.httpStatus() == 400 && s.message() == kFileChanged;
}

// Reads the open file whole into `copy` (anonymous memory the PUT can send
// from) and makes sure nothing wrote to it while it was read: a file sent in
// one request then goes out as one consistent reading of it, and a file
// being written sends nothing.
Status readWhole(int fd, const struct stat& before, const std::string& path, OpenFile& copy) {
  copy.fd = ::memfd_create("kelvra-share", MFD_CLOEXEC);
  if (copy.fd < 0) return Status(ErrorCode::io, "could not hold " + path + " in memory: " + std::strerror(errno));
  const auto size = static_cast<std::int64_t>(before.st_size);
  std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kHashPiece)), '\0');
  for (std::int64_t at = 0; at < size;) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(piece.size())));
    ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status(ErrorCode::io, "read " + path + ": " + std::strerror(errno));
    if (n == 0) return fileChanged();  // shorter than it was
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(copy.fd, piece.data() + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status(ErrorCode::io, "could not hold " + path + " in memory: " + std::strerror(errno));
      put += w;
    }
    at += n;
  }
  if (changedSince(fd, before)) return fileChanged();
  return Status();
}

// Takes back the copy of a file found changed: by then the storage may hold
// what was sent as a whole file, which the team would see listed while the
// report says it was not shared.
Status takeBack(TransferList& list, const TransferPtr& t, const std::string& fileId) {
  Result<Json> gone = filesCall(Json{{"action", "delete"}, {"file", fileId}});
  const Status& s = gone.status();
  // Not found: nothing is left of it.
  if (gone.ok() || (s.code() == ErrorCode::http && s.httpStatus() == 404)) {
    list.update([&] { t->file.clear(); });
    return fileChanged();
  }
  logf("could not remove the changed upload %s: %s", t->name.c_str(), s.message().c_str());
  return Status::refused(400, std::string(kFileChanged) + std::string(kCopyKept) + s.message());
}

}  // namespace

Result<std::string> hashFile(Transfer& t, const std::shared_ptr<Cancel>& stop) {
  OpenFile f(t.path);
  if (f.fd < 0) return openError(t.path);
  t.done.store(0);
  Sha256 sha;
  std::string piece(kHashPiece, '\0');
  for (;;) {
    if (isStopped(stop)) return stopped();
    ssize_t n = ::read(f.fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status(ErrorCode::io, "read " + t.path + ": " + std::strerror(errno));
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    t.moved(got);
    sha.update(std::string_view(piece.data(), got));
  }
  t.done.store(0);
  std::string digest = sha.finish();
  if (digest.empty()) return Status(ErrorCode::io, "could not hash " + t.path);
  return hexLower(digest);
}

Status putFile(TransferList& list, Transfer& t, const std::string& url, std::int64_t offset,
               const std::shared_ptr<Cancel>& stop) {
  // A link that is no web link is refused before the file is touched.
  if (url.empty()) return Status(ErrorCode::invalid, std::string(kNoUploadLink));
  if (!parseUrl(url)) return Status(ErrorCode::invalid, std::string(kNotAWebLink));
  OpenFile f(t.path);
  if (f.fd < 0) return openError(t.path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || static_cast<std::int64_t>(st.st_size) != t.size) return fileChanged();
  // A file that goes in one request goes from memory, so a change while it
  // is read sends nothing; a large one is streamed from disk, and a change
  // while it goes out is found after it went.
  OpenFile copy;
  int bodyFd = f.fd;
  if (t.size <= kLargeFile) {
    Status read = readWhole(f.fd, st, t.path, copy);
    if (!read.ok()) return read;
    bodyFd = copy.fd;
  }
  Headers headers = {{"Content-Type", "application/octet-stream"}};
  if (offset > 0) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(t.size - 1) + "/" +
                                              std::to_string(t.size));
  }
  // No Authorization: the link carries its own permission.
  auto req = newRequest("PUT", url, std::nullopt, headers);
  if (!req) return Status(ErrorCode::invalid, std::string(kNotAWebLink));
  // The transfer client: no limit on the whole, nor on a slow write; the
  // stall watcher cuts off a step that makes no progress.
  req->timeout = 0;
  req->writeTimeout = 0;
  req->bodyFile = FileBody{bodyFd, offset, t.size - offset, [&t](std::size_t n) { t.moved(n); }};
  std::string reply;
  req->onBody = [&reply](std::string_view piece) {
    if (reply.size() < kReplyKept) reply.append(piece.substr(0, kReplyKept - reply.size()));
    return true;
  };
  t.done.store(offset);
  auto step = std::make_shared<Cancel>();
  req->cancel = step;
  HttpResponse r;
  bool stalled = false;
  {
    StopLink link(stop, step);
    StallWatch watch(t, list.timings, step);
    r = net().send(*req);
    stalled = watch.fired();
  }
  if (!r.ok()) {
    if (stalled && !isStopped(stop)) return Status(ErrorCode::timeout, std::string(kUploadStalled));
    return r.error;
  }
  if (r.status == 200 || r.status == 201) {
    // The storage holds what was read; a file written to meanwhile has more
    // (or other) bytes than that, so the share would not be the file.
    if (changedSince(f.fd, st)) return fileChanged();
    t.done.store(t.size);
    return Status();
  }
  return Status::refused(r.status, serverSays(r.status, reply));
}

namespace {

// The bytes of an announced file: one PUT, or for a large file as many as
// its breaks call for, each resumed from what the storage holds.
Status sendAnnounced(TransferList& list, const TransferPtr& t, const std::string& fileId, std::string url,
                     const std::shared_ptr<Cancel>& stop) {
  // A small file goes whole; when that breaks, sharing it again is cheap.
  if (t->size <= kLargeFile) return putFile(list, *t, url, 0, stop);

  std::int64_t offset = 0;
  for (int attempt = 1;; ++attempt) {
    Status sent = putFile(list, *t, url, offset, stop);
    if (sent.ok() || isStopped(stop) || linkError(sent)) return sent;
    if (sent.code() == ErrorCode::http && !resumable(sent.httpStatus())) return sent;
    if (attempt > 3 || fileId.empty()) return sent;
    logf("upload %s broke off (%s); resuming", t->name.c_str(), sent.message().c_str());
    if (!pause(attempt * list.timings.retryUnit, stop)) return stopped();
    Result<Json> resumed = filesCall(Json{{"action", "resume"}, {"file", fileId}});
    if (!resumed.ok()) return resumed.status();
    url = stringOrEmpty(member(*resumed, "upload_url"));
    // What the storage holds decides where to go on. All of it: the upload
    // arrived (its last answer was lost). Outside the file: no PUT from
    // there could be right.
    std::int64_t received = byteCount(member(*resumed, "received")).value_or(0);
    if (received == t->size) {
      t->done.store(t->size);
      return Status();
    }
    if (received < 0 || received > t->size) {
      return Status(ErrorCode::parse, "Kelvra David said it holds " + std::to_string(received) + " bytes of a " +
                                          std::to_string(t->size) + "-byte file");
    }
    offset = received;
  }
}

}  // namespace

Status shareFile(TransferList& list, const TransferPtr& t, const std::string& note,
                 const std::shared_ptr<Cancel>& stop) {
  Json call = {{"action", "upload"}, {"team", t->team}, {"name", t->name}, {"size", t->size}};
  if (!note.empty()) call["note"] = clip(note, 300);
  if (t->size > kLargeFile) {
    list.set(t, "checking");
    Result<std::string> digest = hashFile(*t, stop);
    if (!digest.ok()) return digest.status();
    call["sha256"] = *digest;
  }
  list.set(t, "sending");
  Result<Json> announced = filesCall(call);
  if (!announced.ok()) return announced.status();
  const Json& file = member(*announced, "file");
  std::string fileId;
  if (file.is_object()) {
    fileId = stringOrEmpty(member(file, "id"));
    if (!fileId.empty()) list.update([&] { t->file = fileId; });
  }
  std::string url = stringOrEmpty(member(*announced, "upload_url"));
  if (url.empty()) return Status(ErrorCode::invalid, std::string(kNoUploadLink));
  Status sent = sendAnnounced(list, t, fileId, url, stop);
  if (isFileChanged(sent) && !fileId.empty()) return takeBack(list, t, fileId);
  return sent;
}

void sendFile(Hub& h, const TransferPtr& t, const std::string& note, const std::shared_ptr<Cancel>& stop) {
  TransferList::Slot slot(h.transfers);
  Status s = isStopped(stop) ? stopped() : shareFile(h.transfers, t, note, stop);
  if (s.ok()) {
    record("files", "You shared " + t->name);
    h.transfers.set(t, "done");
  } else {
    if (!isStopped(stop)) record("files", "Could not share " + t->name + ": " + clip(s.message(), 140));
    h.transfers.set(t, "failed", s.message());
  }
  h.bump();
}

void uploadRoute(Hub& h, const ServerRequest& req, ServerResponse& res) {
  Body body = readBody(req);
  const Json& paths = member(body.value, "paths");
  std::string team = stringOrEmpty(member(body.value, "team"));
  // Paths are texts: a list holding anything else is no list of files, and
  // no entry of it is refused on its own.
  bool allTexts =
      paths.is_array() && std::all_of(paths.begin(), paths.end(), [](const Json& p) { return p.is_string(); });
  if (body.bad || !body.value.is_object() || trimSpace(team).empty() || !allTexts || paths.empty()) {
    writeOut(res, 400, Json{{"error", "invalid"}, {"message", "Give a team and files."}});
    return;
  }
  if (paths.size() > kMaxSharedPaths) {
    writeOut(res, 400, Json{{"error", "too_many"}, {"message", "Share up to 25 files at once."}});
    return;
  }
  Result<std::string> token = accessToken(false);
  if (!token.ok() || token->empty()) {
    writeOut(res, 401, Json{{"error", "not_signed_in"}, {"message", std::string(kNotSignedInText)}});
    return;
  }
  std::string note(trimSpace(stringOrEmpty(member(body.value, "note"))));
  Json ids = Json::array();
  Json refused = Json::array();
  for (const Json& given : paths) {
    UploadCheck check = checkUpload(given.get<std::string>());
    if (!check.reason.empty()) {
      refused.push_back(Json{{"path", given}, {"reason", check.reason}});
      continue;
    }
    auto t = std::make_shared<Transfer>();
    t->id = newTransferId();
    t->kind = "upload";
    t->team = team;
    t->name = baseName(check.path);
    t->path = check.path;
    t->size = check.size;
    t->state = "waiting";
    h.transfers.add(t);
    ids.push_back(t->id);
    h.errand([&h, t, note](const std::shared_ptr<Cancel>& stop) { sendFile(h, t, note, stop); });
  }
  writeOut(res, 202, Json{{"transfers", ids}, {"refused", refused}});
}

}  // namespace crew
