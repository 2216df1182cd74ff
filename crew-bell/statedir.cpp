/*
 * Processes meet here only through files below one folder, which stateDirectory picks anew for
 * each path. Changes to shared JSON run under a flock, while plain reads take no lock: files are
 * replaced by rename, so a reader finds the old or the new contents whole. Claims need no lock
 * either, since mkdir succeeds for just one caller. Failures mostly come back as return values,
 * some of them logged as well.
 */
#include "statedir.h"

#include "digest.h"
#include "net.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace crew {

namespace {

std::atomic<const StateDirectory*> placed{nullptr};

}  // namespace

const StateDirectory& stateDirectory() {
  if (const StateDirectory* d = placed.load(std::memory_order_acquire)) return *d;
  // Made again only when the settings were read again and name another
  // folder.
  static std::mutex mu;
  static std::unique_ptr<StateDirectory> fromSettings;
  const std::string& home = settings().home;
  std::lock_guard<std::mutex> g(mu);
  if (!fromSettings || fromSettings->root() != home) fromSettings = std::make_unique<StateDirectory>(home);
  return *fromSettings;
}

// dir_ is declared before previous_, so it is complete when its address is published. Nested
// objects must end in reverse order, as each puts back the pointer it found.
UseStateDirectory::UseStateDirectory(std::string root)
    : dir_(std::move(root)), previous_(placed.exchange(&dir_, std::memory_order_acq_rel)) {}

UseStateDirectory::~UseStateDirectory() { placed.store(previous_, std::memory_order_release); }

void prepare() {
  // Every hook command runs this, so the usual case (all there already)
  // costs a few system calls only.
  const std::string& home = stateDirectory().root();
  makePrivateDir(home);
  struct stat st;
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 01700 both lead to a chmod.
  if (::stat(home.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) ::chmod(home.c_str(), 0700);
  for (const char* sub : {"sessions", "claims", "mail", "waiters", "active"}) {
    // Private whatever the umask: the folders name the user's chats.
    ::mkdir(path(sub).c_str(), 0700);
  }
}

void makePrivateDir(const std::string& dir) {
  // Only ENOENT means that a parent is missing; an existing folder ends here after one call.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno != ENOENT) return;
  // Every missing parent, then the folder itself; what is made here is the
  // user's alone.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the root.
    // Parents that exist just fail with EEXIST.
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
}

void removeStaleTemps(double olderThan) {
  double t = now();
  for (const char* sub : {"", "active", "brief-sessions", "chat-cache"}) {
    std::string dir = *sub ? path(sub) : stateDirectory().root();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    // Names are collected first, so that the folder does not change while it is being read.
    std::vector<std::string> old;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(".ombrel-", 0) != 0) continue;
      struct stat st;
      if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      // The age limit spares a file that a running writer is still filling.
      if (t - mtime > olderThan) old.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : old) ::unlink((dir + "/" + n).c_str());
  }
}

void logf(const char* format, ...) {
  char stack[1024];
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf uses up ap, and a long message needs a second pass over the arguments.
  va_copy(ap2, ap);
  int n = std::vsnprintf(stack, sizeof stack, format, ap);
  va_end(ap);
  std::string msg;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof stack) {
    msg.assign(stack, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    // The extra byte takes the terminating NUL and is cut off again below. 1023 characters still
    // fit the stack buffer; 1024 come here.
    msg.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(msg.data(), msg.size(), format, ap2);
    msg.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);

  std::string file = path("listener.log");
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && st.st_size > 512000) {
    ::rename(file.c_str(), path("listener.log.1").c_str());
  }
  int fd = openFile(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  std::time_t t = std::time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " [" + std::to_string(::getpid()) + "] " + msg + "\n";
  writeAll(fd, line);
  closeFile(fd);
}

int lockFile(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 0;
    // A signal can interrupt the wait, which is then taken up again. Without waiting, a lock held
    // elsewhere returns its errno at once.
    if (errno != EINTR) return errno;
  }
}

