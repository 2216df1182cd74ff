#include "downloads.h"

#include "client.h"
#include "forwarding.h"
#include "hub.h"
#include "hub_reply.h"
#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace crew {

namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kRefusalLimit = 1048576;
// The part file is flushed before it gets its name; asking the kernel to
// start writing every few MiB as they arrive keeps that last flush short
// instead of writing the whole file only at the end.
constexpr std::int64_t kWriteBehind = 8 << 20;

Status localError(const std::string& what, const std::string& path, int err) {
  return Status(ErrorCode::io, what + " " + path + ": " + errnoText(err));
}

// A value of user-dirs.dirs: "$HOME/…" or an absolute path, in double quotes
// with shell escapes; nothing for any other form.
std::optional<std::string> userDirValue(std::string_view v, const std::string& home) {
  std::string text;
  if (!v.empty() && v.front() == '"') {
    bool closed = false;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        text += v[++i];
      } else if (v[i] == '"') {
        closed = true;
        break;
      } else {
        text += v[i];
      }
    }
    if (!closed) return std::nullopt;
  } else {
    text = std::string(v);
  }
  if (text == "$HOME" || text.starts_with("$HOME/")) {
    if (home.empty()) return std::nullopt;
    return cleanPath(home + "/" + text.substr(5));
  }
  if (text.starts_with("/")) return cleanPath(text);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR of the desktop's user-dirs.dirs; the last setting counts,
// as when a shell reads the file.
std::string xdgDownloadDir(const std::string& home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') {
    config = c;
  } else if (!home.empty()) {
    config = home + "/.config";
  } else {
    return {};
  }
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line, found;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!l.starts_with(key)) continue;
    if (auto v = userDirValue(trimSpace(l.substr(key.size())), home)) found = *v;
  }
  return found;
}

// mkdir -p with mode 0755 for the folders it makes.
Status makeFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return localError("mkdir", folder, ENOTDIR);
  }
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return localError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// "bytes first-last/total" of a 206; total -1 when the server gave "*".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t total = -1;
};
std::optional<ContentRange> contentRange(std::string_view v) {
  v = trimSpace(v);
  if (v.size() < 6 || !equalsIgnoringCase(v.substr(0, 6), "bytes ")) return std::nullopt;
  v = trimSpace(v.substr(6));
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto digits = [](std::string_view d) -> std::optional<std::int64_t> {
    if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return parseInt(d);
  };
  auto first = digits(v.substr(0, dash));
  auto last = digits(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r;
  r.first = *first;
  std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    auto t = digits(total);
    if (!t || *t <= *last) return std::nullopt;
    r.total = *t;
  }
  return r;
}

// The length of the well-formed UTF-8 sequence the text starts with (2 to
// 4 bytes, no overlong forms or surrogates); 0 when it starts with none.
std::size_t utf8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if ((lead == 0xF0 && b(1) < 0x90) || (lead == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The code point of one well-formed UTF-8 sequence of 2 to 4 bytes.
char32_t decodeUtf8(std::string_view seq) {
  auto lead = static_cast<unsigned char>(seq[0]);
  char32_t cp = seq.size() == 2 ? lead & 0x1F : seq.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < seq.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  return cp;
}

// Characters that a name shows nothing of, or shows other than it is: the
// C1 controls, the line and paragraph separators, and the format controls,
// among them the bidirectional ones that make "\u202Etxt.exe" read as
// "exe.txt".
bool invisibleControl(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : kRanges) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

// Waits the seconds unless stop comes first; false when it came.
bool pause(double seconds, const std::shared_ptr<Cancel>& stop) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  auto gate = std::make_shared<Gate>();
  if (stop) {
    stop->onCancel([gate] {
      std::lock_guard<std::mutex> g(gate->mu);
      gate->stopped = true;
      gate->cv.notify_all();
    });
  }
  bool stopped;
  {
    std::unique_lock<std::mutex> l(gate->mu);
    gate->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return gate->stopped; });
    stopped = gate->stopped;
  }
  if (stop) stop->clear();
  return !stopped;
}

// The part files of the downloads under way: a hub that ends takes them
// with it, since nothing resumes them later.
struct PartFiles {
  std::mutex mu;
  std::set<std::string> paths;
  bool ended = false;
};
PartFiles& partFiles() {
  // Never destroyed: the process ends without running destructors.
  static auto* files = new PartFiles;
  return *files;
}

