/*
 * Stores shared files and serves their bytes over an HTTP or HTTPS listener of its own. An upload
 * call makes a record and an empty blob on disk and answers with a link; PUTs to that link fill
 * the blob, and once it is complete a download call gives the link for GETs. One thread accepts
 * connections and starts a worker thread for each. Records, scripted faults and held answers are
 * shared under one mutex, which is not held during network traffic. Links need the address that
 * start() finds, and stop() joins the threads before it closes what they use.
 */
#include "storage.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "codec.h"
#include "test_ca.h"
#include "wire.h"

namespace teamserver {
namespace {

// Files above this size are large: they must announce their SHA-256 and
// their links carry "/large/", which is what tells a client it may resume.
constexpr long long kLargeAbove = 26214400;
// 5 GiB, or 5 * 1024 * 1024 * 1024. An upload is held against this before policy.fileLimit, so a
// policy limit above it has no effect.
constexpr long long kMaxFile = 5368709120;
constexpr std::size_t kMaxNoteCharacters = 300;
// The most that one read of a socket or a blob asks for. A PUT publishes its progress after each
// read, so a larger piece makes `held` move in coarser steps.
constexpr std::size_t kPiece = 256 * 1024;
// How long serve() lets readHead() wait for a request on an open connection.
constexpr std::chrono::milliseconds kKeepAlive{5000};
// Given to each single read or write, not to a transfer as a whole: a long upload may take far
// longer than these two minutes.
constexpr std::chrono::milliseconds kIoTime{120000};
// Ten minutes, for a stall fault that names no stall_ms.
constexpr long long kDefaultStallMs = 600000;

// A SHA-256 that can be copied half-way. Copying is what lets hex() give a digest without ending
// the hash, and lets a PUT carry on from the state that an earlier PUT left. Each object owns its
// own context, so a copy and its source go on independently.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  }
  Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Copies the state into this object's own context. Copying the pointer instead would have two
  // destructors free the same context.
  Sha256& operator=(const Sha256& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::runtime_error("SHA-256 failed");
    return *this;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }

  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // The digest of what went in so far, in lower-case hex; more may follow.
  std::string hex() const {
    // Finishing a digest ends its context, so that is done to a copy and this object can take more
    // data.
    Sha256 copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy.ctx_, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, the high half first: 0xA7 gives kHex[10] and kHex[7], "a7".
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Adds the first n bytes of a file on disk to `sha`; false on a read error.
bool hashFile(const std::string& path, long long n, Sha256& sha) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(kPiece);
  long long at = 0;
  while (at < n) {
    // Stops at n even when the file goes on, as when view() hashes the count it noted while a PUT
    // keeps writing.
    ssize_t got = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<long long>(kPiece, n - at)), at);
    if (got <= 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(got));
    at += got;
  }
  ::close(fd);
  // A file shorter than n or a failed read leaves the loop early and gives false. For n = 0
  // nothing is read and the answer is true.
  return at == n;
}

// Takes decimal digits and nothing else. from_chars() skips no blanks and knows no plus sign,
// reports an overflow as an error, and tells where it stopped, so trailing text is noticed. "12"
// gives 12, while "", " 12", "12x" and "-3" give nothing.
std::optional<long long> wholeNumber(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.front() == '-') return std::nullopt;
  return v;
}

// Capital digits are refused because put() compares the announced digest as text with
// Sha256::hex(), which writes lower case.
bool isSha256Hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Counts the characters of UTF-8 text by skipping continuation bytes, which have the form
// 10xxxxxx. The bytes C3 A9 are one character: C3 & C0 is C0 and counts, A9 & C0 is 80 and does
// not.
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The record of one shared file, whose bytes lie at `blob`. id, team, size, sig and blob are set
// before the record is listed and stay as they are, so they may be read without a lock. The upload
// state and the keeping members change later, under Impl::mu.
struct StoredFile {
  std::string id, team, name, by, sig, blob;
  std::optional<std::string> note, announced;
  long long size = 0;
  double created = 0;
  // Keeping rules: "first_download" hands the file to the first person but
  // its sharer who downloads it; `until` ends its listing; `to` names whom
  // it is meant for (it is listed to all the same).
  std::optional<std::string> keep;
  std::optional<std::vector<std::string>> to;
  std::optional<double> until;
  // Set at most once, when call() gives a download link to someone other than the sharer.
  std::optional<std::string> takenBy;
  // How many bytes from the start of the blob count as received. A PUT may start at or below this,
  // but not beyond it.
  long long held = 0;
  // Once true it stays true and put() takes no more bytes, which is why get() can read the blob
  // without holding the lock.
  bool complete = false;
  bool busy = false;  // a PUT is writing it, on this socket:
  // Valid only while `busy` is true; a newer PUT shuts this socket down to end the older one.
  int writerFd = -1;
  std::optional<std::string> digest;  // of the complete file
  // The hash of the bytes held, carried on from one PUT to the next that
  // appends, so that completing a resumed upload does not read the whole
  // file again.
  std::shared_ptr<Sha256> running;
  // How many bytes `running` covers. Only a PUT that starts at exactly this offset may carry the
  // hash on.
  long long runningAt = -1;

  bool large() const { return size > kLargeAbove; }
  // The moment itself counts as past: with `until` 100, the file is gone at 100.
  bool expired(double now) const { return until && *until <= now; }
  // Gone for `user`: past its time, or taken by another's first download.
  bool goneFor(const std::string& user, double now) const {
    // If B takes a first_download file shared by A, B may ask for it again, while A and C both
    // find it gone.
    return expired(now) || (takenBy && *takenBy != user);
  }
};

// A disturbance scripted by a test for coming exchanges. parseFault() checks which members go
// together, so put() and get() rely on that and do not check again. takeFault() hands out copies
// and counts `times` down in the stored one.
struct Fault {
  std::string on;  // "PUT", "GET" or "resume"
  long long times = 1;
  json given;  // as the test gave it, for the view
  // Answers with this status and leaves the stored file untouched.
  std::optional<int> status;
  std::optional<json> body;
  bool readBody = false;
  // Counted in body bytes of this one transfer, not from the start of the file. Zero stops before
  // the first byte.
  std::optional<long long> cutAfter, stallAfter;
  long long stallMs = kDefaultStallMs;
  std::optional<long long> pieceMs;  // a slow PUT: the wait after each piece read
  bool hold = false;                 // a PUT's answer waits until the test lets it go
  bool ignoreRange = false;
  std::string noLength;  // "", "chunked" or "close"
  // Where the answer starts, whatever range the client asked for or if it asked for none.
  std::optional<long long> rangeStart;
  // What a resume call reports in place of the bytes really held.
  json received;
};

// Why a fault cannot be taken; thrown while checking one.
struct BadFault {
  std::string why;
};