// The action must not call this again with the same name: the second open file would wait for the
// first one's lock forever.
bool locked(std::string_view name, const std::function<void()>& action) {
  std::string n(name);
  int fd = openFile(path(n + ".lock"), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    action();
    return true;
  }
  if (int err = lockFile(fd, true); err != 0) {
    logf("could not lock %s: %s", n.c_str(), errnoText(err).c_str());
    closeFile(fd);
    return false;
  }
  // Closing the descriptor gives up the lock, and the destructor does so even when the action
  // throws.
  struct Closer {
    int fd;
    ~Closer() { closeFile(fd); }
  } closer{fd};
  action();
  return true;
}

std::optional<Json> readJSON(std::string_view name) {
  auto bytes = readFile(path(name));
  if (!bytes) return std::nullopt;
  return parseObject(*bytes);
}

bool writeJSON(std::string_view name, const Json& value) {
  Status err = writeJSONFile(path(name), value);
  if (err.failed()) {
    logf("could not write %.*s: %s", static_cast<int>(name.size()), name.data(), err.message().c_str());
    return false;
  }
  return true;
}

namespace {

template <class J>
Status writeEncoded(const std::string& file, const J& value) {
  // Encoding comes before any file is touched, so a value that cannot be encoded leaves the old
  // file as it was.
  auto text = encodeJSON(value);
  if (!text) return Status(ErrorCode::invalid, "json: unsupported value");
  return replaceFileContents(file, *text);
}

}  // namespace

Status writeJSONFile(const std::string& file, const Json& value) { return writeEncoded(file, value); }

Status writeJSONFile(const std::string& file, const OrderedJson& value) { return writeEncoded(file, value); }

Status replaceFileContents(const std::string& file, std::string_view bytes, unsigned mode) {
  auto slash = file.rfind('/');
  // "x" gives "." and "/x" gives an empty text, turned into "/" below. The temporary file must
  // share the folder because rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
  if (dir.empty()) dir = "/";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::uint32_t r = 0;
    // Without random bytes, the attempt number still makes each try's name differ from the last.
    if (::getrandom(&r, sizeof r, 0) != sizeof r)
      r = static_cast<std::uint32_t>(::getpid()) * 2654435761u + static_cast<std::uint32_t>(attempt);
    tmp = dir + "/.ombrel-" + std::to_string(r);
    fd = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    // O_EXCL refuses a name already in use, and only that is worth another try.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Status(ErrorCode::io, "open " + tmp + ": " + errnoText(errno));
  ::fchmod(fd, mode);
  int werr = writeAll(fd, bytes);
  // Some file systems report a failed write only at close, so its result counts too.
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (werr || cerr) {
    ::unlink(tmp.c_str());
    return Status(ErrorCode::io, "write " + tmp + ": " + errnoText(werr ? werr : cerr));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Status(ErrorCode::io, "rename " + tmp + " " + file + ": " + errnoText(err));
  }
  return {};
}

std::optional<Json> updateState(const std::function<void(Json&)>& change) {
  std::optional<Json> result;
  locked("state", [&] {
    Json state = readJSON("state.json").value_or(Json::object());
    change(state);
    // Set only after a successful write; if the lock fails, the action never runs and the result
    // stays empty.
    if (writeJSON("state.json", state)) result = std::move(state);
  });
  return result;
}

std::string claimName(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '/' || c == ':') c = '_';
  }
  // Ids that cannot be a folder name (or that look like one made here) get a
  // hashed name, so that each of them is still claimed exactly once.
  if (k == "." || k == ".." || k.size() > 200 || k.find('\0') != std::string::npos || k.rfind(kHashedClaim, 0) == 0) {
    // The original key is hashed, not k, so long keys that differ only in a replaced character
    // stay apart.
    std::string digest = sha256(key);
    // An empty name makes claimFolder refuse, so without a digest the key is not claimed.
    if (digest.empty()) return {};
    k = kHashedClaim + hexLower(digest);
  }
  return k;
}

bool claim(std::string_view key) {
  if (key.empty()) return false;
  return claimFolder(claimName(key));
}

bool claimFolder(const std::string& name) {
  if (name.empty()) return false;
  // Checking and making are one step, so two processes cannot both win. Any other error also
  // counts as not claimed.
  return ::mkdir(path("claims", name).c_str(), 0700) == 0;
}

void releaseClaim(const std::string& name) {
  if (!name.empty()) ::rmdir(path("claims", name).c_str());
}

}  // namespace crew
