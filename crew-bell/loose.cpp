/*
 * Reads single JSON values by forgiving rules: whether they are set, and what they are as a number
 * or as text. The numeric path runs from number() through trimSpace() and parseDouble(), and
 * numberOr(), integer() and sameValue() build on it; looseText() and truthy() together feed
 * textIfSet() and LooseField::of(). Exact numbers arrive as binary JSON values that isExact()
 * recognises and are read back from their text. A text that cannot be read as a number gives
 * nothing instead of an exception.
 */
#include "loose.h"

#include <charconv>
#include <cmath>

namespace crew {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<double> exactValue(const Json& v) { return parseDouble(exactText(v)); }

}  // namespace

// The result is a view into the caller's text, so it is valid only while that text lives.
std::string_view trimSpace(std::string_view t) {
  while (!t.empty() && isSpace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && isSpace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

std::optional<double> parseDouble(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // from_chars refuses a leading "+", which a standard conversion accepts.
  if (t.front() == '+') {
    t.remove_prefix(1);
    // A second sign is refused here: with the "+" removed, from_chars would take the rest of "+-5"
    // as a good number.
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // A value out of the double range counts as unreadable.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> parseInt(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  // The end pointer must reach the end of the text, so "12x" and "1.5" are refused; so is a number
  // beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return n;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary: {
      if (!isExact(v)) return true;
      auto d = exactValue(v);
      // An exact number that does not fit a double cannot be compared with zero and counts as set.
      return !d || *d != 0;
    }
  }
  return false;
}

std::optional<double> number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return parseDouble(trimSpace(v.get_ref<const std::string&>()));
    case Json::value_t::binary:
      if (isExact(v)) return exactValue(v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

double numberOr(const Json& v, double fallback) { return number(v).value_or(fallback); }

std::optional<std::int64_t> integer(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  auto d = number(v);
  // NaN can come from a text, since from_chars accepts "nan", and it has no integer to truncate
  // to.
  if (!d || std::isnan(*d)) return std::nullopt;
  double t = std::trunc(*d);
  // As a double this bound is 2^63, one more than the largest 64-bit integer, hence >= and not >.
  // Infinities end at these bounds too.
  if (t >= 9223372036854775807.0) return INT64_MAX;
  if (t <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

std::string looseText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // A whole number below 1e15 prints without a point, so 3.0 gives "3". Finiteness is tested
      // first because casting an infinity to an integer is undefined.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<long long>(d));
      }
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      // Fixed notation can take more than 300 characters, as for 1e308 or 1e-308, and the buffer
      // holds the longest of them.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::binary:
      if (isExact(v)) return exactText(v);
      return toJSON(v);
    case Json::value_t::array:
    case Json::value_t::object:
      return toJSON(v);
  }
  return {};
}

std::string textIfSet(const Json& v) { return truthy(v) ? looseText(v) : std::string(); }

// Texts compare only with texts, so "1" and 1 differ, while true, 1 and 1.0 are the same. Two
// arrays or two objects are never the same, even with equal content, because neither has a number.
bool sameValue(const Json& a, const Json& b) {
  if (a.is_string() || b.is_string()) {
    return a.is_string() && b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  }
  auto x = number(a), y = number(b);
  if (x && y) return *x == *y;
  return a.is_null() && b.is_null();
}

std::string clip(std::string_view text, std::size_t n) {
  text = trimSpace(text);
  // Count code points by their first bytes; continuation bytes do not start one.
  std::size_t count = 0;
  std::size_t cut = text.size();  // byte offset after n-1 code points
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // With n = 3 and "abcde", the count is 2 at byte 2, so the cut falls there and the result is
      // "ab…", three code points in all.
      if (n > 0 && count == n - 1) cut = i;
      ++count;
    }
  }
  if (count <= n) return std::string(text);
  if (n == 0) return {};
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string stringOrEmpty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

LooseField LooseField::of(const Json& v) { return LooseField{v, looseText(v), truthy(v)}; }

// Parts compare as numbers, so "1.9" is earlier than "1.10". A missing third part counts as 0:
// "1.2" is earlier than "1.2.1" but not than "1.2.0". If either text is unreadable the answer is
// false.
bool earlierVersion(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v, std::uint32_t out[3]) {
    int parts = 0;
    out[2] = 0;
    while (true) {
      auto dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      // Refuses a fourth part before it could be written past out[2], and an empty part as in
      // "1..2" or "1.2.".
      if (parts == 3 || p.empty()) return false;
      std::uint64_t n = 0;
      for (char c : p) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so n never grows enough to wrap its 64 bits.
        if (n > 0xFFFFFFFFull) return false;
      }
      out[parts++] = static_cast<std::uint32_t>(n);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return parts >= 2;
  };
  std::uint32_t x[3], y[3];
  if (!parse(a, x) || !parse(b, y)) return false;
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return false;
}

}  // namespace crew
