// File storage: the file calls under the REST prefix, the storage listener
// on its own port taking PUTs whole or from a Content-Range and serving GETs
// whole or from a Range, the size and hash checks, the faults a test
// scripts, and bodies streamed rather than held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support.h"

namespace teamserver::test {
namespace {

// This is 25 MiB plus one byte. The tests use both sides of that edge: kLarge - 1 is accepted
// without a sha256 and gets a plain link, while kLarge is refused without a hash and its links
// carry "/large/".
constexpr long long kLarge = 26214401;  // one byte above the hashing limit
constexpr long long kMiB = 1024 * 1024;

// The test file's bytes: a fixed pattern, so that any slice can be made
// and checked without holding the file.
std::string slice(long long offset, long long n) {
  // The length is cast to an unsigned type, so n must not be negative. A length of 0 gives an
  // empty string.
  std::string out(static_cast<std::size_t>(n), '\0');
  for (long long i = 0; i < n; ++i) {
    // A byte depends only on its absolute position, so slice(100, 5) equals the last five bytes of
    // slice(0, 105). The product is unsigned and may wrap without harm. Position 0 gives byte
    // 0x00; at position 1 the two shifts give 324027 and 4, whose XOR has the low byte 0xBF.
    unsigned long long x = static_cast<unsigned long long>(offset + i) * 2654435761ULL;
    out[static_cast<std::size_t>(i)] = static_cast<char>((x >> 13) ^ (x >> 29));
  }
  return out;
}

// Finishes the hash and frees the context, so callers hand over ownership and must not touch `ctx`
// afterwards. The result is lower-case hex, two digits for each byte, which is the form the server
// accepts as a "sha256".
std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    out += two;
  }
  return out;
}

std::string sha256Of(std::string_view bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  return hexDigest(ctx);
}

// Hashes the first `size` bytes of the pattern without building them in one string. It also gives
// the expected hash of a partial upload, since a prefix of the file is itself the pattern from 0.
std::string patternSha256(long long size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The last round takes what is left. For kLarge that is six pieces of 4 MiB and a seventh of 1
  // MiB and one byte.
  for (long long at = 0; at < size; at += 4 * kMiB) {
    std::string s = slice(at, std::min(4 * kMiB, size - at));
    EVP_DigestUpdate(ctx, s.data(), s.size());
  }
  return hexDigest(ctx);
}

// The pattern from `offset` to its end as a streamed body.
httplib::ContentProvider patternFrom(long long offset) {
  // `at` counts from the start of the body, not of the file, so `offset` has to be added to find
  // the right pattern bytes. The offset is captured by value because the provider runs after
  // patternFrom has returned.
  return [offset](size_t at, size_t length, httplib::DataSink& sink) {
    // At most 1 MiB is made for one call. httplib calls again with a higher `at` until the
    // declared length is sent, so a body of 64 MiB never sits in the test's memory as a whole.
    std::string s = slice(offset + static_cast<long long>(at), static_cast<long long>(std::min<size_t>(length, kMiB)));
    return sink.write(s.data(), s.size());
  };
}

// One exchange on a plain socket, for what an HTTP client would hide: the
// text received until the server closed (`ended`) or `seconds` passed.
struct Raw {
  std::string text;
  bool ended = false;

  // The blank line is kept at the end, so that has() can also match the last header, which needs a
  // line break after it.
  std::string head() const { return text.substr(0, text.find("\r\n\r\n") + 4); }
  std::string body() const {
    auto h = text.find("\r\n\r\n");
    return h == std::string::npos ? "" : text.substr(h + 4);
  }
  bool has(const std::string& headerLine) const {
    // The line breaks on both sides make this a match of one whole header line, case included.
    // "Content-Length: 300" therefore does not match a reply with "Content-Length: 300000".
    return head().find("\r\n" + headerLine + "\r\n") != std::string::npos;
  }
};

// The data of a chunked body, and whether its last chunk came.
std::pair<std::string, bool> dechunk(const std::string& s) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) return {out, false};
    // Chunk sizes are hexadecimal, so "a" means 10 bytes. std::stoul throws if the size line does
    // not start with a number, which fails the test that called.
    std::size_t n = std::stoul(s.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (n == 0) return {out, true};
    // substr stops at the end of the text, so the part of a broken chunk that did arrive is kept
    // before the next line reports the cut.
    out += s.substr(pos, n);
    if (pos + n > s.size()) return {out, false};
    // Skips the data and its line break. If the text ends right after the data, `pos` lands past
    // the end, the next find fails and the body counts as unfinished.
    pos += n + 2;
  }
}