// Checks one fault and fills in its defaults. Trouble is thrown as BadFault, which configure()
// turns into a 400 before it has changed anything.
Fault parseFault(const json& f) {
  if (!f.is_object()) throw BadFault{"each fault must be a JSON object"};
  Fault out;
  out.given = f;
  auto on = f.find("on");
  if (on == f.end() || !on->is_string() || (*on != "PUT" && *on != "GET" && *on != "resume")) {
    throw BadFault{"on must be PUT, GET or resume"};
  }
  out.on = on->get<std::string>();
  // Missing and null both read as not given, so the caller can supply a default. A wrong type or a
  // value below `min` throws and names the key.
  auto count = [&](const char* key, long long min) -> std::optional<long long> {
    auto it = f.find(key);
    if (it == f.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer() || it->get<long long>() < min) {
      throw BadFault{std::string(key) + " must be a whole number of at least " + std::to_string(min)};
    }
    return it->get<long long>();
  };
  auto flag = [&](const char* key) {
    auto it = f.find(key);
    if (it == f.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw BadFault{std::string(key) + " must be true or false"};
    return it->get<bool>();
  };
  static const std::vector<std::string> kPut{"on",        "times",     "status",      "body",    "read_body",
                                             "cut_after", "stall_after", "stall_ms", "piece_ms",
                                             "hold"};
  static const std::vector<std::string> kGet{"on",          "times",    "status",       "body",      "cut_after",
                                             "stall_after", "stall_ms", "ignore_range", "no_length", "range_start"};
  static const std::vector<std::string> kResume{"on", "times", "received"};
  const auto& allowed = out.on == "PUT" ? kPut : out.on == "GET" ? kGet : kResume;
  // A key that its kind of fault would not use is refused, not ignored: a GET with "hold", for
  // example, would otherwise run undisturbed while the test believes it is held.
  for (const auto& [k, v] : f.items()) {
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      throw BadFault{k + " does not go with on " + out.on};
    }
  }
  out.times = count("times", 1).value_or(1);
  if (out.on == "resume") {
    // Asks whether the key is there, not whether it has a value, because null is a meaningful
    // value for it.
    if (!f.contains("received")) throw BadFault{"a resume fault needs received"};
    out.received = f["received"];
    return out;
  }
  // The lower bound is 200 because a 1xx status is only an interim answer in HTTP: the client
  // would go on waiting for the final one.
  if (auto s = count("status", 200)) {
    if (*s > 599) throw BadFault{"status must lie between 200 and 599"};
    out.status = static_cast<int>(*s);
  }
  // Unlike the other members, a null body counts as given.
  if (auto it = f.find("body"); it != f.end()) out.body = *it;
  out.readBody = flag("read_body");
  out.cutAfter = count("cut_after", 0);
  out.stallAfter = count("stall_after", 0);
  out.stallMs = count("stall_ms", 0).value_or(kDefaultStallMs);
  out.pieceMs = count("piece_ms", 1);
  out.hold = flag("hold");
  out.ignoreRange = flag("ignore_range");
  out.rangeStart = count("range_start", 0);
  if (auto it = f.find("no_length"); it != f.end() && !it->is_null()) {
    if (*it != "chunked" && *it != "close") throw BadFault{"no_length must be chunked or close"};
    out.noLength = it->get<std::string>();
  }
  // Both set the one point where the transfer stops, so only one of them can hold.
  if (out.cutAfter && out.stallAfter) throw BadFault{"cut_after and stall_after do not go together"};
  // A cut or stalled PUT never answers, so there is no answer to hold.
  if (out.hold && (out.cutAfter || out.stallAfter)) throw BadFault{"hold does not go with cut_after or stall_after"};
  bool shaped = out.cutAfter || out.stallAfter || out.ignoreRange || !out.noLength.empty() || out.rangeStart ||
                out.pieceMs || out.hold;
  if (out.status && shaped) throw BadFault{"status answers instead of the storage; nothing else goes with it"};
  if (!out.status && (out.body || out.readBody)) throw BadFault{"body and read_body go with status"};
  if (out.ignoreRange && out.rangeStart) throw BadFault{"ignore_range and range_start do not go together"};
  return out;
}

// A storage path: /up/<id> or /down/<id>, under /large/ for large files.
struct Route {
  bool download = false;
  bool large = false;
  std::string id;
};