// Whether the path names the open file.
bool sameFile(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The part file of a download while it runs: created new, closed and
// removed unless it became the saved file.
class PartFile {
 public:
  // Exclusive: a second download that chose the same name does not write
  // into the first one's bytes.
  Status create(const std::string& path) {
    PartFiles& all = partFiles();
    std::lock_guard<std::mutex> g(all.mu);
    if (all.ended) return Status(ErrorCode::cancelled, "The hub is ending");
    for (int tries = 0; tries < 3; ++tries) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0) return localError("open", path, errno);
      // Locked for as long as it is written: a part file nobody holds is one
      // that a killed hub left, and the next hub's start removes it. A hub
      // starting just now may have taken the new file for such a one; once
      // it let go, the name shows whether the file is still there.
      lockFile(fd_, true);
      if (sameFile(fd_, path)) {
        path_ = path;
        all.paths.insert(path_);
        return {};
      }
      ::close(fd_);
      fd_ = -1;
    }
    return localError("open", path, ENOENT);
  }
  PartFile() = default;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    PartFiles& all = partFiles();
    std::lock_guard<std::mutex> g(all.mu);
    all.paths.erase(path_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushed to disk and closed.
  Status finish() {
    int err = ::fsync(fd_) == 0 ? 0 : errno;
    int cerr = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    if (err || cerr) return localError("write", path_, err ? err : cerr);
    return {};
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Renames the part file to the target without replacing what another
// program may have saved there meanwhile; on a clash the next free name.
Result<std::string> settle(const std::string& part, const std::string& folder, const std::string& name,
                           std::string target) {
  for (int tries = 0; tries < 100; ++tries) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // A file system without the flag: a hard link, which never replaces.
      if (::link(part.c_str(), target.c_str()) == 0) {
        ::unlink(part.c_str());
        return target;
      }
      err = errno;
    }
    if (err != EEXIST) return localError("rename", part, err);
    auto next = freePath(folder, name);
    if (!next.ok()) return next.status();
    target = *next;
  }
  return localError("rename", part, EEXIST);
}

}  // namespace

void abandonDownloads() {
  PartFiles& all = partFiles();
  std::lock_guard<std::mutex> g(all.mu);
  all.ended = true;
  for (const auto& p : all.paths) ::unlink(p.c_str());
}

void removeStaleParts() {
  std::string folder = downloadsFolder();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> parts;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > kPartSuffix.size() && n.ends_with(kPartSuffix)) parts.push_back(folder + "/" + n);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const auto& p : parts) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Only a regular file that no download holds, and still the one under
    // that name while held here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockFile(fd, false) == 0 && sameFile(fd, p) &&
        ::unlink(p.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  if (removed > 0) logf("removed %zu part files of downloads that ended with their hub", removed);
}

std::string downloadsFolder() {
  if (const char* d = std::getenv("KELVRA_DAVID_DOWNLOADS"); d && *d) return d;
  std::string home = homeDir();
  if (std::string xdg = xdgDownloadDir(home); !xdg.empty()) return xdg;
  if (!home.empty()) return home + "/Downloads";
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

std::string safeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x80) {
      ++i;
      if (u < 32 || u == 127) continue;
      out += u == '/' || u == '\\' ? '_' : static_cast<char>(u);
      continue;
    }
    std::size_t n = utf8Length(name.substr(i));
    if (n == 0) {
      // Not UTF-8: the byte stays, as the file system takes it.
      out += name[i++];
      continue;
    }
    if (!invisibleControl(decodeUtf8(name.substr(i, n)))) out.append(name.substr(i, n));
    i += n;
  }
  std::string_view s = trimSpace(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty()) return "file";
  std::size_t end = s.size();
  if (end > kMaxNameBytes) {
    // Back to the first byte of a character, so none is cut in half.
    end = kMaxNameBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(s.substr(0, end));
}