// Sends the request in a single call and then only reads, so it suits short requests, not large
// bodies. A failed connection or send is recorded as a test failure and gives an empty Raw with
// `ended` false.
Raw rawExchange(int port, const std::string& request, double seconds = 5) {
  Raw out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    ADD_FAILURE() << "cannot talk to port " << port;
    return out;
  }
  // One deadline covers the whole exchange. Data trickling in does not extend it, because each
  // round gives poll only the time that is left.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Leaving here keeps `ended` false, which is how callers tell a connection still open at the
    // deadline from one the server closed.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset. Both count as the
    // server having ended the connection.
    if (n <= 0) {
      out.ended = true;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class StorageTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base class goes first because the lines below need `server_` and a server that hands out
    // tokens.
    ServerTest::SetUp();
    token_ = mintToken();
    // Takes the digits after the last colon, so a base ending in ":4567" gives 4567. The port is
    // read from the running server rather than fixed here.
    storagePort_ = std::stoi(server_->storageBase().substr(server_->storageBase().rfind(':') + 1));
    authority_ = "127.0.0.1:" + std::to_string(storagePort_);
  }

  struct Reply {
    int status = 0;
    json body;
  };

  // An empty token stands for the default `token_`, so this helper cannot send a call without a
  // token; the 401 check uses postJson directly. Without any HTTP answer the status is 0. A body
  // that is not JSON becomes a discarded value instead of an exception.
  Reply files(const json& body, const std::string& token = "") {
    auto r = postJson("/api/david/v1/files", body, bearer(token.empty() ? token_ : token));
    if (!r) return {};
    return Reply{r->status, json::parse(r->body, nullptr, false)};
  }
  json upload(const std::string& name, long long size, json extra = json::object()) {
    json body{{"action", "upload"}, {"team", "team-local"}, {"name", name}, {"size", size}};
    // Keys in `extra` replace those of the same name, so a caller can override the size or name as
    // well as add a note or hash.
    body.update(extra);
    Reply r = files(body);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void. The caller therefore goes on with the reply even after a failure.
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }
  // A large file, announced with the pattern's hash.
  json uploadLarge(const std::string& name, long long size = kLarge) {
    return upload(name, size, {{"sha256", patternSha256(size)}});
  }

  // The target of a storage link on the storage listener.
  std::string target(const std::string& url) {
    EXPECT_EQ(url.rfind(server_->storageBase() + "/", 0), 0u) << url;
    // Cuts off scheme, host and port but keeps the leading slash and the query, since the
    // signature in the query must reach the listener.
    return url.substr(server_->storageBase().size());
  }
  // Makes a new client for each call, so a connection that a fault cut or stalled is not reused by
  // the next request. The read timeout also limits how long a held answer may stay held.
  httplib::Client store() {
    httplib::Client c("127.0.0.1", storagePort_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    c.set_write_timeout(10);
    return c;
  }
  // The pattern from `offset` to `size`, with a Content-Range when the
  // offset is above 0, as a client resuming sends it.
  httplib::Result putPattern(const std::string& url, long long size, long long offset = 0) {
    httplib::Headers h;
    if (offset > 0) {
      h.emplace("Content-Range",
                "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    return store().Put(target(url), h, static_cast<size_t>(size - offset), patternFrom(offset),
                       "application/octet-stream");
  }
  // Looks the file up in the control view rather than through the REST call, so checking the state
  // does not use up a scripted "resume" fault.
  json held(const std::string& id) {
    json view = control("GET", "storage");
    for (const auto& f : view["files"]) {
      if (f["id"] == id) return f;
    }
    ADD_FAILURE() << "no file " << id;
    return json::object();
  }
  json faults(const json& f) { return control("POST", "storage", {{"faults", f}}); }
  json lastStorageEntry() {
    json log = control("GET", "requests");
    // Walks the log from its newest entry and skips those not marked as storage requests, so REST
    // calls made in between do not get in the way. With no storage entry it gives an empty object.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->value("storage", false)) return *it;
    }
    return json::object();
  }

  std::string token_;
  int storagePort_ = 0;
  std::string authority_;  // the Host of storage links
};

