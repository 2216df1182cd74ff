// https on loopback: the test CA a server makes in its folder or finds there,
// and the program's own network layer reaching the server and its file
// storage through it, trusting that CA or not.
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "net.h"
#include "support.h"
#include "test_ca.h"

namespace teamserver::test {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed after it.
struct Folder {
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/team-server-tls-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string path;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What OpenSSL's default paths trust, for as long as the object lives: only
// `caFile`, or with none the system's own CAs. The process's environment
// is as before afterwards.
class Trust {
 public:
  explicit Trust(const std::optional<std::string>& caFile) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    if (caFile) ::setenv("SSL_CERT_FILE", caFile->c_str(), 1);
  }
  ~Trust() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One request through the program's network layer, on a new connection
// each time: a kept one would skip the certificate check under test.
crew::HttpResponse call(const std::string& method, const std::string& url, const std::string& body = "",
                        crew::Headers headers = {}) {
  crew::HttpRequest r;
  r.method = method;
  r.url = url;
  if (method != "GET") r.body = body;
  r.headers = std::move(headers);
  r.reuse = false;
  r.timeout = 30;
  return crew::net().send(r);
}

// One exchange over TLS from a client that hands the request to TLS in one
// write, as many do with a small body: the head and the body's start then
// arrive in one record. The answer as received until the server closes, and
// whether it closed as TLS should, saying so first: a strict client takes a
// close without that for a cut.
struct TlsAnswer {
  std::string text;
  bool closedCleanly = false;
};

TlsAnswer tlsExchange(int port, const std::string& caFile, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that waits for bytes it holds already shows as no answer.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TlsAnswer out;
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.text.append(buf, static_cast<std::size_t>(n));
    out.closedCleanly = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  } else {
    ADD_FAILURE() << "no TLS connection to port " << port;
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

Options httpsIn(const std::string& folder) {
  Options o;
  o.tls = folder;
  return o;
}

std::string baseOf(const std::string& line) {
  static const std::regex kLine(R"(listening on (https://127\.0\.0\.1:\d+))");
  std::smatch m;
  return std::regex_match(line, m, kLine) ? m[1].str() : "";
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(TlsProgram, ServesHttpsThatOnlyItsOwnCaVouchesFor) {
  Folder tmp;
  ASSERT_FALSE(tmp.path.empty());
  // The folder need not exist yet.
  const std::string dir = tmp.path + "/certs";
  ServerProcess p({"--tls", dir});
  std::string line = p.firstLine();
  std::string base = baseOf(line);
  ASSERT_FALSE(base.empty()) << line;

  // The three files and the lock, nothing half-written left beside them; the
  // key for its owner alone.
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{".lock", "ca.pem", "cert.pem", "key.pem"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another test CA is as foreign to the server as the system's CAs are.
  Folder other;
  ASSERT_TRUE(testCa(other.path));

  struct Case {
    const char* name;
    std::optional<std::string> trusted;
    bool reaches;
  };
  const Case cases[] = {
      {"its own CA", dir + "/ca.pem", true},
      {"another test CA", other.path + "/ca.pem", false},
      {"the system's CAs", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trust trust(c.trusted);
    auto meta = call("GET", base + "/.well-known/oauth-authorization-server");
    auto token = call("POST", base + "/_control/tokens", "{}", {{"Content-Type", "application/json"}});
    if (c.reaches) {
      ASSERT_TRUE(meta.ok()) << meta.error.message();
      EXPECT_EQ(meta.status, 200);
      // The issuer, and every link the server hands out, is https.
      json m = json::parse(meta.body);
      EXPECT_EQ(m["issuer"], base);
      EXPECT_EQ(m["token_endpoint"], base + "/oauth/token");
      ASSERT_TRUE(token.ok()) << token.error.message();
      EXPECT_EQ(token.status, 200);
      EXPECT_FALSE(json::parse(token.body).value("access_token", "").empty()) << token.body;
    } else {
      for (const auto* r : {&meta, &token}) {
        EXPECT_EQ(r->error.code(), crew::ErrorCode::tls) << r->error.message();
        EXPECT_EQ(r->status, 0);
      }
    }
  }

  // Plain http on the https port is not served.
  Trust trust(dir + "/ca.pem");
  auto plain = call("GET", "http://" + base.substr(8) + "/.well-known/oauth-authorization-server");
  EXPECT_FALSE(plain.ok() && plain.status == 200);
}

TEST(TlsProgram, ServersOnOneFolderShareOneCa) {
  Folder tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string ca = tmp.path + "/ca.pem";
  // Started together on an empty folder: one of them makes the CA and the
  // rest take it, so that a client trusting ca.pem reaches them all.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 4; ++i)
    servers.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{"--tls", tmp.path}));
  std::vector<std::string> bases;
  for (auto& s : servers) {
    std::string line = s->firstLine();
    bases.push_back(baseOf(line));
    ASSERT_FALSE(bases.back().empty()) << line;
  }
  const std::string caBytes = contents(ca);
  const std::string certBytes = contents(tmp.path + "/cert.pem");
  ASSERT_NE(caBytes.find("BEGIN CERTIFICATE"), std::string::npos);

  // A server started later reuses the files as they are.
  servers.push_back(std::make_unique<ServerProcess>(std::vector<std::string>{"--tls", tmp.path}));
  std::string line = servers.back()->firstLine();
  bases.push_back(baseOf(line));
  ASSERT_FALSE(bases.back().empty()) << line;
  EXPECT_EQ(contents(ca), caBytes);
  EXPECT_EQ(contents(tmp.path + "/cert.pem"), certBytes);

  Trust trust(ca);
  for (const auto& base : bases) {
    auto r = call("GET", base + "/_control/requests");
    EXPECT_TRUE(r.ok()) << base << ": " << r.error.message();
    EXPECT_EQ(r.status, 200) << base;
  }
}

TEST(TestCa, MakesALoopbackServerCertificateSignedByItsCa) {
  Folder tmp;
  auto files = testCa(tmp.path);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->ca, tmp.path + "/ca.pem");
  EXPECT_EQ(files->cert, tmp.path + "/cert.pem");
  EXPECT_EQ(files->key, tmp.path + "/key.pem");

  auto read = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return std::unique_ptr<X509, void (*)(X509*)>(x, X509_free);
  };
  auto ca = read(files->ca);
  auto cert = read(files->cert);
  ASSERT_TRUE(ca && cert);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // The names a loopback client uses, and no other.
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);

