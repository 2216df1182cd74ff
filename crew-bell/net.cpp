/*
 * Does the text and URL work behind HTTP: header lookup, base64, percent encoding, the splitting
 * of queries and URLs, and the choice of a proxy from the environment; it also carries a cancel
 * signal between threads. proxyFor() takes a Url as parseUrl() makes it and reads the proxy's own
 * address through the same parser, so both follow one set of rules. Apart from Cancel, nothing
 * here keeps state between calls. A URL that cannot be read gives an empty optional, while
 * urlDecode() keeps malformed escapes as they are.
 */
#include "net.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace crew {

namespace {

// The module carries this file but not the rest of the library, so it
// keeps its own small helpers.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first of repeated headers wins, and a missing header cannot be told from an empty one.
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return {};
}

void Cancel::cancel() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = true;
    stop = stop_;
  }
  // Called after the lock is released, so that stop can itself call clear() or onCancel() on this
  // object without a deadlock.
  if (stop) stop();
}

// When cancel() came first, stop runs at once on this thread instead of being stored, so the
// cancellation is not lost whichever call comes first. It must then hold a function, as it is
// called without a test.
void Cancel::onCancel(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!flag_) {
      stop_ = std::move(stop);
      return;
    }
  }
  stop();
}

// The flag stays set: after a cancel, a later onCancel() still runs its stop at once.
void Cancel::clear() {
  std::lock_guard<std::mutex> g(mu_);
  stop_ = nullptr;
}

std::optional<std::string> ServerRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string base64url(std::string_view bytes) {
  std::string s = base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Three bytes become four characters and a short rest is padded: "Man" gives "TWFu" and "M" gives
// "TQ==", since 77 >> 2 is 19 (T) and (77 & 3) << 4 is 16 (Q).
std::string base64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]),
         b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += a[b0 >> 2];
    out += a[((b0 & 3) << 4) | (b1 >> 4)];
    out += a[((b1 & 15) << 2) | (b2 >> 6)];
    out += a[b2 & 63];
  }
  if (i + 1 == bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    out += a[b0 >> 2];
    out += a[(b0 & 3) << 4];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    out += a[b0 >> 2];
    out += a[((b0 & 3) << 4) | (b1 >> 4)];
    out += a[(b1 & 15) << 2];
    out += '=';
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Form style, with a space as "+": "a b&c" gives "a+b%26c". Bytes of a UTF-8 character are escaped
// one by one.
std::string urlEncode(std::string_view text) {
  static const char* h = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += h[c >> 4];
      out += h[c & 15];
    }
  }
  return out;
}

// A "%" without two hex digits after it is kept as it stands: "%41" gives 4 * 16 + 1 = 65, an "A",
// while "%4" and "%zz" stay.
std::string urlDecode(std::string_view text, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // The order of the output depends on the names alone, and the stable sort keeps repeated names
  // in the order given.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += urlEncode(k) + "=" + urlEncode(v);
  }
  return out;
}

// Splits first and decodes after, so an escaped "&" or "=" stays part of its value. "a=1&&b" gives
// a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(urlDecode(part), "");
    } else {
      out.emplace_back(urlDecode(part.substr(0, eq)), urlDecode(part.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // The last "@" counts, so a userinfo that itself holds one stays out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  // A bracketed IPv6 host has colons of its own: "[::1]:8080" gives the host "::1", without
  // brackets, and the port 8080.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return std::nullopt;
  }
  u.port = u.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    int p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
      // Tested after each digit, so p cannot overflow however long the text is.
      if (p > 65535) return std::nullopt;
    }
    u.port = p;
  }
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target = "/" + u.target;
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  return u;
}

namespace {

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v && *v) return v;
  }
  return {};
}

bool isLoopback(const std::string& host) {
  std::string h = lower(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0 ||
         (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

bool noProxyMatches(const Url& url) {
  std::string list = envFirst({"no_proxy", "NO_PROXY"});
  if (list.empty()) return false;
  std::string host = lower(url.host);
  std::size_t i = 0;
  while (i <= list.size()) {
    auto comma = list.find(',', i);
    std::string entry = lower(list.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
    i = comma == std::string::npos ? list.size() + 1 : comma + 1;
    auto b = entry.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    entry = entry.substr(b, entry.find_last_not_of(" \t") - b + 1);
    if (entry == "*") return true;
    // An entry may name a port.
    if (auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      // Reached only with a single colon and no bracket in the entry, so a bare IPv6 address is
      // not split. "host:8080" counts for port 8080 alone, and the port is then removed before the
      // names are compared.
      if (entry.substr(colon + 1) != std::to_string(url.port)) continue;
      entry = entry.substr(0, colon);
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    // Matches whole labels only: "example.com" covers "api.example.com" but not "myexample.com",
    // where the byte before the match is not a dot.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Nothing means a direct connection, which is also the result when the proxy's address cannot be
// read. The scheme of the target, not that of the proxy, picks the variable.
std::optional<Url> proxyFor(const Url& url) {
  if (isLoopback(url.host) || noProxyMatches(url)) return std::nullopt;
  std::string p =
      url.scheme == "https" ? envFirst({"https_proxy", "HTTPS_PROXY"}) : envFirst({"http_proxy", "HTTP_PROXY"});
  if (p.empty()) return std::nullopt;
  // A proxy may be given as plain "host:3128", which parseUrl() would refuse without a scheme.
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return parseUrl(p);
}

}  // namespace crew