Result<std::string> freePath(const std::string& folder, const std::string& name) {
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  // Whether the entry exists; a dangling link does. An answer other than
  // "no such entry" leaves it unknown, and the search ends with it.
  auto taken = [](const std::string& p) -> Result<bool> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return localError("lstat", p, errno);
  };
  for (long n = 1;; ++n) {
    std::string candidate = folder + "/" + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    auto entry = taken(candidate);
    if (!entry.ok()) return entry.status();
    if (*entry) continue;
    auto partEntry = taken(candidate + std::string(kPartSuffix));
    if (!partEntry.ok()) return partEntry.status();
    if (!*partEntry) return candidate;
  }
}

Status fetchOnce(TransferList& list, const TransferPtr& t, const std::string& url, int fd, std::int64_t offset,
                 const std::shared_ptr<Cancel>& stop) {
  auto step = std::make_shared<Cancel>();
  if (stop) stop->onCancel([step] { step->cancel(); });
  struct Unhook {
    const std::shared_ptr<Cancel>& stop;
    ~Unhook() {
      if (stop) stop->clear();
    }
  } unhook{stop};
  StallWatch watch(*t, list.timings, step);

  Headers extra;
  if (offset > 0) extra.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  auto req = newRequest("GET", url, std::nullopt, extra);
  if (!req) return Status(ErrorCode::invalid, "unsupported URL: " + url);
  req->timeout = 0;
  // The stall watcher ends a silent reply; this only backs it up.
  req->readTimeout = list.timings.stallLimit + 2 * list.timings.stallCheck;
  req->cancel = step;
  req->reuse = false;

  enum class Into { file, refusal, wrongStart };
  Into into = Into::file;
  std::int64_t written = offset, queued = offset;
  int status = 0;
  std::string refusal;
  Status local;
  req->onHead = [&](int st, const Headers& headers) {
    status = st;
    if (offset > 0 && st == 206) {
      // Only a range that starts where the part file ends may be appended;
      // its declared length is only the rest, the whole is after the "/".
      auto range = contentRange(headerValue(headers, "Content-Range"));
      if (!range || range->first != offset) {
        into = Into::wrongStart;
        return;
      }
      if (t->size == 0 && range->total > 0) list.update([&] { t->size = range->total; });
      return;
    }
    if (st != 200) {
      into = Into::refusal;
      return;
    }
    if (offset > 0) {
      // The whole file again: it starts over.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        local = Status(ErrorCode::io, "truncate: " + errnoText(errno));
        into = Into::wrongStart;
        return;
      }
      t->done.store(0);
      written = queued = 0;
    }
    if (t->size == 0) {
      if (auto declared = parseInt(trimSpace(headerValue(headers, "Content-Length"))); declared && *declared > 0) {
        list.update([&] { t->size = *declared; });
      }
    }
  };
  req->onBody = [&](std::string_view piece) {
    switch (into) {
      case Into::refusal:
        refusal.append(piece.substr(0, kRefusalLimit - refusal.size()));
        return refusal.size() < kRefusalLimit;
      case Into::wrongStart:
        return false;
      case Into::file:
        break;
    }
    std::string_view rest = piece;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        local = Status(ErrorCode::io, "write: " + errnoText(n < 0 ? errno : EIO));
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    t->moved(piece.size());
    written += static_cast<std::int64_t>(piece.size());
    if (written - queued >= kWriteBehind) {
      // Only a hint: a failed write surfaces at the final flush.
      ::sync_file_range(fd, queued, written - queued, SYNC_FILE_RANGE_WRITE);
      queued = written;
    }
    return true;
  };

  HttpResponse r = net().send(*req);
  if (!local.ok()) return local;
  if (into == Into::wrongStart) {
    return Status(ErrorCode::parse, "The storage resumed the download at the wrong place");
  }
  if (into == Into::refusal && status != 0) return Status::refused(status, serverSays(status, refusal));
  if (!r.ok()) return watch.fired() ? Status(ErrorCode::timeout, "The download stalled") : r.error;
  return {};
}