  // Valid from a day ago for about ten years: a clock somewhat behind
  // takes it, and so does one years ahead.
  for (X509* x : {ca.get(), cert.get()}) {
    std::time_t hoursAgo = std::time(nullptr) - 20 * 3600;
    std::time_t nineYears = std::time(nullptr) + 9L * 365 * 24 * 3600;
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &hoursAgo), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &nineYears), 0);
  }

  // The chain holds for a TLS server, as a client checks it.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  // Asked again, it keeps what is there.
  std::string before = contents(files->ca) + contents(files->cert) + contents(files->key);
  ASSERT_TRUE(testCa(tmp.path));
  EXPECT_EQ(contents(files->ca) + contents(files->cert) + contents(files->key), before);

  // With a file gone, all three are made anew, and belong together again.
  fs::remove(files->cert);
  std::string error;
  ASSERT_TRUE(testCa(tmp.path, &error)) << error;
  EXPECT_NE(contents(files->ca), before.substr(0, contents(files->ca).size()));
  auto again = read(files->cert);
  auto newCa = read(files->ca);
  ASSERT_TRUE(again && newCa);
  EXPECT_EQ(X509_verify(again.get(), X509_get0_pubkey(newCa.get())), 1);
}

TEST(TestCa, RefusesFilesThatDoNotBelongTogether) {
  Folder other;
  ASSERT_TRUE(testCa(other.path));
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    std::string said;
  };
  const Case cases[] = {
      {"a certificate that is none", [](const std::string& d) { put(d + "/cert.pem", "not a certificate\n"); },
       "cert.pem holds no certificate"},
      {"a key that is none", [](const std::string& d) { put(d + "/key.pem", ""); }, "key.pem holds no private key"},
      {"another server's key",
       [&](const std::string& d) {
         fs::copy_file(other.path + "/key.pem", d + "/key.pem", fs::copy_options::overwrite_existing);
       },
       "key.pem is not the key of"},
      {"another CA's server",
       [&](const std::string& d) {
         fs::copy_file(other.path + "/key.pem", d + "/key.pem", fs::copy_options::overwrite_existing);
         fs::copy_file(other.path + "/cert.pem", d + "/cert.pem", fs::copy_options::overwrite_existing);
       },
       "cert.pem is not signed by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder tmp;
    ASSERT_TRUE(testCa(tmp.path));
    c.spoil(tmp.path);
    const std::string spoilt = contents(tmp.path + "/ca.pem") + contents(tmp.path + "/cert.pem");
    std::string error;
    EXPECT_FALSE(testCa(tmp.path, &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_NE(error.find("remove"), std::string::npos) << error;
    // Left as they are: another server may be using them.
    EXPECT_EQ(contents(tmp.path + "/ca.pem") + contents(tmp.path + "/cert.pem"), spoilt);

    // The server says so instead of serving.
    TeamServer server(httpsIn(tmp.path));
    error.clear();
    EXPECT_FALSE(server.start(&error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }

  // A folder that cannot be made: the program ends with a failure.
  Folder tmp;
  put(tmp.path + "/file", "");
  std::string error;
  EXPECT_FALSE(testCa(tmp.path + "/file", &error));
  EXPECT_NE(error.find("cannot make " + tmp.path + "/file"), std::string::npos) << error;
  ServerProcess p({"--tls", tmp.path + "/file"});
  EXPECT_EQ(p.wait(10), 1);
}

// In-process, as the program's tests embed it: the event stream on the https
// port, and file storage on its own https port, where a file goes up and
// comes back whole, each way storage answers reading through TLS.
TEST(TlsInProcess, EventStreamAndFileStorageGoOverHttps) {
  Folder tmp;
  TeamServer server(httpsIn(tmp.path));
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_EQ(server.base().rfind("https://127.0.0.1:", 0), 0u) << server.base();
  ASSERT_EQ(server.storageBase().rfind("https://127.0.0.1:", 0), 0u) << server.storageBase();
  ASSERT_NE(server.storageBase(), server.base());

  Trust trust(tmp.path + "/ca.pem");
  const crew::Headers asJson{{"Content-Type", "application/json"}};
  auto minted = call("POST", server.base() + "/_control/tokens", "{}", asJson);
  ASSERT_TRUE(minted.ok()) << minted.error.message();
  crew::Headers auth = asJson;
  auth.emplace_back("Authorization", "Bearer " + json::parse(minted.body).value("access_token", ""));

  // An event queued before the stream opens comes down it.
  auto queued = call("POST", server.base() + "/_control/events", R"({"kind":"over-tls"})", asJson);
  ASSERT_EQ(queued.status, 200) << queued.body;
  crew::HttpRequest listen;
  listen.url = server.base() + "/mcp?listen=1";
  listen.headers = auth;
  listen.reuse = false;
  listen.timeout = 30;
  int streamStatus = 0;
  std::string streamed;
  listen.onHead = [&](int status, const crew::Headers&) { streamStatus = status; };
  listen.onBody = [&](std::string_view piece) {
    streamed += piece;
    return streamed.find("over-tls") == std::string::npos;
  };
  auto stream = crew::net().send(listen);
  EXPECT_EQ(streamStatus, 200);
  EXPECT_NE(streamed.find(R"("kind":"over-tls")"), std::string::npos) << streamed << stream.error.message();

  auto files = [&](const json& body) {
    auto r = call("POST", server.base() + "/api/david/v1/files", body.dump(), auth);
    EXPECT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };

  // Larger than one TLS record and one piece of the storage's buffer.
  std::string bytes(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  json up = files({{"action", "upload"},
                   {"team", "team-local"},
                   {"name", "notes.bin"},
                   {"size", static_cast<long long>(bytes.size())}});
  std::string uploadUrl = up.value("upload_url", "");
  ASSERT_EQ(uploadUrl.rfind(server.storageBase() + "/", 0), 0u) << up.dump();

  // Refused before the body is read: the answer still arrives whole.
  auto short1 = call("PUT", uploadUrl, bytes.substr(1));
  ASSERT_TRUE(short1.ok()) << short1.error.message();
  EXPECT_EQ(short1.status, 400);
  EXPECT_NE(short1.body.find("the file has " + std::to_string(bytes.size())), std::string::npos) << short1.body;

  auto whole = call("PUT", uploadUrl, bytes);
  ASSERT_TRUE(whole.ok()) << whole.error.message();
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["sha256"], crew::hexLower(crew::net().sha256(bytes)));

  // The head and the body in one record, more than one read of the head
  // takes: the rest of the body is with TLS already, not on the socket.
  const std::string small = bytes.substr(0, 12000);
  json up2 = files({{"action", "upload"},
                    {"team", "team-local"},
                    {"name", "small.bin"},
                    {"size", static_cast<long long>(small.size())}});
  std::string target = up2.value("upload_url", "").substr(server.storageBase().size());
  std::string authority = server.storageBase().substr(8);
  TlsAnswer answer = tlsExchange(std::stoi(authority.substr(authority.find(':') + 1)), tmp.path + "/ca.pem",
                                 "PUT " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: " +
                                     std::to_string(small.size()) + "\r\nConnection: close\r\n\r\n" + small);
  EXPECT_EQ(answer.text.rfind("HTTP/1.1 200 ", 0), 0u) << answer.text;
  EXPECT_NE(answer.text.find(crew::hexLower(crew::net().sha256(small))), std::string::npos) << answer.text;
  EXPECT_TRUE(answer.closedCleanly);

  std::string link = files({{"action", "download"}, {"file", up["file"]["id"]}}).value("url", "");
  ASSERT_EQ(link.rfind(server.storageBase() + "/", 0), 0u) << link;
  struct Case {
    const char* name;
    json fault;  // for the next GET
    crew::Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"whole", nullptr, {}, 200, bytes},
      {"from a range", nullptr, {{"Range", "bytes=1000-"}}, 206, bytes.substr(1000)},
      // Ended by the close alone.
      {"without a length", {{"on", "GET"}, {"no_length", "close"}}, {}, 200, bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      auto f = call("POST", server.base() + "/_control/storage", json{{"faults", c.fault}}.dump(), asJson);
      ASSERT_EQ(f.status, 200) << f.body;
    }
    auto r = call("GET", link, "", c.headers);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
  }
}

}  // namespace
}  // namespace teamserver::test