// Splits a path into its kind and id. "/large/down/file-7" gives large, download and "file-7";
// "/up/file-7" gives neither flag. An empty id, a further slash or another prefix gives nothing,
// which callers answer with 404.
std::optional<Route> route(const std::string& path) {
  Route r;
  std::string_view p = path;
  if (p.starts_with("/large/")) {
    r.large = true;
    // Removes "/large" but leaves the slash after it, so that the prefixes below match in both
    // cases.
    p.remove_prefix(6);
  }
  if (p.starts_with("/up/")) {
    p.remove_prefix(4);
  } else if (p.starts_with("/down/")) {
    r.download = true;
    p.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  if (p.empty() || p.find('/') != std::string_view::npos) return std::nullopt;
  r.id = std::string(p);
  return r;
}

std::string queryOf(const std::string& target) {
  std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// "bytes a-b/total".
struct ContentRange {
  long long first = 0, last = 0, total = 0;
};

std::optional<ContentRange> parseContentRange(const std::string& s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  std::string_view v = std::string_view(s).substr(6);
  std::size_t dash = v.find('-');
  std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto a = wholeNumber(v.substr(0, dash));
  auto b = wholeNumber(v.substr(dash + 1, slash - dash - 1));
  auto t = wholeNumber(v.substr(slash + 1));
  if (!a || !b || !t || *b < *a) return std::nullopt;
  return ContentRange{*a, *b, *t};
}

// A single "bytes=a-" or "bytes=a-b"; anything else is ignored, as HTTP
// allows.
std::optional<std::pair<long long, std::optional<long long>>> parseRange(const std::string& s) {
  if (!s.starts_with("bytes=")) return std::nullopt;
  std::string_view v = std::string_view(s).substr(6);
  std::size_t dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  // A suffix range such as "bytes=-500" has no number before the dash, so it is ignored too and
  // get() sends the whole file.
  auto a = wholeNumber(v.substr(0, dash));
  if (!a) return std::nullopt;
  // "bytes=900-" ends here: no second number means up to the end of the file.
  if (dash + 1 == v.size()) return std::make_pair(*a, std::optional<long long>());
  auto b = wholeNumber(v.substr(dash + 1));
  if (!b || *b < *a) return std::nullopt;
  return std::make_pair(*a, std::optional<long long>(*b));
}

// What one exchange did, for the request log.
struct Outcome {
  Outcome(const wire::Head& h, double when) : head(h), at(when) {}

  // Only a reference: the head must outlive the outcome, as it does in each round of the loop in
  // serve().
  const wire::Head& head;
  double at = 0;
  std::optional<int> status;
  // Count and hash of the request body read in this exchange. For a resumed PUT they cover its own
  // part, not the whole file.
  long long bodyBytes = 0;
  Sha256 bodyHash;
  bool logged = false;
};

// A status with its text. As a refusal, `detail` is the message for the client; as the verdict of
// a finished PUT with status 200, it is the file's digest.
struct Answered {
  int status;
  std::string detail;
};

}  // namespace

struct Storage::Impl {
  explicit Impl(Log l) : log(std::move(l)) {}
  // The workers' connections use this context, so it goes only after ~Storage() has joined them
  // through stop().
  ~Impl() {
    if (tlsCtx) SSL_CTX_free(tlsCtx);
  }

  void acceptLoop();
  void serve(int fd);
  // Here and in put(), get() and the respond functions, true means that the connection can take
  // another request; false makes serve() end it.
  bool exchange(wire::Conn& c, const wire::Head& h, Outcome& out);
  bool put(wire::Conn& c, const wire::Head& h, const std::optional<Fault>& fault, Outcome& out);
  bool get(wire::Conn& c, const wire::Head& h, const std::optional<Fault>& fault, Outcome& out);
  bool respond(wire::Conn& c, Outcome& out, int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body, const std::string& contentType, bool close);
  bool respondJson(wire::Conn& c, Outcome& out, int status, const json& body, bool close) {
    return respond(c, out, status, {}, compact(body), "application/json", close);
  }
  bool respondFault(wire::Conn& c, Outcome& out, const Fault& f, bool close);
  std::shared_ptr<StoredFile> find(const Route& r, const wire::Head& h, Answered& refusal);
  std::optional<Fault> takeFault(const std::string& on);
  // Waits until the test lets held answers go, or the server stops.
  void holdAnswer();
  // Logs the exchange once: when its answer is decided, before a byte of
  // it goes out, so that a client that has its answer finds the entry.
  void record(Outcome& out);
  std::string link(const StoredFile& f, bool download) const;
  json fileJson(const StoredFile& f, const std::string& user) const;
  // Time for created, until and expiry, which a test may move through its clock. The request log
  // uses systemNow() instead.
  double now() const { return clock ? clock->now() : systemNow(); }

  Log log;
  const Clock* clock = nullptr;
  std::string baseUrl, dir;
  std::optional<TestCa> tls;
  SSL_CTX* tlsCtx = nullptr;
  int listenFd = -1;
  // An eventfd that requestStop() writes to. It is polled next to the listening socket and given
  // to each connection.
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // One connection's thread. The thread sets `done` as its last step, and acceptLoop() then joins
  // and removes it.
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  // Guards `workers` alone. A finishing worker takes it, so nobody may hold it while joining a
  // worker that is not done.
  std::mutex workersMu;
  // A list because each thread keeps a reference to its own entry, which must stay valid while
  // others are added and removed.
  std::list<Worker> workers;

  // Guards the members below and the changing state of the stored files. It is not recursive:
  // takeFault(), find() and view() lock it themselves and must be called without it.
  std::mutex mu;
  std::condition_variable released;  // a PUT has let its file go
  std::condition_variable letGo;     // held answers may go
  long long letGoCount = 0;          // how often they were let go
  int holding = 0;                   // PUT answers held now
  // Shared pointers, so that a request already working on a file keeps its record when the file is
  // deleted or everything is reset.
  std::vector<std::shared_ptr<StoredFile>> files;
  long long nextFile = 1;
  long long nextBlob = 1;
  std::vector<Fault> faults;
};

// A large file with id file-7 gets a download link of base + "/large/down/file-7?sig=" and its
// token. route() and find() take the same parts apart again, so the two sides must change
// together.
std::string Storage::Impl::link(const StoredFile& f, bool download) const {
  return baseUrl + (f.large() ? "/large" : "") + (download ? "/down/" : "/up/") + f.id + "?sig=" + f.sig;
}

// The caller holds mu, since the keeping members can change. Members that are not set are left
// out, not given as null, and "yours" appears only when the asking user shared the file.
json Storage::Impl::fileJson(const StoredFile& f, const std::string& user) const {
  json j{{"id", f.id}, {"name", f.name}, {"bytes", f.size}, {"by", f.by}, {"created", f.created}};
  if (f.note) j["note"] = *f.note;
  if (f.keep) j["keep"] = *f.keep;
  if (f.to) j["to"] = *f.to;
  if (f.until) j["until"] = *f.until;
  if (f.by == user) j["yours"] = true;
  return j;
}

// Takes the oldest fault of this kind. exchange() asks before the path is looked at, so a request
// to an unknown path uses one up as well.
std::optional<Fault> Storage::Impl::takeFault(const std::string& on) {
  std::lock_guard<std::mutex> g(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->on != on) continue;
    Fault f = *it;
    // `times` is at least 1 when stored, so the count meets zero exactly. The copy was made
    // before, and erasing here leaves it intact.
    if (--it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

void Storage::Impl::holdAnswer() {
  std::unique_lock<std::mutex> l(mu);
  // A count, not a flag, so that one release frees just the answers waiting at that moment. A
  // waiter that saw 2 goes on when the count becomes 3; one that arrives afterwards sees 3 and
  // waits for the next release.
  const long long seen = letGoCount;
  ++holding;
  letGo.wait(l, [&] { return letGoCount != seen || stopping; });
  --holding;
}

// Waits for a client or a stop, and starts a thread for each client. Finished threads are joined
// only when the next client arrives, or in stop().
void Storage::Impl::acceptLoop() {
  auto reap = [this] {
    for (auto it = workers.begin(); it != workers.end();) {
      // A worker sets `done` while holding workersMu, which the caller of reap() holds now. So the
      // thread has nothing left but to return, and join() does not wait long.
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!stopping) {
    // No time limit: a stop is noticed because the write to wakeFd makes that descriptor readable.
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // The listening socket does not block either, so a client that left between poll() and here
    // makes accept4() fail instead of hanging the loop.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard<std::mutex> g(workersMu);
    reap();
    // The entry is made first, because the thread needs a reference to it. With workersMu held
    // until the thread is stored, a very short connection cannot mark itself done before that.
    auto& w = workers.emplace_back();
    try {
      w.thread = std::thread([this, &w, fd] {
        // TLS writes to the socket without MSG_NOSIGNAL: a client gone
        // mid-answer must end this connection, not the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve(fd);
        std::lock_guard<std::mutex> l(workersMu);
        w.done = true;
      });
    } catch (const std::system_error&) {
      // No thread was started, so the entry just added is taken out again and the socket, which no
      // connection has taken over, is closed here.
      workers.pop_back();
      ::close(fd);
    }
  }
}

// Runs one connection: the TLS handshake if there is a context, then one request after another
// until an exchange says stop, the client closes or the server stops. An exception ends this
// connection only; it must not leave the thread, as that would end the process.
void Storage::Impl::serve(int fd) {
  wire::Conn c(fd, wakeFd);
  if (tlsCtx && !c.acceptTls(tlsCtx, kIoTime)) return;
  try {
    for (bool keep = true; keep && !stopping;) {
      wire::Head h;
      auto read = c.readHead(h, kKeepAlive);
      if (read == wire::Conn::Read::Closed) return;
      Outcome out{h, systemNow()};
      if (read != wire::Conn::Read::Ok) {
        // Nothing of it can be logged.
        out.logged = true;
        // After an unreadable head nobody can tell where the next request would begin, so the
        // connection ends with this answer.
        respondJson(c, out, read == wire::Conn::Read::TooLarge ? 431 : 400,
                    json{{"detail", "The request could not be read"}}, true);
        return;
      }
      keep = exchange(c, h, out);
      // Does nothing when an answer was already logged. It catches exchanges that ended without
      // one, such as a cut upload, which are logged with a null status.
      record(out);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "team-server: storage connection failed: %s\n", e.what());
  }
}

// Writes a complete answer with its length. The status is set and logged before the first byte
// goes out, and the result is false if a write failed or the connection is to close.
bool Storage::Impl::respond(wire::Conn& c, Outcome& out, int status,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            const std::string& contentType, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + wire::reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  out.status = status;
  record(out);
  return c.writeAll(head, kIoTime) && c.writeAll(body, kIoTime) && !close;
}

// Needs f.status to be set. A text body goes out as text/plain, any other JSON value as JSON, and
// without a body a detail is made from the status.
bool Storage::Impl::respondFault(wire::Conn& c, Outcome& out, const Fault& f, bool close) {
  int status = *f.status;
  if (f.body && f.body->is_string()) {
    return respond(c, out, status, {}, f.body->get<std::string>(), "text/plain", close);
  }
  json body = f.body ? *f.body : json{{"detail", "The storage answered " + std::to_string(status)}};
  return respondJson(c, out, status, body, close);
}

// Finds the file a link points to, or fills in `refusal` and gives null. The id is matched first,
// then the large prefix, the token and the host.
std::shared_ptr<StoredFile> Storage::Impl::find(const Route& r, const wire::Head& h, Answered& refusal) {
  Pairs query = parseForm(queryOf(h.target));
  const std::string* sig = firstValue(query, "sig");
  // The host is part of what a signed link signs: one sent to storage with
  // another host's name does not hold.
  const std::string* host = h.header("Host");
  // What follows "://" in the base URL, so the port is part of the comparison.
  std::string authority = baseUrl.substr(baseUrl.find("://") + 3);
  std::lock_guard<std::mutex> g(mu);
  for (const auto& f : files) {
    if (f->id != r.id) continue;
    // A link with or without "/large" against the file's size is treated like an unknown id and
    // ends in 404.
    if (f->large() != r.large) break;
    if (!sig || *sig != f->sig) {
      refusal = {403, "The link is not valid"};
      return nullptr;
    }
    if (host && *host != authority) {
      refusal = {403, "The link is not valid for host " + *host};
      return nullptr;
    }
    return f;
  }
  refusal = {404, "Not Found"};
  return nullptr;
}

bool Storage::Impl::exchange(wire::Conn& c, const wire::Head& h, Outcome& out) {
  if (h.method == "PUT") return put(c, h, takeFault("PUT"), out);
  if (h.method == "GET") return get(c, h, takeFault("GET"), out);
  const std::string* length = h.header("Content-Length");
  // A body that nobody reads would be taken for the next request, so the connection cannot be kept
  // when one is coming.
  bool body = h.header("Transfer-Encoding") || (length && *length != "0");
  respond(c, out, 405, {{"Allow", "GET, PUT"}}, compact(json{{"detail", "Method Not Allowed"}}), "application/json",
          body);
  if (body) c.lingerClose();
  return !body && h.keepAlive();
}

// Takes a whole upload or the rest of one. Scripted status answers come first, then the checks
// that need no body, then the claim on the file. Only after that is the body read, written and
// hashed piece by piece, and the file is completed when the last byte is in. A transfer that
// breaks off keeps what it wrote, so that a later PUT can go on from there.
bool Storage::Impl::put(wire::Conn& c, const wire::Head& h, const std::optional<Fault>& fault, Outcome& out) {
  const std::string* lengthText = h.header("Content-Length");
  // Filled in as a whole rather than through ?:, which GCC 12 takes for a
  // read of an unset value once the function grows.
  std::optional<long long> length;
  if (lengthText) length = wholeNumber(*lengthText);
  bool chunked = h.header("Transfer-Encoding") != nullptr;
  // A length that cannot be parsed counts as a body on its way, since something may well follow.
  bool bodyPending = chunked || (length && *length > 0) || (lengthText && !length);
  const std::string* expect = h.header("Expect");
  bool wantsContinue = expect && toLower(*expect) == "100-continue";
  bool keep = h.keepAlive();

  // Answers before any of the body is read; a body still coming means the
  // connection cannot be used again.
  auto early = [&](auto&& send) {
    send(bodyPending);
    if (bodyPending) c.lingerClose();
    return !bodyPending && keep;
  };
  auto refuse = [&](int status, const std::string& detail,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return early([&](bool close) {
      respond(c, out, status, headers, compact(json{{"detail", detail}}), "application/json", close);
    });
  };
  // A client that sent Expect: 100-continue holds its body back until this line. It is sent as
  // late as possible, so a refused client need not send the body at all.
  auto continueBody = [&] { return !wantsContinue || c.writeAll("HTTP/1.1 100 Continue\r\n\r\n", kIoTime); };
  std::vector<char> buf(kPiece);

  if (fault && fault->status) {
    // Without a usable length the end of the body cannot be found here, so read_body is not
    // followed and the answer goes out early.
    if (!fault->readBody || chunked || !length) return early([&](bool close) { respondFault(c, out, *fault, close); });
    if (!continueBody()) return false;
    for (long long got = 0; got < *length;) {
      long n = c.readSome(buf.data(), static_cast<std::size_t>(std::min<long long>(kPiece, *length - got)), kIoTime);
      if (n <= 0) return false;
      out.bodyHash.update(buf.data(), static_cast<std::size_t>(n));
      out.bodyBytes += n;
      got += n;
    }
    // The body has been read to its end, so the connection may go on if the client wants that.
    return respondFault(c, out, *fault, !keep);
  }

  auto r = route(h.path());
  if (!r) return refuse(404, "Not Found");
  if (r->download) return refuse(405, "Method Not Allowed", {{"Allow", "GET"}});
  Answered refusal{};
  auto f = find(*r, h, refusal);
  if (!f) return refuse(refusal.status, refusal.detail);
  if (chunked || !length) return refuse(411, "Content-Length is required");

  long long start = 0;
  if (const std::string* cr = h.header("Content-Range")) {
    auto range = parseContentRange(*cr);
    if (!range) return refuse(400, "Content-Range must be bytes <first>-<last>/<size>");
    if (range->total != f->size) {
      return refuse(400, "Content-Range names " + std::to_string(range->total) + " bytes; the file has " +
                             std::to_string(f->size));
    }
    if (range->last != f->size - 1) return refuse(400, "Content-Range must run to the end of the file");
    // Together with the checks before it, this makes start + length equal to the size. For "bytes
    // 400-999/1000" the length must be 999 - 400 + 1 = 600, and 400 + 600 = 1000.
    if (*length != range->last - range->first + 1) return refuse(400, "Content-Length does not match Content-Range");
    start = range->first;
  } else if (*length != f->size) {
    return refuse(400, "The body has " + std::to_string(*length) + " bytes; the file has " + std::to_string(f->size));
  }

  std::shared_ptr<Sha256> carried;
  std::optional<Answered> taken;
  {
    std::unique_lock<std::mutex> l(mu);
    // A complete file can still be busy while its answer is held. That case does not wait: it
    // falls through to the 409 below.
    if (f->busy && !f->complete) {
      // The client of the PUT still writing has most likely given up on it
      // (a stalled PUT is not noticed ending: its close waits behind the
      // bytes the storage will not read). The newer one takes over.
      ::shutdown(f->writerFd, SHUT_RDWR);
      // The shutdown makes the older PUT's read end, and its guard then clears `busy` and wakes
      // this wait. The lock is released meanwhile, which the older PUT needs to finish.
      released.wait_for(l, std::chrono::seconds(10), [&] { return !f->busy || stopping; });
    }
    if (f->complete) {
      taken = Answered{409, "The file is complete"};
    } else if (f->busy) {
      // The older PUT did not let go within the ten seconds.
      taken = Answered{409, "The file is being uploaded"};
    } else if (start > f->held) {
      // Starting beyond the bytes held would leave a gap in the file.
      taken = Answered{416, "The storage holds " + std::to_string(f->held) + " bytes"};
    } else {
      // Bytes beyond the start are given up: the client resumes from
      // where it was told to.
      f->busy = true;
      f->writerFd = c.fd();
      f->held = start;
      // If an earlier PUT broke off after 500000 bytes, one starting at 500000 carries its hash
      // on. One starting at 400000 cannot take bytes back out of a hash, so the first 400000 are
      // read from disk again.
      if (f->running && f->runningAt == start) carried = f->running;
    }
  }
  if (taken) return refuse(taken->status, taken->detail);
  // Works on a copy. The stored hash is not altered but replaced at the end, so copying it here
  // needs no lock.
  Sha256 fileHash = carried ? *carried : Sha256();
  long long got = 0;
  bool broken = false;
  bool diskFailed = false;
  // The guard gives the file back on every way out, with what it holds.
  struct Release {
    Impl& impl;
    StoredFile& f;
    // Takes mu itself, so it must not run while this thread holds it; the locked parts below have
    // blocks of their own for that.
    ~Release() {
      std::lock_guard<std::mutex> g(impl.mu);
      f.busy = false;
      f.writerFd = -1;
      impl.released.notify_all();
    }
  } release{*this, *f};

  // Without O_CREAT on purpose: the blob was made by the upload call, and a PUT that comes after a
  // delete must not bring it back.
  int fd = ::open(f->blob.c_str(), O_WRONLY | O_CLOEXEC);
  // Cuts off what lies beyond the start, then hashes the kept part if no hash was carried over.
  // `busy` is already set, so no other PUT writes to the blob meanwhile.
  if (fd < 0 || ::ftruncate(fd, start) != 0 || (!carried && !hashFile(f->blob, start, fileHash))) {
    if (fd >= 0) ::close(fd);
    return refuse(500, "The storage cannot write the file");
  }
  if (!continueBody()) {
    ::close(fd);
    return false;
  }
  // A cut or stall beyond the length changes nothing in the loop: all bytes are read, and what
  // happens instead of the answer is decided below.
  long long stopAt = fault && fault->cutAfter     ? *fault->cutAfter
                     : fault && fault->stallAfter ? *fault->stallAfter
                                                  : *length;
  while (got < *length && got < stopAt) {
    // With a length of 1000000 and cut_after 300000, the first read asks for 262144 bytes. If it
    // is filled, the second asks for 300000 - 262144 = 37856 and the loop ends.
    long want = static_cast<long>(std::min<long long>({static_cast<long long>(kPiece), *length - got, stopAt - got}));
    long n = c.readSome(buf.data(), static_cast<std::size_t>(want), kIoTime);
    if (n <= 0) {
      broken = true;
      break;
    }
    out.bodyHash.update(buf.data(), static_cast<std::size_t>(n));
    out.bodyBytes += n;
    for (long done = 0; done < n;) {
      // pwrite() may take less than it was given, so the rest is tried again at its own offset. In
      // a PUT from 400 with 100 bytes already done, the next piece goes to offset 500.
      ssize_t w = ::pwrite(fd, buf.data() + done, static_cast<std::size_t>(n - done), start + got + done);
      if (w <= 0) {
        diskFailed = true;
        break;
      }
      done += w;
    }
    if (diskFailed) break;
    // Hash and count move on only when the whole piece is on disk. After a disk failure half-way,
    // the extra bytes lie beyond `held` and the next PUT cuts them off.
    fileHash.update(buf.data(), static_cast<std::size_t>(n));
    got += n;
    {
      std::lock_guard<std::mutex> g(mu);
      // Published piece by piece, so that view() and a resume call see the progress of a running
      // upload.
      f->held = start + got;
    }
    // A slow storage: the client's sending takes its time, so that its
    // transfer can be watched while it runs.
    if (fault && fault->pieceMs && got < *length) std::this_thread::sleep_for(std::chrono::milliseconds(*fault->pieceMs));
  }
  ::close(fd);

  std::optional<Answered> verdict;
  {
    std::lock_guard<std::mutex> g(mu);
    // Kept for broken transfers too: this is what lets the next PUT go on without reading the file
    // again.
    f->running = std::make_shared<Sha256>(fileHash);
    f->runningAt = start + got;
    // The length was checked against the size and the start, so reading all of it means that the
    // file is whole.
    if (!diskFailed && got == *length) {
      std::string digest = fileHash.hex();
      if (f->announced && *f->announced != digest) {
        // A file that is not the announced one is thrown away whole: a
        // resumption starts again from nothing.
        if (::truncate(f->blob.c_str(), 0) != 0) {
          std::fprintf(stderr, "team-server: cannot empty %s\n", f->blob.c_str());
        }
        f->held = 0;
        f->running.reset();
        f->runningAt = -1;
        verdict = Answered{400, "The file's SHA-256 is " + digest + ", not the announced " + *f->announced};
      } else {
        // Set under the same lock as the digest, so no reader sees a complete file without one.
        f->complete = true;
        f->digest = digest;
        verdict = Answered{200, digest};
      }
    }
  }
  if (diskFailed) {
    respondJson(c, out, 500, json{{"detail", "The storage cannot write the file"}}, true);
    return false;
  }
  // No answer, even if all bytes arrived. In that case the file is complete all the same, and only
  // the client does not learn of it.
  if (fault && fault->cutAfter) return false;
  if (fault && fault->stallAfter && !broken) {
    // Logged before the stall, not after it, since the stall may last minutes and a test may want
    // to see the entry meanwhile.
    record(out);
    c.stall(std::chrono::milliseconds(fault->stallMs));
    return false;
  }
  // The client went away or took too long. `held` tells where it may resume.
  if (broken || !verdict) return false;
  // The file is complete (or refused) already; only its answer waits, as
  // one still on its way would.
  if (fault && fault->hold) holdAnswer();
  // The whole body has been read, so even a refusal for a wrong digest leaves the connection
  // usable.
  if (verdict->status != 200) return respondJson(c, out, verdict->status, json{{"detail", verdict->detail}}, !keep);
  return respondJson(c, out, 200, json{{"id", f->id}, {"bytes", f->size}, {"sha256", verdict->detail}}, !keep);
}

// Sends a complete file or one range of it. The state is looked at once under the lock; after that
// the open descriptor is enough, because a complete blob is not written again and a deleted one
// stays readable through it.
bool Storage::Impl::get(wire::Conn& c, const wire::Head& h, const std::optional<Fault>& fault, Outcome& out) {
  // A GET with a body is not read further: the connection ends with it.
  const std::string* lengthText = h.header("Content-Length");
  bool keep = h.keepAlive() && !h.header("Transfer-Encoding") && (!lengthText || *lengthText == "0");
  if (fault && fault->status) return respondFault(c, out, *fault, !keep);

  auto refuse = [&](int status, const std::string& detail,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return respond(c, out, status, headers, compact(json{{"detail", detail}}), "application/json", !keep);
  };
  auto r = route(h.path());
  if (!r) return refuse(404, "Not Found");
  if (!r->download) return refuse(405, "Method Not Allowed", {{"Allow", "PUT"}});
  Answered refusal{};
  auto f = find(*r, h, refusal);
  if (!f) return refuse(refusal.status, refusal.detail);
  bool complete = false;
  bool expired = false;
  {
    std::lock_guard<std::mutex> g(mu);
    complete = f->complete;
    expired = f->expired(now());
  }
  if (expired) return refuse(404, "Not Found");
  if (!complete) return refuse(409, "The file has not arrived yet");
  const long long size = f->size;
  int fd = ::open(f->blob.c_str(), O_RDONLY | O_CLOEXEC);
  // The file was deleted after find() gave its record.
  if (fd < 0) return refuse(404, "Not Found");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  int status = 200;
  long long first = 0;
  // A stored file has at least one byte, so this is never negative.
  long long last = size - 1;
  const std::string* rangeText = h.header("Range");
  if (auto range = rangeText ? parseRange(*rangeText) : std::nullopt; range && !(fault && fault->ignoreRange)) {
    // For a file of 1000 bytes, "bytes=900-" gives 900 to 999, "bytes=900-5000" is cut to the
    // same, and "bytes=1000-" has nothing to give and gets 416.
    if (range->first >= size) {
      return refuse(416, "The file has " + std::to_string(size) + " bytes",
                    {{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    status = 206;
    first = range->first;
    if (range->second) last = std::min(*range->second, size - 1);
  }
  // Replaces whatever range was worked out above, and answers 206 even to a request without one:
  // this is how a client meets a range it did not ask for.
  if (fault && fault->rangeStart) {
    status = 206;
    first = std::min(*fault->rangeStart, size);
    last = size - 1;
  }

  std::string noLength = fault ? fault->noLength : "";
  // Without a length or chunks, the end of the connection is the only sign that the body is over.
  bool close = !keep || noLength == "close";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + wire::reason(status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  if (status == 206) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
            "\r\n";
  }
  // Both ends are included, hence the + 1: 900 to 999 is 100 bytes.
  if (noLength.empty()) head += "Content-Length: " + std::to_string(last - first + 1) + "\r\n";
  if (noLength == "chunked") head += "Transfer-Encoding: chunked\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  out.status = status;
  record(out);
  if (!c.writeAll(head, kIoTime)) return false;

  long long total = last - first + 1;
  long long stopAt = fault && fault->cutAfter     ? *fault->cutAfter
                     : fault && fault->stallAfter ? *fault->stallAfter
                                                  : total;
  std::vector<char> buf(kPiece);
  long long sent = 0;
  while (sent < total && sent < stopAt) {
    auto want =
        static_cast<std::size_t>(std::min<long long>({static_cast<long long>(kPiece), total - sent, stopAt - sent}));
    ssize_t n = ::pread(fd, buf.data(), want, first + sent);
    // The promised bytes can no longer be delivered, and the head is already out, so all that is
    // left is to end the connection.
    if (n <= 0) return false;
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    if (noLength == "chunked") {
      char size16[32];
      // A chunk starts with its size in hexadecimal: a full piece of 262144 bytes is announced as
      // "40000".
      int k = std::snprintf(size16, sizeof size16, "%zx\r\n", piece.size());
      if (!c.writeAll(std::string_view(size16, static_cast<std::size_t>(k)), kIoTime)) return false;
    }
    if (!c.writeAll(piece, kIoTime)) return false;
    sent += n;
    // The line end after a chunk is left out when the stop point is reached. After a cut the
    // client is thus left inside an unfinished chunk; in a normal transfer the closing write below
    // supplies it.
    if (noLength == "chunked" && sent < stopAt && !c.writeAll("\r\n", kIoTime)) return false;
  }
  if (fault && fault->cutAfter) return false;
  if (fault && fault->stallAfter) {
    c.stall(std::chrono::milliseconds(fault->stallMs));
    return false;
  }
  // Ends the last chunk and adds the empty one that closes the body. If range_start left nothing
  // to send, there is no chunk to end and only the empty one goes out.
  if (noLength == "chunked" && !c.writeAll(sent > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n", kIoTime)) return false;
  return !close;
}

// Turns an exchange into a log entry, at most once. The body itself is not kept, only its count
// and hash as they stand now, and hex() leaves the hash able to take more.
void Storage::Impl::record(Outcome& out) {
  if (out.logged) return;
  out.logged = true;
  const wire::Head& h = out.head;
  json headers = json::object();
  for (const auto& [name, value] : h.headers) {
    std::string key = toLower(name);
    // Names differ in case only by the client's choice, so they are joined under one lower-case
    // key: "X-A: 1" and "x-a: 2" become "x-a" with "1, 2".
    headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + value : value;
  }
  json query = json::object();
  for (const auto& [k, v] : parseForm(queryOf(h.target))) {
    // Keeps the first value of a repeated name.
    if (!query.contains(k)) query[k] = v;
  }
  json entry{{"method", h.method},
             {"path", urlDecode(h.path(), false)},
             {"target", h.target},
             {"query", query},
             {"headers", headers},
             {"body", ""},
             {"at", out.at},
             {"storage", true},
             {"status", out.status ? json(*out.status) : json(nullptr)},
             {"body_bytes", out.bodyBytes},
             {"body_sha256", out.bodyHash.hex()}};
  log(json::parse(compact(entry)));
}

Storage::Storage(Log log) : impl_(std::make_unique<Impl>(std::move(log))) {}

// The threads refer to *impl_, so they must have ended before it is destroyed.
Storage::~Storage() { stop(); }

// Makes the folder, the wake descriptor, the TLS context and the listening socket, then starts the
// accepting thread. On failure it gives false with the reason; whatever was made by then is
// cleaned up by stop() or the destructors.
bool Storage::start(const std::string& host, std::string* error) {
  auto& impl = *impl_;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/team-server-files-XXXXXX";
  // mkdtemp() replaces the six X in place, so `pattern` is the real folder name afterwards.
  if (!::mkdtemp(pattern.data()))
    return fail("cannot make a folder for stored files: " + std::string(std::strerror(errno)));
  impl.dir = pattern;
  impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.wakeFd < 0) return fail("cannot make an eventfd");
  if (impl.tls) {
    impl.tlsCtx = SSL_CTX_new(TLS_server_method());
    std::string why = "cannot make a TLS context";
    if (!impl.tlsCtx || !useTestCa(*impl.tlsCtx, *impl.tls, &why)) return fail("storage: " + why);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Port "0" lets the system pick a free port, which getsockname() reports below.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found) != 0) {
    return fail("cannot resolve " + host + " for storage");
  }
  // A name may resolve to several addresses; the first one that can be bound and listened on is
  // taken.
  for (addrinfo* a = found; a && impl.listenFd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      impl.listenFd = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (impl.listenFd < 0) return fail("cannot listen on " + host + " for storage");
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // A wildcard address can be listened on but is no place to connect to, so links name the
  // loopback address instead. An IPv6 address needs brackets, or its colons would run into the
  // port.
  std::string urlHost = host.empty() || host == "0.0.0.0"     ? "127.0.0.1"
                        : host == "::"                        ? "[::1]"
                        : host.find(':') != std::string::npos ? "[" + host + "]"
                                                              : host;
  impl.baseUrl = (impl.tlsCtx ? "https://" : "http://") + urlHost + ":" + std::to_string(port);
  // Started last: the workers read baseUrl, tlsCtx and wakeFd without a lock, so these must not
  // change from here on.
  impl.acceptor = std::thread([&impl] { impl.acceptLoop(); });
  return true;
}

// Empty until start() has found its port.
std::string Storage::base() const { return impl_->baseUrl; }

// Takes effect only when called before start(), which makes the TLS context.
void Storage::useTls(const TestCa& ca) { impl_->tls = ca; }

// Asks the threads to end but does not wait for them; stop() does that. It can be called more than
// once.
void Storage::requestStop() {
  auto& impl = *impl_;
  // Set before the eventfd is written, so that whoever wakes up finds it true.
  impl.stopping = true;
  if (impl.wakeFd >= 0) {
    uint64_t one = 1;
    if (::write(impl.wakeFd, &one, sizeof one) < 0) {
      // Already signalled: the counter is full only after many stops.
    }
  }
  // The folder goes now rather than in stop(): a program that exits
  // without waiting for its connections leaves nothing behind. Writes still
  // under way go to files that are already unlinked.
  std::lock_guard<std::mutex> g(impl.mu);
  // `stopping` is not set under mu, but notifying with mu held still loses nobody: a thread in
  // holdAnswer() has either seen the flag or is already waiting.
  impl.letGo.notify_all();
  if (!impl.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl.dir, ec);
  }
}

// Ends everything in an order that matters: first the acceptor, so that no worker is added, then
// the workers, and last the descriptors that they poll. A second call finds nothing left to do.
void Storage::stop() {
  requestStop();
  auto& impl = *impl_;
  if (impl.acceptor.joinable()) impl.acceptor.join();
  std::list<Impl::Worker> all;
  {
    std::lock_guard<std::mutex> g(impl.workersMu);
    // Swapped out so that the joins below run without workersMu, which each worker takes at its
    // end. Swapping lists leaves the entries in place, so the workers' references stay valid.
    all.swap(impl.workers);
  }
  for (auto& w : all) w.thread.join();
  if (impl.listenFd >= 0) {
    ::close(impl.listenFd);
    impl.listenFd = -1;
  }
  if (impl.wakeFd >= 0) {
    ::close(impl.wakeFd);
    impl.wakeFd = -1;
  }
}

namespace {

// The keeping members of an upload or a control file: `keep` (text), `to`
// (texts), `until` (seconds since 1970); null clears one. A text naming
// the trouble, or nothing when all is well.
std::optional<std::string> readKeeping(const json& b, StoredFile& f) {
  // A missing key leaves the member as it was. An error further down leaves earlier members
  // already changed in `f`, so callers pass a new record or a copy, not one that is listed.
  if (auto it = b.find("keep"); it != b.end()) {
    if (!it->is_null() && !it->is_string()) return "keep must be a text";
    f.keep = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
  }
  if (auto it = b.find("to"); it != b.end()) {
    if (it->is_null()) {
      f.to.reset();
    } else {
      if (!it->is_array()) return "to must be a list of usernames";
      std::vector<std::string> to;
      for (const auto& e : *it) {
        if (!e.is_string()) return "to must be a list of usernames";
        to.push_back(e.get<std::string>());
      }
      f.to = std::move(to);
    }
  }
  if (auto it = b.find("until"); it != b.end()) {
    if (!it->is_null() && !it->is_number()) return "until must be a number of seconds since 1970";
    f.until = it->is_null() ? std::nullopt : std::optional<double>(it->get<double>());
  }
  return std::nullopt;
}

}  // namespace

// Only the pointer is kept, so the clock must live as long as it is set here. Null goes back to
// the system's time.
void Storage::setClock(const Clock* clock) { impl_->clock = clock; }

// Handles the four actions on files: checks the form of the body first, then the membership of the
// user, then the state of the file. Bytes do not pass through here; the answers hold links for
// that. The callbacks run without the lock, and the part that changes or reads a record runs with
// it.
Answer Storage::call(const std::string& body, const std::string& user, const Membership& membership,
                     const Policy& policy) {
  auto& impl = *impl_;
  auto refuse = [](int status, const std::string& detail) { return jsonAnswer(status, json{{"detail", detail}}); };
  // Parses without exceptions: bad JSON gives a discarded value, which becomes a 422.
  json b = json::parse(body, nullptr, false);
  if (b.is_discarded() || !b.is_object()) return refuse(422, "the body must be a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = b.find(key);
    // A text of blanks alone counts as missing. Other texts are returned as they came, blanks
    // included.
    if (it == b.end() || !it->is_string() || it->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto action = text("action");
  if (!action || (*action != "upload" && *action != "resume" && *action != "download" && *action != "delete")) {
    return refuse(422, "action must be upload, resume, download or delete");
  }

  if (*action == "upload") {
    auto team = text("team");
    if (!team) return refuse(422, "team is required");
    auto name = text("name");
    if (!name) return refuse(422, "name is required");
    auto size = b.find("size");
    if (size == b.end() || !size->is_number_integer() || size->get<long long>() < 1 ||
        size->get<long long>() > kMaxFile) {
      return refuse(422, "size must be a whole number from 1 to " + std::to_string(kMaxFile));
    }
    std::optional<std::string> note;
    if (auto it = b.find("note"); it != b.end() && !it->is_null()) {
      if (!it->is_string()) return refuse(422, "note must be a text");
      if (characters(it->get<std::string>()) > kMaxNoteCharacters) {
        return refuse(422, "note must be at most " + std::to_string(kMaxNoteCharacters) + " characters");
      }
      note = it->get<std::string>();
    }
    std::optional<std::string> sha;
    if (auto it = b.find("sha256"); it != b.end() && !it->is_null()) {
      if (!it->is_string() || !isSha256Hex(it->get<std::string>())) {
        return refuse(422, "sha256 must be 64 lower-case hexadecimal digits");
      }
      sha = it->get<std::string>();
    }
    // Exactly kLargeAbove bytes still need no digest, in step with StoredFile::large(), which is
    // true only above it.
    if (!sha && size->get<long long>() > kLargeAbove) {
      return refuse(422, "sha256 is required above " + std::to_string(kLargeAbove) + " bytes");
    }
    auto f = std::make_shared<StoredFile>();
    if (auto bad = readKeeping(b, *f)) return refuse(422, *bad);
    // Asked before the storage's own lock is taken: the model never waits
    // for storage while storage waits for it.
    auto in = membership(*team, user);
    // No value and false are different answers: the first is reported as 404, the second as 403.
    if (!in) return refuse(404, "Not Found");
    if (!*in) return refuse(403, "Forbidden");
    if (!policy.filesOn) return refuse(403, "File sharing is off.");
    if (size->get<long long>() > policy.fileLimit) {
      return refuse(413, "The largest file is " + std::to_string(policy.fileLimit) + " bytes");
    }

    f->team = *team;
    f->name = *name;
    f->by = user;
    f->note = note;
    f->announced = sha;
    f->size = size->get<long long>();
    f->created = impl.now();
    // find() asks for this token in each link to the file, for uploads and downloads alike.
    f->sig = randomToken(16);
    std::lock_guard<std::mutex> g(impl.mu);
    f->id = "file-" + std::to_string(impl.nextFile++);
    // Blob names never repeat, not even after a reset, so that a PUT still
    // running from before one writes to a file of its own.
    f->blob = impl.dir + "/blob-" + std::to_string(impl.nextBlob++);
    // The empty blob is made now because put() opens it without creating it. If that fails, the
    // record is not listed.
    int fd = ::open(f->blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(500, "The storage cannot make the file");
    ::close(fd);
    impl.files.push_back(f);
    return jsonAnswer(200, json{{"file", impl.fileJson(*f, user)}, {"upload_url", impl.link(*f, false)}});
  }

  auto id = text("file");
  if (!id) return refuse(422, "file is required");
  std::shared_ptr<StoredFile> f;
  {
    std::lock_guard<std::mutex> g(impl.mu);
    for (const auto& candidate : impl.files) {
      // The lock is let go after the search so that membership can be asked. The shared pointer
      // keeps the record alive if someone deletes the file in between.
      if (candidate->id == *id) f = candidate;
    }
  }
  if (!f) return refuse(404, "Not Found");
  auto in = membership(f->team, user);
  if (!in) return refuse(404, "Not Found");
  if (!*in) return refuse(403, "Forbidden");
  // Asked before the lock, as membership is.
  const bool manages = *action == "delete" && policy.manages && policy.manages(f->team, user);

  if (*action == "resume") {
    // takeFault() locks mu itself, so it must come before the lock below.
    auto scripted = impl.takeFault("resume");
    std::lock_guard<std::mutex> g(impl.mu);
    // The client starts its next PUT at `received`; with 400 of 1000 bytes held it sends "bytes
    // 400-999/1000".
    json reply{{"upload_url", impl.link(*f, false)}, {"received", f->held}};
    if (scripted) {
      // null leaves the key out: a reply that says nothing of it.
      if (scripted->received.is_null()) {
        reply.erase("received");
      } else {
        reply["received"] = scripted->received;
      }
    }
    return jsonAnswer(200, reply);
  }
  std::lock_guard<std::mutex> g(impl.mu);
  // A file past its time, or taken by another's first download, is gone
  // for this person as if it had been deleted.
  if (f->goneFor(user, impl.now())) return refuse(404, "Not Found");
  if (*action == "delete") {
    if (f->by != user && !manages) {
      return refuse(403, "Only the person who shared a file and the team's lead and admins can delete it.");
    }
    std::erase(impl.files, f);
    // A PUT still writing keeps its descriptor; the bytes go with it.
    ::unlink(f->blob.c_str());
    return jsonAnswer(200, json{{"deleted", f->id}});
  }
  if (!f->complete) return refuse(409, "The file has not arrived yet");
  // Claimed when the link is given out, not when the bytes are fetched. As this happens under the
  // lock, only one of two people asking at once gets the file; the other finds it gone.
  if (f->keep == "first_download" && f->by != user && !f->takenBy) f->takenBy = user;
  return jsonAnswer(200, json{{"file", impl.fileJson(*f, user)}, {"url", impl.link(*f, true)}});
}

json Storage::teamFiles(const std::string& team, const std::string& user) {
  auto& impl = *impl_;
  std::lock_guard<std::mutex> g(impl.mu);
  json out = json::array();
  const double now = impl.now();
  for (const auto& f : impl.files) {
    // Unfinished uploads are not listed, not even to the person sending them.
    if (f->team == team && f->complete && !f->goneFor(user, now)) out.push_back(impl.fileJson(*f, user));
  }
  return out;
}

// Makes finished files straight from a test's content, or changes the note, time and keeping
// members of known ones. All entries are checked in a first pass and applied in a second, so a bad
// entry is answered before any file has changed.
Answer Storage::addFiles(const json& body, const Membership& membership) {
  auto& impl = *impl_;
  struct Made {
    std::shared_ptr<StoredFile> file;
    std::string content;
    bool known = false;
  };
  std::vector<Made> made;
  for (const auto& item : body.is_array() ? body : json::array({body})) {
    if (!item.is_object()) return errorAnswer(400, "each entry must be a JSON object");
    auto textOf = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
      return it->get<std::string>();
    };
    Made m;
    if (auto id = textOf("file")) {
      std::lock_guard<std::mutex> g(impl.mu);
      for (const auto& candidate : impl.files) {
        // Works on a copy, so the listed record stays as it is until the second pass. If two
        // entries name the same file, both copies start from the stored values and the later one
        // wins in all five members.
        if (candidate->id == *id) m.file = std::make_shared<StoredFile>(*candidate);
      }
      if (!m.file) return errorAnswer(400, "unknown file " + *id);
      m.known = true;
    } else {
      m.file = std::make_shared<StoredFile>();
      auto team = textOf("team");
      auto name = textOf("name");
      auto by = textOf("by");
      if (!team || !name || !by) return errorAnswer(400, "a new file needs team, name and by");
      auto in = membership(*team, *by);
      if (!in || !*in) return errorAnswer(400, *by + " is not in team " + *team);
      auto content = item.find("content");
      if (content == item.end() || !content->is_string() || content->get<std::string>().empty()) {
        return errorAnswer(400, "a new file needs content, a non-empty text");
      }
      m.content = content->get<std::string>();
      m.file->team = *team;
      m.file->name = *name;
      m.file->by = *by;
      m.file->size = static_cast<long long>(m.content.size());
      m.file->created = impl.now();
    }
    // Missing leaves the note alone; null removes it.
    if (auto it = item.find("note"); it != item.end()) {
      if (!it->is_null() && !it->is_string()) return errorAnswer(400, "note must be a text");
      m.file->note = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
    }
    if (auto it = item.find("created"); it != item.end()) {
      if (!it->is_number()) return errorAnswer(400, "created must be a number of seconds since 1970");
      m.file->created = it->get<double>();
    }
    if (auto bad = readKeeping(item, *m.file)) return errorAnswer(400, *bad);
    made.push_back(std::move(m));
  }

  json ids = json::array();
  std::lock_guard<std::mutex> g(impl.mu);
  for (auto& m : made) {
    if (m.known) {
      for (auto& f : impl.files) {
        if (f->id != m.file->id) continue;
        // Only what an entry can set is copied back. The upload state is not, since a PUT may have
        // moved it on since the copy was made.
        f->note = m.file->note;
        f->created = m.file->created;
        f->keep = m.file->keep;
        f->to = m.file->to;
        f->until = m.file->until;
      }
      ids.push_back(m.file->id);
      continue;
    }
    StoredFile& f = *m.file;
    f.id = "file-" + std::to_string(impl.nextFile++);
    f.sig = randomToken(16);
    f.blob = impl.dir + "/blob-" + std::to_string(impl.nextBlob++);
    int fd = ::open(f.blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, because the record below claims that all bytes are
    // there.
    bool written = fd >= 0 && ::write(fd, m.content.data(), m.content.size()) == static_cast<ssize_t>(m.content.size());
    if (fd >= 0) ::close(fd);
    if (!written) return errorAnswer(500, "the storage cannot write the file");
    Sha256 sha;
    sha.update(m.content.data(), m.content.size());
    f.digest = sha.hex();
    // Marks the file as fully received, so it can be downloaded at once and a PUT to it is
    // answered with 409.
    f.held = f.size;
    f.complete = true;
    impl.files.push_back(m.file);
    ids.push_back(f.id);
  }
  return jsonAnswer(201, json{{"files", ids}});
}

json Storage::view() {
  auto& impl = *impl_;
  struct Seen {
    std::shared_ptr<StoredFile> file;
    // Noted together with the entry, so the hash below covers exactly the bytes that the entry
    // shows as held.
    long long held;
    json entry;
  };
  std::vector<Seen> seen;
  json faults = json::array();
  int holding = 0;
  {
    std::lock_guard<std::mutex> g(impl.mu);
    holding = impl.holding;
    for (const auto& f : impl.files) {
      json e{{"id", f->id},
             {"team", f->team},
             {"name", f->name},
             {"by", f->by},
             {"size", f->size},
             {"held", f->held},
             {"complete", f->complete},
             {"keep", f->keep ? json(*f->keep) : json(nullptr)},
             {"to", f->to ? json(*f->to) : json(nullptr)},
             {"until", f->until ? json(*f->until) : json(nullptr)},
             {"taken_by", f->takenBy ? json(*f->takenBy) : json(nullptr)},
             {"uploading", f->busy},
             {"announced_sha256", f->announced ? json(*f->announced) : json(nullptr)},
             {"sha256", f->digest ? json(*f->digest) : json(nullptr)}};
      seen.push_back(Seen{f, f->held, std::move(e)});
    }
    for (const auto& f : impl.faults) {
      json e = f.given;
      // `given` stays as the test wrote it, including its "times"; this is how many uses remain.
      e["left"] = f.times;
      faults.push_back(std::move(e));
    }
  }
  // The hash of what is held is read from disk outside the lock; a file
  // being written may have moved on meanwhile.
  json files = json::array();
  for (auto& s : seen) {
    if (s.entry["sha256"].is_null()) {
      Sha256 sha;
      // If the blob has been deleted or cut back meanwhile, the hash stays null.
      if (hashFile(s.file->blob, s.held, sha)) s.entry["sha256"] = sha.hex();
    }
    files.push_back(std::move(s.entry));
  }
  return json{{"base", impl.baseUrl}, {"folder", impl.dir}, {"files", files}, {"faults", faults}, {"holding", holding}};
}

// Changes the scripted faults and lets held answers go. Everything is checked before the lock is
// taken, so a 400 means that nothing has changed.
Answer Storage::configure(const json& body) {
  auto& impl = *impl_;
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  for (const auto& [k, v] : body.items()) {
    if (k != "faults" && k != "clear" && k != "release") return errorAnswer(400, "unknown switch " + k);
  }
  bool clear = false, release = false;
  for (auto [key, value] : {std::pair{"clear", &clear}, std::pair{"release", &release}}) {
    if (auto it = body.find(key); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) return errorAnswer(400, std::string(key) + " must be true or false");
      *value = it->get<bool>();
    }
  }
  std::vector<Fault> added;
  if (auto it = body.find("faults"); it != body.end() && !it->is_null()) {
    try {
      for (const auto& f : it->is_array() ? *it : json::array({*it})) added.push_back(parseFault(f));
    } catch (const BadFault& bad) {
      return errorAnswer(400, bad.why);
    }
  }
  {
    std::lock_guard<std::mutex> g(impl.mu);
    // Clearing comes before adding, so one body with both replaces the old faults with the new
    // ones.
    if (clear) impl.faults.clear();
    impl.faults.insert(impl.faults.end(), added.begin(), added.end());
    if (release) {
      ++impl.letGoCount;
      impl.letGo.notify_all();
    }
  }
  // view() takes the lock itself, which is why the block above ends first.
  return jsonAnswer(200, view());
}

// Empties the storage but leaves it running, with its address, folder and clock. File ids start
// again at file-1, and answers still held are let go so that their connections can end.
void Storage::reset() {
  auto& impl = *impl_;
  std::lock_guard<std::mutex> g(impl.mu);
  for (const auto& f : impl.files) ::unlink(f->blob.c_str());
  impl.files.clear();
  impl.faults.clear();
  impl.nextFile = 1;
  ++impl.letGoCount;
  impl.letGo.notify_all();
}

}  // namespace teamserver
