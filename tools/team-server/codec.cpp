/*
 * Turns bytes and texts into the forms that URLs and PKCE use, and back, and checks PKCE texts and
 * loopback addresses. randomToken and s256 both end in base64url, whose alphabet needs no escaping
 * in a URL. parseForm splits a form and decodes its pieces with urlDecode, and firstValue looks
 * names up in the result. The functions share no state; the two that rely on OpenSSL throw when it
 * fails.
 */
#include "codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace teamserver {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1, 2 and 3 bytes take 2, 3 and 4 characters, and 32 bytes
  // take 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 128 up from turning negative and spilling into
  // the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A single left-over byte fills two characters, its last four bits padded with zeros: 0xFF
  // becomes "_w".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// n counts random bytes, not characters, so 32 gives a text of 43.
std::string randomToken(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return base64url(bytes);
}

std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // The digest is raw bytes that may include zeros, so its length is passed along.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool isPkceText(std::string_view s) {
  if (s.size() < 43 || s.size() > 128) return false;
  for (char c : s) {
    if (!unreserved(c)) return false;
  }
  return true;
}

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape that is cut short or has no hex digits stays as it stands, so "%zz" and a final
    // "%4" come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        // Skipping the line below keeps an escaped plus, %2B, a plus even in a form.
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9; a space becomes %20, not a plus.
std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Splits before decoding, so an escaped & or = stays inside its value. "a=b=c&&d" gives a with
// "b=c" and d with an empty value; repeated names all stay, in order.
Pairs parseForm(std::string_view s) {
  Pairs out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(urlDecode(part, true), "");
    } else {
      out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

// The pointer leads into pairs and lasts only as long as they do; null means the name is absent,
// unlike an empty value.
const std::string* firstValue(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool isLoopbackHttpUri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (uri.substr(0, kScheme.size()) != kScheme) return false;
  if (uri.find('#') != std::string_view::npos) return false;
  std::string_view rest = uri.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // Before an @ stands user information, so what looks like the host there would not be it.
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "80x".
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  }

  std::string h = toLower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  // v looks into h, so h has to stay alive and unchanged through the loop.
  std::string_view v = h;
  while (true) {
    size_t dot = v.find('.');
    std::string_view num = v.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
    // An empty part fails here, which covers an empty host, "127..1" and a trailing dot.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    v = v.substr(dot + 1);
  }
  // Short forms such as "127.1" end with two parts and are refused.
  return parts == 4;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace teamserver