TEST_F(StorageTest, UploadWholeThenDownloadWholeAndFromARange) {
  // 716803 bytes. The odd three bytes make the last piece a short one, so a mistake in handling
  // the remainder shows up in the size and hash.
  const long long size = 700 * 1024 + 3;  // several pieces of the listener's buffer
  json up = upload("report.pdf", size, {{"note", "for the review"}});
  EXPECT_EQ(up["file"]["id"], "file-1");
  EXPECT_EQ(up["file"]["name"], "report.pdf");
  EXPECT_EQ(up["file"]["bytes"], size);
  EXPECT_EQ(up["file"]["note"], "for the review");
  // Another origin than the team server, and no "/large/" at this size.
  EXPECT_NE(server_->storageBase(), base());
  std::string url = up["upload_url"];
  EXPECT_EQ(url.find("/large/"), std::string::npos) << url;

  // Nothing can be fetched before the bytes are in.
  EXPECT_EQ(files({{"action", "download"}, {"file", "file-1"}}).status, 409);

  auto put = putPattern(url, size);
  ASSERT_TRUE(put) << httplib::to_string(put.error());
  EXPECT_EQ(put->status, 200) << put->body;
  std::string sha = patternSha256(size);
  // The whole object is compared, so an added or missing key in the reply fails the test too.
  EXPECT_EQ(json::parse(put->body), (json{{"id", "file-1"}, {"bytes", size}, {"sha256", sha}}));

  // The log has the body's size and hash, never the body.
  json entry = lastStorageEntry();
  EXPECT_EQ(entry["method"], "PUT");
  EXPECT_EQ(entry["path"], "/up/file-1");
  EXPECT_EQ(entry["body"], "");
  EXPECT_EQ(entry["body_bytes"], size);
  EXPECT_EQ(entry["body_sha256"], sha);
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["headers"]["content-length"], std::to_string(size));
  json f = held("file-1");
  EXPECT_EQ(f["held"], size);
  EXPECT_EQ(f["complete"], true);
  EXPECT_EQ(f["sha256"], sha);

  Reply down = files({{"action", "download"}, {"file", "file-1"}});
  ASSERT_EQ(down.status, 200) << down.body.dump();
  EXPECT_EQ(down.body["file"]["name"], "report.pdf");
  EXPECT_EQ(down.body["file"]["bytes"], size);
  std::string link = down.body["url"];
  EXPECT_EQ(link.find("/large/"), std::string::npos);
  auto whole = store().Get(target(link));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_EQ(sha256Of(whole->body), sha);

  struct Case {
    std::string range;
    int status;
    // Both positions are inclusive, so "bytes=10-19" means ten bytes. An end beyond the file is
    // lowered to the last byte: "bytes=5-716853" is answered as 5-716802. The 416 row has no bytes
    // to compare and its two values are not used.
    long long first, last;  // the bytes answered
  };
  const Case cases[] = {
      {"bytes=100-", 206, 100, size - 1},
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=10-19", 206, 10, 19},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, size - 1},
      {"bytes=5-" + std::to_string(size + 50), 206, 5, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, -1},
      {"bytes=x-", 200, 0, size - 1},  // not understood: the whole file
      {"bytes=1-2,5-6", 200, 0, size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = store().Get(target(link), {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
    }
    // A range starting at the size itself is one past the last byte, so nothing can be answered.
    // The header then gives just the size, from which a client can learn that it already has
    // everything.
    if (c.status == 416) {
      EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
    } else {
      EXPECT_EQ(r->body, slice(c.first, c.last - c.first + 1));
    }
  }
}

TEST_F(StorageTest, LargeFileResumesFromReceivedWithContentRange) {
  json up = uploadLarge("big.bin");
  std::string url = up["upload_url"];
  EXPECT_NE(url.find("/large/"), std::string::npos) << url;

  faults({{"on", "PUT"}, {"cut_after", 10 * kMiB}});
  auto cut = putPattern(url, kLarge);
  // The cut may reach the client as a transport error or as some other result. The test only
  // requires that it is not told 200.
  EXPECT_FALSE(cut && cut->status == 200);
  json entry = lastStorageEntry();
  EXPECT_EQ(entry["body_bytes"], 10 * kMiB);
  EXPECT_TRUE(entry["status"].is_null());  // no answer went out
  EXPECT_EQ(held("file-1")["held"], 10 * kMiB);
  // The listing hashes what is held so far, which proves that the 10 MiB kept are the right bytes
  // and not merely the right number.
  EXPECT_EQ(held("file-1")["sha256"], patternSha256(10 * kMiB));

  Reply resume = files({{"action", "resume"}, {"file", "file-1"}});
  ASSERT_EQ(resume.status, 200);
  EXPECT_EQ(resume.body["received"], 10 * kMiB);
  std::string again = resume.body["upload_url"];

  // What the storage does not hold cannot be appended to.
  auto beyond = putPattern(again, kLarge, 10 * kMiB + 1);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(json::parse(beyond->body)["detail"], "The storage holds " + std::to_string(10 * kMiB) + " bytes");

  auto rest = putPattern(again, kLarge, 10 * kMiB);
  ASSERT_TRUE(rest) << httplib::to_string(rest.error());
  EXPECT_EQ(rest->status, 200) << rest->body;
  // The hash covers the joined file, not just the 15728641 bytes sent by this PUT.
  EXPECT_EQ(json::parse(rest->body)["sha256"], patternSha256(kLarge));
  EXPECT_EQ(files({{"action", "resume"}, {"file", "file-1"}}).body["received"], kLarge);
  // Complete: no more bytes are taken.
  EXPECT_EQ(putPattern(again, kLarge)->status, 409);

  std::string link = files({{"action", "download"}, {"file", "file-1"}}).body["url"];
  EXPECT_NE(link.find("/large/"), std::string::npos) << link;
  auto tail = store().Get(target(link), {{"Range", "bytes=" + std::to_string(10 * kMiB) + "-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(sha256Of(tail->body), sha256Of(slice(10 * kMiB, kLarge - 10 * kMiB)));
}

TEST_F(StorageTest, ResumingBelowWhatIsHeldReplacesTheRest) {
  json up = uploadLarge("big.bin");
  // The two faults wait for different calls: the first is used by the next PUT, the second by the
  // next resume. The resume then reports 1 MiB although 3 MiB are held.
  faults(json::array({{{"on", "PUT"}, {"cut_after", 3 * kMiB}}, {{"on", "resume"}, {"received", kMiB}}}));
  // The result is ignored because this PUT is meant to be cut; the held count below shows that it
  // was.
  putPattern(up["upload_url"], kLarge);
  ASSERT_EQ(held("file-1")["held"], 3 * kMiB);
  // Told 1 MiB, the client sends from there; the bytes past it are replaced.
  EXPECT_EQ(files({{"action", "resume"}, {"file", "file-1"}}).body["received"], kMiB);
  auto r = putPattern(up["upload_url"], kLarge, kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Had the bytes from 1 MiB been appended after the 3 MiB held, or the 2 MiB of overlap been kept
  // twice, the size and hash would not match.
  EXPECT_EQ(held("file-1")["sha256"], patternSha256(kLarge));
}

TEST_F(StorageTest, ABodyThatIsNotTheAnnouncedFileIsRefusedAndDropped) {
  json up = upload("a.txt", 4, {{"sha256", sha256Of("abcd")}});
  // Same length as announced, so the size check passes and the hash check alone must refuse it.
  auto wrong = store().Put(target(up["upload_url"]), "abce", "application/octet-stream");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(json::parse(wrong->body)["detail"],
            "The file's SHA-256 is " + sha256Of("abce") + ", not the announced " + sha256Of("abcd"));
  json f = held("file-1");
  // Nothing of the wrong body may stay. A client that resumed after four wrong bytes could never
  // complete the file, so it has to be told 0. The same link then takes the right bytes.
  EXPECT_EQ(f["held"], 0);
  EXPECT_EQ(f["complete"], false);
  EXPECT_EQ(files({{"action", "resume"}, {"file", "file-1"}}).body["received"], 0);
  EXPECT_EQ(files({{"action", "download"}, {"file", "file-1"}}).status, 409);

  auto right = store().Put(target(up["upload_url"]), "abcd", "application/octet-stream");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
}

TEST_F(StorageTest, FileCallsRefuseBadBodiesAndOutsiders) {
  // The cases below rest on this setup: eve belongs to a team of her own, file-1 is complete and
  // file-2 has no bytes. File ids follow the order of the uploads, so adding an upload before
  // these would shift them.
  control("POST", "people", {{"username", "eve"}});
  control("POST", "teams", {{"id", "side"}, {"members", {"eve"}}});
  std::string eve = control("POST", "tokens", {{"user", "eve"}})["access_token"];
  upload("mine.txt", 3);
  // Completing file-1 matters for the download case of another team: its 403 cannot then be
  // confused with the 409 of a file without bytes.
  store().Put(target(files({{"action", "resume"}, {"file", "file-1"}}).body["upload_url"]), "abc", "text/plain");
  upload("waiting.txt", 3);

  // Starts from a request that would be accepted and changes what the case names, so a refusal can
  // be traced to that change. A size of 10 needs no hash.
  auto up = [](json extra) {
    json b{{"action", "upload"}, {"team", "team-local"}, {"name", "x"}, {"size", 10}};
    b.update(extra);
    return b;
  };
  std::string note300, note301;
  // Each character takes two bytes in UTF-8. If the limit of 300 were counted in bytes, the
  // accepted note of 300 characters would be refused.
  for (int i = 0; i < 300; ++i) note300 += "\xC3\xA9";  // 300 characters, 600 bytes
  note301 = note300 + "e";
  struct Case {
    const char* name;
    json body;
    int status;
    // Empty means the default user's token, as in files(); the cases with `eve` check that the
    // team's membership is enforced.
    std::string token;
  };
  const Case cases[] = {
      {"a list", json::array(), 422, ""},
      {"no action", {{"file", "file-1"}}, 422, ""},
      {"unknown action", {{"action", "erase"}, {"file", "file-1"}}, 422, ""},
      {"no team", up({{"team", nullptr}}), 422, ""},
      {"blank name", up({{"name", "  "}}), 422, ""},
      {"size 0", up({{"size", 0}}), 422, ""},
      {"size -1", up({{"size", -1}}), 422, ""},
      {"size a fraction", up({{"size", 1.5}}), 422, ""},
      {"size a text", up({{"size", "10"}}), 422, ""},
      {"above 5 GiB", up({{"size", 5368709121LL}, {"sha256", std::string(64, 'a')}}), 422, ""},
      {"exactly 5 GiB", up({{"size", 5368709120LL}, {"sha256", std::string(64, 'a')}}), 200, ""},
      {"note of 300 characters", up({{"note", note300}}), 200, ""},
      {"note of 301 characters", up({{"note", note301}}), 422, ""},
      {"sha256 in capitals", up({{"sha256", std::string(64, 'A')}}), 422, ""},
      {"sha256 too short", up({{"sha256", std::string(63, 'a')}}), 422, ""},
      {"large without sha256", up({{"size", kLarge}}), 422, ""},
      {"limit without sha256", up({{"size", kLarge - 1}}), 200, ""},
      {"unknown team", up({{"team", "nowhere"}}), 404, ""},
      {"another's team", up(json::object()), 403, eve},
      {"resume unknown file", {{"action", "resume"}, {"file", "file-99"}}, 404, ""},
      {"resume without file", {{"action", "resume"}}, 422, ""},
      {"resume another team's file", {{"action", "resume"}, {"file", "file-1"}}, 403, eve},
      {"download another team's file", {{"action", "download"}, {"file", "file-1"}}, 403, eve},
      {"download before the bytes", {{"action", "download"}, {"file", "file-2"}}, 409, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = files(c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_TRUE(r.body["detail"].is_string()) << r.body.dump();
    }
  }
  auto raw = client().Post("/api/david/v1/files", bearer(token_), "{not json", "application/json");
  EXPECT_EQ(raw->status, 422);
  EXPECT_EQ(get("/api/david/v1/files", bearer(token_))->status, 405);
  // Sent without the bearer header, unlike the other calls here, so an otherwise valid upload gets
  // 401.
  EXPECT_EQ(postJson("/api/david/v1/files", up(json::object()))->status, 401);

  // "/large/" begins one byte above the limit.
  EXPECT_EQ(upload("limit", kLarge - 1)["upload_url"].get<std::string>().find("/large/"), std::string::npos);
  EXPECT_NE(uploadLarge("over")["upload_url"].get<std::string>().find("/large/"), std::string::npos);
}

TEST_F(StorageTest, ListenerRefusesWhatDoesNotFitTheFile) {
  json up = upload("f.bin", 10);
  std::string url = target(up["upload_url"]);
  // Splitting the link lets a case pair a valid path with a missing or wrong signature, or the
  // valid signature with another path.
  std::string path = url.substr(0, url.find('?'));
  std::string sig = url.substr(url.find('?'));
  struct Case {
    const char* name;
    std::string method, target;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // Each row starts from a PUT that would succeed and spoils one thing. "bytes 1-9/10" names nine
  // bytes while ten are sent, hence 400. "bytes 4-9/10" agrees with its six bytes, but nothing is
  // held yet, hence 416. url.substr(3) drops "/up", which turns the link into "/down/file-1" with
  // the same query.
  const Case cases[] = {
      {"no signature", "PUT", path, {}, slice(0, 10), 403},
      {"another signature", "PUT", path + "?sig=x", {}, slice(0, 10), 403},
      {"the team server's host", "PUT", url, {{"Host", "127.0.0.1:" + std::to_string(port())}}, slice(0, 10), 403},
      {"unknown file", "PUT", "/up/file-9" + sig, {}, slice(0, 10), 404},
      {"a small file under /large/", "PUT", "/large" + url, {}, slice(0, 10), 404},
      {"no such path", "PUT", "/elsewhere" + sig, {}, slice(0, 10), 404},
      {"short body", "PUT", url, {}, slice(0, 9), 400},
      {"long body", "PUT", url, {}, slice(0, 11), 400},
      {"range not to the end", "PUT", url, {{"Content-Range", "bytes 0-8/10"}}, slice(0, 9), 400},
      {"range of another size", "PUT", url, {{"Content-Range", "bytes 0-10/11"}}, slice(0, 11), 400},
      {"range not bytes", "PUT", url, {{"Content-Range", "items 0-9/10"}}, slice(0, 10), 400},
      {"range and length disagree", "PUT", url, {{"Content-Range", "bytes 1-9/10"}}, slice(0, 10), 400},
      {"range beyond what is held", "PUT", url, {{"Content-Range", "bytes 4-9/10"}}, slice(4, 6), 416},
      {"PUT to a download link", "PUT", "/down" + url.substr(3), {}, slice(0, 10), 405},
      {"GET of an upload link", "GET", url, {}, "", 405},
      {"GET before the bytes", "GET", "/down" + url.substr(3), {}, "", 409},
      {"DELETE", "DELETE", url, {}, "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    auto r = c.method == "PUT"   ? s.Put(c.target, c.headers, c.body, "application/octet-stream")
             : c.method == "GET" ? s.Get(c.target, c.headers)
                                 : s.Delete(c.target, c.headers);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(json::parse(r->body)["detail"].is_string()) << r->body;
  }
  // Checked after the whole table: a refused request must not leave bytes behind, even where part
  // of its body was read.
  EXPECT_EQ(held("file-1")["held"], 0);

  // A body without a declared length is refused before it is read.
  Raw chunked = rawExchange(storagePort_, "PUT " + url + " HTTP/1.1\r\nHost: " + authority_ +
                                              "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "a\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.text.rfind("HTTP/1.1 411 ", 0), 0u) << chunked.text;
  // A request that is not HTTP.
  EXPECT_EQ(rawExchange(storagePort_, "HELLO\r\n\r\n").text.rfind("HTTP/1.1 400 ", 0), 0u);
}

TEST_F(StorageTest, StatusFaultsAnswerInsteadOfTheStorage) {
  json up = upload("f.bin", kMiB);
  std::string url = target(up["upload_url"]);
  // Announces 1 MiB and sends none of it. The Expect header makes a server that wants the body say
  // "100 Continue" first, so the first line received shows whether the fault answered before that.
  std::string head = "PUT " + url + " HTTP/1.1\r\nHost: " + authority_ + "\r\nContent-Length: " + std::to_string(kMiB) +
                     "\r\nExpect: 100-continue\r\n\r\n";

  // 403 before the body: no "100 Continue", the answer comes while the
  // client still holds every byte.
  faults({{"on", "PUT"}, {"status", 403}, {"body", {{"detail", "Request has expired"}}}});
  Raw early = rawExchange(storagePort_, head);
  EXPECT_EQ(early.text.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << early.text;
  EXPECT_EQ(early.body(), R"({"detail":"Request has expired"})");
  EXPECT_TRUE(early.has("Connection: close"));
  EXPECT_EQ(lastStorageEntry()["body_bytes"], 0);

  // A client that sends its body at once still gets the early answer.
  faults({{"on", "PUT"}, {"status", 403}, {"times", 2}});
  for (int i = 0; i < 2; ++i) {
    auto r = putPattern(up["upload_url"], kMiB);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(json::parse(r->body)["detail"], "The storage answered 403");
  }

  // 503 after the body was read: the bytes are not kept.
  faults({{"on", "PUT"}, {"status", 503}, {"read_body", true}});
  auto r = putPattern(up["upload_url"], kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The log counts what was read from the connection and `held` what was stored, so the two differ
  // here on purpose.
  EXPECT_EQ(lastStorageEntry()["body_bytes"], kMiB);
  EXPECT_EQ(held("file-1")["held"], 0);

  // 413 with a body that is not JSON.
  faults({{"on", "PUT"}, {"status", 413}, {"body", "<html>Request Entity Too Large</html>"}});
  r = putPattern(up["upload_url"], kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // A fault body given as a string goes out as it is with the type text/plain, while an object, as
  // in the first fault, is sent as JSON.
  EXPECT_EQ(r->body, "<html>Request Entity Too Large</html>");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");

  // Used up, the storage answers for itself.
  EXPECT_TRUE(control("GET", "storage")["faults"].empty());
  EXPECT_EQ(putPattern(up["upload_url"], kMiB)->status, 200);

  std::string link = target(files({{"action", "download"}, {"file", "file-1"}}).body["url"]);
  // Without "times" a fault serves one request, so the second GET gets the real answer.
  faults({{"on", "GET"}, {"status", 503}});
  EXPECT_EQ(store().Get(link)->status, 503);
  EXPECT_EQ(store().Get(link)->status, 200);
}

TEST_F(StorageTest, CutAndStalledUploadsKeepWhatArrived) {
  json up = uploadLarge("big.bin");

  // The whole body taken, the answer lost: the file is complete all the same.
  json other = upload("small.bin", 1000);
  // The cut lies beyond the 1000 bytes of the body, so the body arrives in full and the connection
  // is closed in place of the answer. A client has to ask with resume to learn that the upload
  // succeeded.
  faults({{"on", "PUT"}, {"cut_after", 5000}});
  auto lost = putPattern(other["upload_url"], 1000);
  EXPECT_FALSE(lost);
  EXPECT_EQ(held("file-2")["complete"], true);

  // A stall holds the connection without reading; the client gives up. A
  // new PUT of the file takes over from the stalled one.
  faults({{"on", "PUT"}, {"stall_after", 2 * kMiB}});
  auto c = store();
  // Short timeouts let the client give up after about a second; the ones set by store() would make
  // the test wait ten.
  c.set_write_timeout(1);
  c.set_read_timeout(1);
  auto stalled = c.Put(target(up["upload_url"]), {}, kLarge, patternFrom(0), "application/octet-stream");
  EXPECT_FALSE(stalled && stalled->status == 200);
  json f = held("file-1");
  EXPECT_EQ(f["held"], 2 * kMiB);
  // The server still counts the stalled upload as running although its client has gone. That is
  // the state the next PUT has to take over from without being refused.
  EXPECT_EQ(f["uploading"], true);
  EXPECT_EQ(lastStorageEntry()["body_bytes"], 2 * kMiB);
  auto rest = putPattern(up["upload_url"], kLarge, 2 * kMiB);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200) << rest->body;
}

TEST_F(StorageTest, ASlowStorageTakesItsTimeAndCompletesTheFile) {
  // 1 MiB: four pieces, a wait after each of the first three.
  json up = upload("slow.bin", kMiB);
  faults({{"on", "PUT"}, {"piece_ms", 150}});
  const auto began = std::chrono::steady_clock::now();
  auto r = putPattern(up["upload_url"], kMiB);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Three waits of 150 ms make 450 ms. Only the lower bound is checked, so a busy machine cannot
  // fail the test. A steady clock is used because a wall clock may be set back meanwhile.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_EQ(held("file-1")["complete"], true);
  EXPECT_EQ(held("file-1")["held"], kMiB);
}

TEST_F(StorageTest, AHeldAnswerWaitsUntilItIsLetGo) {
  json up = upload("held.bin", 1000);
  faults({{"on", "PUT"}, {"hold", true}});
  // The PUT blocks until its answer is let go, so it needs its own thread. Without
  // std::launch::async it could be deferred until get() and the wait for "holding" below would
  // never succeed.
  auto put = std::async(std::launch::async, [&] { return putPattern(up["upload_url"], 1000); });
  ASSERT_TRUE(eventually([&] { return control("GET", "storage")["holding"] == 1; }));
  // The file is whole and listed before its uploader hears of it.
  EXPECT_EQ(held("file-1")["complete"], true);
  EXPECT_EQ(files({{"action", "download"}, {"file", "file-1"}}).status, 200);
  // Proves that the uploader is still waiting. The checks up to the release must fit in the
  // client's read timeout of 10 seconds, or the PUT fails by itself.
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // "release" must be the boolean true; a 1 is refused.
  EXPECT_EQ(client().Post("/_control/storage", R"({"release":1})", "application/json")->status, 400);
  // Must come before put.get(), which would otherwise wait for an answer that nobody lets go.
  control("POST", "storage", {{"release", true}});
  auto r = put.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(control("GET", "storage")["holding"], 0);
}

TEST_F(StorageTest, DownloadFaultsShapeTheReply) {
  const long long size = 300000;
  json up = upload("f.bin", size);
  ASSERT_EQ(putPattern(up["upload_url"], size)->status, 200);
  std::string link = target(files({{"action", "download"}, {"file", "file-1"}}).body["url"]);
  std::string whole = slice(0, size);
  // No "Connection: close" is sent, so under HTTP/1.1 the connection stays open after a complete
  // reply. Where a case sees it closed, the fault did that.
  auto request = [&](const std::string& range) {
    return "GET " + link + " HTTP/1.1\r\nHost: " + authority_ + "\r\n" +
           (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
  };

  struct Case {
    const char* name;
    json fault;
    std::string range;
    std::string status;              // the status line's start
    std::vector<std::string> lines;  // header lines it must have
    std::vector<std::string> absent;
    std::string body;  // after the head; for a chunked reply, its data
    bool ended;        // the server closed the connection
    bool chunked = false;
  };
  const std::string length = "Content-Length: " + std::to_string(size);
  // "range_start" moves the start of the answer whatever was asked: 50-299999 is 299950 bytes
  // although the request began at 100. In the cut chunked reply the 10 counts data bytes, not the
  // chunk framing.
  const Case cases[] = {
      {"cut after 1000 bytes", {{"cut_after", 1000}}, "", "HTTP/1.1 200 ", {length}, {}, whole.substr(0, 1000), true},
      {"ignore the range",
       {{"ignore_range", true}},
       "bytes=100-",
       "HTTP/1.1 200 ",
       {length},
       {"Content-Range"},
       whole,
       false},
      {"206 from another start",
       {{"range_start", 50}},
       "bytes=100-",
       "HTTP/1.1 206 ",
       {"Content-Range: bytes 50-299999/300000", "Content-Length: 299950"},
       {},
       whole.substr(50),
       false},
      {"206 to a request without a range",
       {{"range_start", 0}},
       "",
       "HTTP/1.1 206 ",
       {"Content-Range: bytes 0-299999/300000"},
       {},
       whole,
       false},
      {"chunked",
       {{"no_length", "chunked"}},
       "",
       "HTTP/1.1 200 ",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       whole,
       false,
       true},
      {"delimited by the close",
       {{"no_length", "close"}},
       "bytes=100-",
       "HTTP/1.1 206 ",
       {"Connection: close", "Content-Range: bytes 100-299999/300000"},
       {"Content-Length", "Transfer-Encoding"},
       whole.substr(100),
       true},
      {"cut a chunked reply",
       {{"no_length", "chunked"}, {"cut_after", 10}},
       "",
       "HTTP/1.1 200 ",
       {"Transfer-Encoding: chunked"},
       {},
       whole.substr(0, 10),
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the "on" key shared by its rows is added here.
    json fault = c.fault;
    fault["on"] = "GET";
    faults(fault);
    // A reply kept open is read until the time runs out.
    Raw r = rawExchange(storagePort_, request(c.range), c.ended ? 5 : 1);
    EXPECT_EQ(r.text.rfind(c.status, 0), 0u) << r.head();
    for (const auto& l : c.lines) EXPECT_TRUE(r.has(l)) << l << " in " << r.head();
    // The colon limits the search to header names.
    for (const auto& a : c.absent) EXPECT_EQ(r.head().find(a + ":"), std::string::npos) << a << " in " << r.head();
    auto [body, last] = c.chunked ? dechunk(r.body()) : std::make_pair(r.body(), false);
    EXPECT_EQ(body.size(), c.body.size());
    // Compared as a bool so that a mismatch does not print 300000 bytes of binary; the size check
    // above already gives a readable hint.
    EXPECT_TRUE(body == c.body);
    EXPECT_EQ(r.ended, c.ended);
    // A chunked reply that was cut lacks its last chunk.
    if (c.chunked) {
      EXPECT_EQ(last, !c.ended);
    }
  }

  // Both ways without a length still read whole through an HTTP client.
  for (const char* way : {"chunked", "close"}) {
    faults({{"on", "GET"}, {"no_length", way}});
    auto r = store().Get(link);
    ASSERT_TRUE(r) << way;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == whole) << way;
  }

  // A stall sends the head and so many bytes, then nothing until the
  // client goes.
  faults({{"on", "GET"}, {"stall_after", 5000}});
  Raw stalled = rawExchange(storagePort_, request(""), 1);
  EXPECT_FALSE(stalled.ended);
  EXPECT_TRUE(stalled.has(length));
  EXPECT_TRUE(stalled.body() == whole.substr(0, 5000));
  // The stall was used up by the request before, and the listener still serves others after that
  // client has left.
  EXPECT_EQ(store().Get(link)->status, 200);
}

TEST_F(StorageTest, ScriptedReceivedAnswersTheNextResumptions) {
  upload("f.bin", 100);
  faults({{"on", "resume"}, {"received", 5}, {"times", 2}});
  // A second call adds to the faults still waiting instead of replacing them, so these four are
  // used in order once the first has served twice. Odd values are allowed on purpose, to test how
  // a client copes with them.
  faults(json::array({{{"on", "resume"}, {"received", -1}},
                      {{"on", "resume"}, {"received", 1.5}},
                      {{"on", "resume"}, {"received", "7"}},
                      {{"on", "resume"}, {"received", nullptr}}}));
  std::vector<json> seen;
  for (int i = 0; i < 7; ++i) {
    Reply r = files({{"action", "resume"}, {"file", "file-1"}});
    EXPECT_EQ(r.status, 200);
    // A scripted null leaves the key out of the reply, recorded here as "absent". The seventh call
    // finds no fault left and gets the true count, 0.
    seen.push_back(r.body.contains("received") ? r.body["received"] : json("absent"));
  }
  EXPECT_EQ(seen, (std::vector<json>{5, 5, -1, 1.5, "7", "absent", 0}));
}

TEST_F(StorageTest, FaultSwitchesAreCheckedListedAndCleared) {
  // Each row breaks one rule: a missing or unknown "on", a value out of range or of the wrong
  // type, two switches that exclude each other, or a switch that does not apply to that kind of
  // request.
  const json bad[] = {
      {{"cut_after", 1}},
      {{"on", "POST"}},
      {{"on", "PUT"}, {"times", 0}},
      {{"on", "PUT"}, {"status", 99}},
      {{"on", "PUT"}, {"status", 600}},
      {{"on", "PUT"}, {"cut_after", -1}},
      {{"on", "PUT"}, {"cut_after", 1}, {"stall_after", 1}},
      {{"on", "PUT"}, {"piece_ms", 0}},
      {{"on", "PUT"}, {"status", 503}, {"piece_ms", 10}},
      {{"on", "GET"}, {"piece_ms", 10}},
      {{"on", "PUT"}, {"status", 503}, {"cut_after", 1}},
      {{"on", "PUT"}, {"ignore_range", true}},
      {{"on", "PUT"}, {"read_body", true}},
      {{"on", "GET"}, {"no_length", "sometimes"}},
      {{"on", "GET"}, {"read_body", true}, {"status", 503}},
      {{"on", "GET"}, {"ignore_range", true}, {"range_start", 3}},
      {{"on", "resume"}},
      {{"on", "resume"}, {"received", 1}, {"cut_after", 1}},
      {{"on", "GET"}, {"hold", true}},
      {{"on", "PUT"}, {"hold", 1}},
      {{"on", "PUT"}, {"hold", true}, {"cut_after", 1}},
      {{"on", "PUT"}, {"hold", true}, {"stall_after", 1}},
      {{"on", "PUT"}, {"hold", true}, {"status", 503}},
  };
  // A valid fault set first serves as a witness: if a refused list added or removed something, the
  // listing after the loop would show it.
  faults({{"on", "GET"}, {"status", 503}, {"times", 3}});
  for (const auto& b : bad) {
    SCOPED_TRACE(b.dump());
    // A bad entry anywhere in a list refuses the whole list.
    json body{{"faults", json::array({{{"on", "PUT"}, {"status", 500}}, b})}};
    auto r = client().Post("/_control/storage", body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  EXPECT_EQ(client().Post("/_control/storage", R"({"what":1})", "application/json")->status, 400);
  json listed = control("GET", "storage")["faults"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (json{{"on", "GET"}, {"status", 503}, {"times", 3}, {"left", 3}}));
  // With both keys in one call the clearing comes first, so the new fault survives and the old one
  // is gone. "times" is listed only if it was given, while "left" is there either way.
  json cleared = control("POST", "storage", {{"clear", true}, {"faults", {{"on", "PUT"}, {"cut_after", 1}}}});
  EXPECT_EQ(cleared["faults"], (json::array({{{"on", "PUT"}, {"cut_after", 1}, {"left", 1}}})));
}

TEST_F(StorageTest, ResetForgetsFilesAndFaults) {
  json up = upload("f.bin", 3);
  ASSERT_EQ(store().Put(target(up["upload_url"]), "abc", "text/plain")->status, 200);
  std::string folder = control("GET", "storage")["folder"];
  // One entry in the folder for the one file held. Together with the 0 after the reset, this shows
  // that the bytes leave the disk and not just the listing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  faults({{"on", "GET"}, {"status", 503}});

  control("POST", "reset");
  json after = control("GET", "storage");
  EXPECT_TRUE(after["files"].empty());
  EXPECT_TRUE(after["faults"].empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
  // The old link still carries its signature, but the file it names is no longer known.
  EXPECT_EQ(store().Put(target(up["upload_url"]), "abc", "text/plain")->status, 404);
  // upload() sends `token_`, so a token minted after the reset has to be in place before the next
  // call. Numbering of files then starts again at file-1.
  token_ = mintToken();
  EXPECT_EQ(upload("g.bin", 3)["file"]["id"], "file-1");
}

TEST_F(StorageTest, StopCutsAStallShort) {
  json up = upload("f.bin", 1000);
  ASSERT_EQ(putPattern(up["upload_url"], 1000)->status, 200);
  std::string link = target(files({{"action", "download"}, {"file", "file-1"}}).body["url"]);
  faults({{"on", "GET"}, {"stall_after", 10}});  // ten minutes unless stopped
  // The client would wait 120 seconds by itself, longer than the 60 allowed below, so its ending
  // in time can only come from the stop.
  auto stalled = std::async(std::launch::async, [&] {
    return rawExchange(storagePort_, "GET " + link + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n", 120);
  });
  // The entry is logged as the stall begins.
  ASSERT_TRUE(eventually([&] { return lastStorageEntry().value("path", "") == "/down/file-1"; }));
  server_->stop();
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Raw r = stalled.get();
  // `ended` shows that the server closed the connection rather than the client running out of
  // time, and the body shows that the ten bytes before the stall had gone out.
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.body(), slice(0, 10));
}

// The program, so that its memory is its own: a 64 MiB body each way leaves
// its peak far below the body's size.
TEST(StorageProgram, BodiesStreamThroughWithoutBeingHeld) {
  ServerProcess p({});
  std::string line = p.firstLine();
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  // 13 is the length of "listening on ", so the rest of the line is the base address.
  httplib::Client c(line.substr(13));
  std::string token = json::parse(c.Post("/_control/tokens", "{}", "application/json")->body)["access_token"];
  auto status = [&](const char* key) {
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/status");
    std::string name;
    long long kb = -1;
    // The file holds lines such as "VmRSS:   5120 kB". Reading word by word, the number follows
    // the name, and 5120 gives 5242880 bytes. A key that is not found gives a negative result.
    while (in >> name) {
      if (name == std::string(key) + ":") {
        in >> kb;
        break;
      }
    }
    return kb * 1024;
  };
  const long long size = 64 * kMiB;
  const std::string sha = patternSha256(size);
  json up = json::parse(
      c.Post(
           "/api/david/v1/files", {{"Authorization", "Bearer " + token}},
           json{{"action", "upload"}, {"team", "team-local"}, {"name", "big"}, {"size", size}, {"sha256", sha}}.dump(),
           "application/json")
          ->body);
  std::string url = up["upload_url"];
  std::string storageBase = url.substr(0, url.find('/', 8));
  httplib::Client s(storageBase);
  s.set_read_timeout(60);
  s.set_write_timeout(60);
  // Taken once the program is up and the upload announced, so its starting size does not count
  // against the limit below.
  long long before = status("VmRSS");

  auto put = s.Put(url.substr(storageBase.size()), {}, size, patternFrom(0), "application/octet-stream");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  json down = json::parse(c.Post("/api/david/v1/files", {{"Authorization", "Bearer " + token}},
                                 R"({"action":"download","file":"file-1"})", "application/json")
                              ->body);
  std::string link = down["url"];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  long long got = 0;
  // The receiver hashes each piece as it comes, so the test does not hold the body either.
  // Returning true tells httplib to go on.
  auto get = s.Get(link.substr(storageBase.size()), [&](const char* data, size_t n) {
    EVP_DigestUpdate(ctx, data, n);
    got += static_cast<long long>(n);
    return true;
  });
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(got, size);
  EXPECT_EQ(hexDigest(ctx), sha);

  // Neither the storage nor the request log kept the body.
  long long peak = status("VmHWM");
  // The allowance is a quarter of the 64 MiB body. Holding the body once in either direction would
  // go well past it.
  EXPECT_LT(peak - before, 16 * kMiB) << "resident before " << before << ", peak " << peak;
  json log = json::parse(c.Get("/_control/requests?method=PUT")->body);
  // The filter leaves out the POST calls, so the single entry is the upload itself, with its size
  // logged. The next check bounds the text of the whole log, which could not be so small with the
  // body in it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body_bytes"], size);
  EXPECT_LT(c.Get("/_control/requests")->body.size(), 64 * 1024u);

  // The path is fetched while the program still answers, because after the signal it can no longer
  // be asked. The folder must be gone once the program has ended with status 0.
  std::string folder = json::parse(c.Get("/_control/storage")->body)["folder"];
  EXPECT_TRUE(std::filesystem::exists(folder));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace teamserver::test
