/*
 * Checks how the client takes a string field from JSON, chooses a proxy from the environment,
 * builds requests and splits URLs. The proxy and request tests set environment variables under a
 * StateTest fixture. The request test also calls reloadSettings() after changing them and before
 * it builds the next request.
 */
#include "client.h"
#include "hub.h"
#include "loose.h"
#include "signin.h"
#include "statedir.h"
#include "stream.h"
#include "test_util.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

TEST(ClientField, MissingValues) {
  EXPECT_EQ(field(Json{{"a", "x"}}, "a").value(), "x");
  // A wrong type, an empty string and an absent key all give the same parse error, so a caller
  // cannot tell them apart.
  for (const Json& obj : {Json{{"a", 5}}, Json{{"a", ""}}, Json::object()}) {
    Result<std::string> e = field(obj, "a");
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.status().code(), ErrorCode::parse);
    EXPECT_EQ(e.status().message(), "missing a");
  }
}

class Proxies : public StateTest {};

TEST_F(Proxies, FromTheEnvironment) {
  // Both spellings are cleared first, so that a proxy configured on the machine running the tests
  // cannot decide the results.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    setEnv(v, std::nullopt);
  }
  auto proxyOf = [](const std::string& url) {
    auto p = proxyFor(parseUrl(url).value());
    return p ? p->host + ":" + std::to_string(p->port) : std::string("direct");
  };
  EXPECT_EQ(proxyOf("https://team.example/x"), "direct");
  setEnv("HTTPS_PROXY", "proxy.corp:3128");
  // The URL's scheme picks the variable. One value has a port but no scheme, the other a scheme
  // but no port, which comes back as port 80.
  setEnv("http_proxy", "http://plain.corp");
  EXPECT_EQ(proxyOf("https://team.example/x"), "proxy.corp:3128");
  EXPECT_EQ(proxyOf("http://team.example/x"), "plain.corp:80");
  // Loopback never goes through a proxy.
  EXPECT_EQ(proxyOf("http://127.0.0.1:4000/status"), "direct");
  EXPECT_EQ(proxyOf("http://localhost:4000/"), "direct");
  setEnv("no_proxy", "internal.example, .corp.example,other:8443");
  EXPECT_EQ(proxyOf("https://internal.example/"), "direct");
  EXPECT_EQ(proxyOf("https://a.corp.example/"), "direct");
  EXPECT_EQ(proxyOf("https://corp.example/"), "direct");
  EXPECT_EQ(proxyOf("https://other:8443/"), "direct");
  EXPECT_EQ(proxyOf("https://other/"), "proxy.corp:3128");
  EXPECT_EQ(proxyOf("https://notinternal.example/"), "proxy.corp:3128");
  setEnv("no_proxy", "*");
  EXPECT_EQ(proxyOf("https://team.example/"), "direct");
}

class Requests : public StateTest {};

TEST_F(Requests, TheHostOverrideGoesOnlyToTheServersOrigin) {
  setEnv("KELVRA_DAVID_URL", "https://David.Example:8443");
  setEnv("KELVRA_DAVID_HOST_HEADER", "david.inside.example");
  reloadSettings();
  // The "?" keeps a refused URL apart from a request that has no Host header, which reads as an
  // empty string.
  auto hostOf = [](const std::string& url) {
    auto req = newRequest("PUT", url, std::nullopt, {});
    EXPECT_TRUE(req.has_value()) << url;
    return req ? headerValue(req->headers, "Host") : std::string("?");
  };
  // The server's own origin, however its scheme and host are written.
  EXPECT_EQ(hostOf("https://david.example:8443/api/david/v1/files"), "david.inside.example");
  EXPECT_EQ(hostOf("HTTPS://DAVID.example:8443/x"), "david.inside.example");
  // Storage elsewhere keeps its own Host: another host, port or scheme.
  EXPECT_EQ(hostOf("https://storage.example:8443/put?sig=1"), "");
  // Without a written port https means 443, which is not the configured 8443.
  EXPECT_EQ(hostOf("https://david.example/x"), "");
  EXPECT_EQ(hostOf("http://david.example:8443/x"), "");
  // The default port written out is the same origin.
  setEnv("KELVRA_DAVID_URL", "https://david.example");
  reloadSettings();
  EXPECT_EQ(hostOf("https://david.example:443/x"), "david.inside.example");
  EXPECT_EQ(headerValue(newRequest("GET", "https://david.example/x", std::nullopt, {})->headers, "User-Agent"),
            "kelvra-crew-bell/2.6.0");
  // Links that are not http(s) make no request at all.
  EXPECT_FALSE(newRequest("PUT", "file:///etc/passwd", std::nullopt, {}));
  EXPECT_FALSE(newRequest("PUT", "ftp://david.example/x", std::nullopt, {}));
}

TEST(Urls, OnlyWebLinksParse) {
  EXPECT_FALSE(parseUrl("file:///etc/passwd"));
  EXPECT_FALSE(parseUrl("javascript:alert(1)"));
  EXPECT_FALSE(parseUrl("https://"));
  // A port must fit in 16 bits, so at most 65535.
  EXPECT_FALSE(parseUrl("https://host:99999/"));
  // One URL for several rules: the scheme is lowered, the user and the brackets are kept out of
  // the host, and the fragment is left out of the target.
  auto u = parseUrl("HTTPS://user@[::1]:8443/p?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/p?q=1");
  // An empty path becomes "/" even when a query follows the host directly.
  EXPECT_EQ(parseUrl("http://h?x")->target, "/?x");
}

}  // namespace
}  // namespace crew