Result<std::string> fetchFile(TransferList& list, const TransferPtr& t, const std::string& url,
                              const std::shared_ptr<Cancel>& stop) {
  // A link that cannot be fetched touches no local file.
  if (url.empty()) return Status(ErrorCode::invalid, "Kelvra David gave no download link");
  if (!parseUrl(url)) return Status(ErrorCode::invalid, "Kelvra David gave a download link that is not http(s)");

  std::string folder = downloadsFolder();
  if (Status s = makeFolder(folder); !s.ok()) return s;
  auto target = freePath(folder, t->name);
  if (!target.ok()) return target.status();
  std::string partPath = *target + std::string(kPartSuffix);
  PartFile part;
  if (Status s = part.create(partPath); !s.ok()) return s;
  int fd = part.fd();

  int attempts = url.find("/large/") != std::string::npos ? 4 : 1;
  Status last;
  for (int n = 1; n <= attempts; ++n) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return localError("stat", partPath, errno);
    auto offset = static_cast<std::int64_t>(st.st_size);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return localError("seek", partPath, errno);
    t->done.store(offset);
    last = fetchOnce(list, t, url, fd, offset, stop);
    if (last.ok()) {
      std::int64_t size;
      list.update([&] { size = t->size; });
      if (size < 1 || t->done.load() == size) break;
      last = Status(ErrorCode::io, "The download ended early");
    } else if (last.code() == ErrorCode::http && !resumable(last.httpStatus())) {
      break;
    }
    if (stop && stop->cancelled()) break;
    if (n < attempts && !pause(n * list.timings.retryUnit, stop)) break;
  }
  if (!last.ok()) return last;
  if (Status s = part.finish(); !s.ok()) return s;
  auto saved = settle(partPath, folder, t->name, *target);
  if (saved.ok()) part.keep();
  return saved;
}

void saveFile(Hub& h, const TransferPtr& t, const std::string& url, const std::shared_ptr<Cancel>& stop) {
  TransferList::Slot slot(h.transfers);
  h.transfers.set(t, "receiving");
  auto saved = fetchFile(h.transfers, t, url, stop);
  if (!saved.ok()) {
    const std::string& why = saved.status().message();
    record("files", "Could not save " + t->name + ": " + clip(why, 140));
    h.transfers.set(t, "failed", why);
  } else {
    h.transfers.update([&] { t->path = *saved; });
    // Under the name it got, which differs from the transfer's when that
    // one was taken.
    record("files", "Saved " + saved->substr(saved->rfind('/') + 1) + " to Downloads");
    h.transfers.set(t, "done");
  }
  h.bump();
}

void download(Hub& h, const ServerRequest& req, ServerResponse& res) {
  Body body = readBody(req);
  std::string team, file, name;
  bool readable = !body.bad && (body.value.is_null() || body.value.is_object());
  if (readable && body.value.is_object()) {
    for (auto [key, into] : {std::pair{"team", &team}, std::pair{"file", &file}, std::pair{"name", &name}}) {
      const Json& v = member(body.value, key);
      if (v.is_string()) {
        *into = v.get<std::string>();
      } else if (!v.is_null()) {
        readable = false;
      }
    }
  }
  if (!readable || trimSpace(file).empty()) {
    writeOut(res, 400, Json{{"error", "invalid"}, {"message", "Say which file."}});
    return;
  }
  auto reply = filesCall(Json{{"action", "download"}, {"file", file}});
  if (!reply.ok()) {
    const Status& s = reply.status();
    if (s.code() == ErrorCode::signedOut) {
      writeOut(res, 401, Json{{"error", "not_signed_in"}, {"message", s.message()}});
    } else if (s.code() == ErrorCode::http) {
      writeOut(res, s.httpStatus(), Json{{"error", "refused"}, {"message", s.message()}});
    } else {
      writeOut(res, 502, Json{{"error", "offline"}, {"message", s.message()}});
    }
    return;
  }
  const Json& info = member(*reply, "file");
  const Json& given = member(info, "name");
  if (given.is_string() && !given.get<std::string>().empty()) name = given.get<std::string>();
  std::string url = stringOrEmpty(member(*reply, "url"));

  auto t = std::make_shared<Transfer>();
  t->id = newTransferId();
  t->kind = "download";
  t->team = team;
  t->name = safeName(name);
  t->size = std::max<std::int64_t>(0, byteCount(member(info, "bytes")).value_or(0));
  t->state = "waiting";
  t->file = file;
  h.transfers.add(t);
  h.errand([&h, t, url](const std::shared_ptr<Cancel>& stop) { saveFile(h, t, url, stop); });
  writeOut(res, 202, Json{{"transfer", t->id}});
}

}  // namespace crew
