/*
 * Turns JSON text into values and values back into text. On the way in, readable first repairs bad
 * UTF-8 and lone surrogates, then the library's parser sends events to Builder, which assembles
 * the value, or to Shape, which only notes whether it is an object. On the way out, write walks
 * the value recursively and the encode functions drop its partial output when it fails. Exact
 * numbers travel through both as tagged binary values, whose text is checked only when it is
 * written.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace crew {

// The text is not checked here. One that is no JSON number, such as "01", makes the writer fail
// later.
Json exactNumber(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactNumberSubtype);
}

bool isExact(const Json& v) {
  // has_subtype comes first because a binary value need not carry a subtype.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kExactNumberSubtype;
}

std::string exactText(const Json& v) {
  if (!isExact(v)) return {};
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

namespace {

// Builds the value from the parser's events. The parser itself is not
// recursive, and this builder is not either, so deep input cannot overflow
// the stack; the depth bound protects whoever walks the value later.
template <class J>
class Builder {
 public:
  // negativeZeros: the places, counted among the numbers of the text, of
  // those written "-0".
  Builder(bool exact, std::vector<std::size_t> negativeZeros)
      : exact_(exact), negativeZeros_(std::move(negativeZeros)) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool b) { return put(J(b)); }
  // The parser sends negative integers here and the others to number_unsigned. "-0" arrives as
  // plain 0, so only its recorded place can tell that it had a sign.
  bool number_integer(typename J::number_integer_t n) {
    if (nextIsNegativeZero()) return put(exactValue("-0"));
    return put(J(n));
  }
  bool number_unsigned(typename J::number_unsigned_t n) {
    // Called for its count alone: a number left uncounted would shift the places of all later
    // ones.
    nextIsNegativeZero();
    return put(J(n));
  }
  bool number_float(typename J::number_float_t d, const std::string& text) {
    nextIsNegativeZero();
    // Integers too large for 64 bits also arrive as floats, so with exact set 18446744073709551616
    // keeps all its digits.
    if (!exact_) return put(J(d));
    return put(exactValue(text));
  }
  bool string(std::string& s) { return put(J(std::move(s))); }
  bool binary(typename J::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(J::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  J result;

 private:
  static J exactValue(std::string_view text) {
    return J::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactNumberSubtype);
  }
  // Counts one number; true when it is one written "-0". Numbers come in
  // the order of the text.
  bool nextIsNegativeZero() {
    // For "[-0, 5, -0]" the places are 0 and 2: the first call hits at 0, the second misses at 1
    // and the third hits at 2.
    bool hit = nextZero_ < negativeZeros_.size() && negativeZeros_[nextZero_] == numbers_;
    if (hit) ++nextZero_;
    ++numbers_;
    return hit;
  }

  // Stores a value where the parser now stands and returns its address, which open keeps for
  // containers. The address stays good while the container is open, since its parent grows only
  // after the container has been closed and popped.
  J* put(J v, bool* ok) {
    *ok = true;
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2.
    J& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(J v) {
    bool ok = false;
    put(std::move(v), &ok);
    return ok;
  }
  bool open(J container) {
    // With 1000 containers open, the next one is refused, which ends the parse.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) return false;
    bool ok = false;
    // The empty container is placed in its parent first and filled there, so keys inside it may
    // overwrite key_.
    J* at = put(std::move(container), &ok);
    stack_.push_back(at);
    return ok;
  }
  bool close() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    return true;
  }

  bool exact_;
  std::vector<std::size_t> negativeZeros_;
  std::size_t nextZero_ = 0;
  std::size_t numbers_ = 0;
  // The latest key read, used by the next value put into an object.
  std::string key_;
  // The open containers, outermost first; they point into result, so the builder must stay in
  // place during a parse.
  std::vector<J*> stack_;
};

constexpr std::size_t kNone = std::string_view::npos;

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  // Too few bytes left is treated like a bad digit. "00e9" gives 14 * 16 + 9 = 233.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    if (c >= '0' && c <= '9') {
      v = v * 16 + (c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + (c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = v * 16 + (c - 'A' + 10);
    } else {
      return -1;
    }
  }
  return v;
}

// Where the first \u escape of a surrogate that is not half of a pair
// begins, at or after `from` (which must be where an escape may begin), or
// kNone. A backslash in a JSON text always begins an escape of two bytes,
// or six for \u, so stepping from one escape to the next finds them all.
std::size_t loneSurrogate(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('\\', from); i != kNone && i + 1 < s.size(); i = s.find('\\', i)) {
    int u = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    // The -1 of a malformed escape passes here as well, leaving it for the parser to refuse.
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int low = hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    return i;
  }
  return kNone;
}

// Which numbers of the text, counted in order, are written "-0": as an
// integer it would lose its sign, so exact numbers keep it as text. Texts
// where "-0" never stands alone are passed over after one search.
std::vector<std::size_t> negativeZeros(std::string_view s) {
  std::vector<std::size_t> out;
  auto numberByte = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  bool any = false;
  for (std::size_t i = s.find("-0"); i != kNone && !any; i = s.find("-0", i + 1)) {
    // "-0.5" and "-01" do not count, while "-0," does. A hit inside a string or in "1e-0" only
    // costs the full scan below.
    any = i + 2 == s.size() || !numberByte(s[i + 2]);
  }
  if (!any) return out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      // Skip the text, escapes included.
      for (++i; i < s.size();) {
        std::size_t j = s.find_first_of("\"\\", i);
        if (j == kNone) return out;
        // A backslash takes the byte after it along, so an escaped quote does not end the string.
        i = s[j] == '"' ? j + 1 : j + 2;
        if (s[j] == '"') break;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the whole run of number bytes, so "1e-0" is one number, as it is for the parser, and
      // its "-0" is not seen alone.
      std::size_t start = i;
      while (i < s.size() && numberByte(s[i])) ++i;
      if (s.substr(start, i - start) == "-0") out.push_back(count);
      ++count;
    } else {
      ++i;
    }
  }
  return out;
}

// The text as the parser reads it, in clean when it had to change.
std::string_view readable(std::string_view text, std::string& clean) {
  bool cleaned = false;
  if (!isValidUTF8(text)) {
    clean = validUTF8(text);
    // From here text points into clean, so the caller must keep clean alive as long as it uses the
    // result.
    text = clean;
    cleaned = true;
  }
  // A lone surrogate escape (a text cut inside an emoji, say) is read as
  // U+FFFD, as ordinary decoders do, rather than losing the whole value.
  // The escape "\ufffd" is as long as the one it replaces.
  if (std::size_t at = loneSurrogate(text, 0); at != kNone) {
    // When clean already holds the repaired text, text is a view of it and needs no copying.
    if (!cleaned) clean.assign(text);
    for (; at != kNone; at = loneSurrogate(clean, at + 6)) clean.replace(at + 2, 4, "fffd");
    text = clean;
  }
  return text;
}

// Follows the parser's events as Builder does, keeping nothing but the
// depth and the kind of the outermost value.
class Shape {
 public:
  bool null() { return put(false); }
  bool boolean(bool) { return put(false); }
  bool number_integer(Json::number_integer_t) { return put(false); }
  bool number_unsigned(Json::number_unsigned_t) { return put(false); }
  bool number_float(Json::number_float_t, const std::string&) { return put(false); }
  bool string(std::string&) { return put(false); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool object = false;

 private:
  bool put(bool isObject) {
    // Only the outermost value is met at depth 0, because open calls this before it raises the
    // depth.
    if (depth_ == 0) object = isObject;
    return true;
  }
  bool open(bool isObject) {
    // The same bound as in Builder, so that firstIsObject and parseFirstJSON agree on deep input.
    if (depth_ >= kMaxJsonDepth) return false;
    put(isObject);
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_ == 0) return false;
    --depth_;
    return true;
  }
  int depth_ = 0;
};

// The places of "-0" are looked up only with exact set. Without it the list is empty, and "-0"
// becomes the integer 0. With strict off, the parser stops after the first value.
template <class J>
std::optional<J> parse(std::string_view text, bool exact, bool strict) {
  std::string clean;
  text = readable(text, clean);
  Builder<J> b(exact, exact ? negativeZeros(text) : std::vector<std::size_t>());
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(b.result);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one (overlong forms, surrogates and values above U+10FFFF are
// invalid).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte has a range that depends on the first. ED A0 80 would encode the
  // surrogate U+D800, and is refused because A0 is above 9F; E0 80 80 would be overlong, and fails
  // because 80 is below A0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    auto ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return n;
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

void writeString(const std::string& s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
}

// Checks the JSON number grammar, since write copies exact text unquoted and anything else would
// break the output. "-0" and "1e+5" pass; "01" stops after the 0 with a byte left over and fails,
// as do "1." and "-".
bool validNumberText(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

// Appends to out and returns false on the first value it cannot write, leaving partial text
// behind. It recurses once per level, which the reader's depth bound keeps in check for parsed
// values.
template <class J>
bool write(const J& v, std::string& out, const std::string& indent = "", int depth = 0) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return true;
    // Kept apart from signed integers because values above the signed 64-bit maximum would turn
    // negative there.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no form for infinity or NaN.
      if (!std::isfinite(d)) return false;
      out += formatNumber(d);
      return true;
    }
    case nlohmann::json::value_t::string:
      writeString(v.template get_ref<const std::string&>(), out);
      return true;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      if (!b.has_subtype() || b.subtype() != kExactNumberSubtype) return false;
      std::string text(b.begin(), b.end());
      if (!validNumberText(text)) return false;
      out += text;
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!write(e, out, indent, depth + 1)) return false;
      }
      // An empty array stays "[]" even when indenting, as first is still true.
      if (!first) newline(depth);
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(it.key(), out);
        out += indent.empty() ? ":" : ": ";
        if (!write(it.value(), out, indent, depth + 1)) return false;
      }
      if (!first) newline(depth);
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> parseJSON(std::string_view text, bool exact) { return parse<Json>(text, exact, true); }

std::optional<OrderedJson> parseOrdered(std::string_view text, bool exact) {
  return parse<OrderedJson>(text, exact, true);
}

// The whole text is still repaired first; only the parser stops early.
std::optional<Json> parseFirstJSON(std::string_view text, bool exact) { return parse<Json>(text, exact, false); }

// The first value must be well formed to its end, so {"a": gives false although it opens like an
// object.
bool firstIsObject(std::string_view text) {
  std::string clean;
  text = readable(text, clean);
  Shape shape;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  return ok && shape.object;
}

std::optional<Json> parseObject(std::string_view text, bool exact) {
  auto v = parseJSON(text, exact);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::optional<std::string> encodeJSON(const Json& v) {
  std::string out;
  if (!write(v, out)) return std::nullopt;
  return out;
}

std::optional<std::string> encodeJSON(const OrderedJson& v) {
  std::string out;
  if (!write(v, out)) return std::nullopt;
  return out;
}

std::optional<std::string> encodeIndented(const OrderedJson& v, const std::string& indent) {
  std::string out;
  if (!write(v, out, indent)) return std::nullopt;
  return out;
}

std::string toJSON(const Json& v) { return encodeJSON(v).value_or(std::string()); }

// Goes through text, so a float 1.0 is written "1" and comes back as an integer, while 0.5 comes
// back as an exact number. Members start in the byte order of the source.
OrderedJson toOrdered(const Json& v) {
  auto text = encodeJSON(v);
  if (!text) return nullptr;
  return parseOrdered(*text, true).value_or(nullptr);
}
std::string toJSON(const OrderedJson& v) { return encodeJSON(v).value_or(std::string()); }

Json plainNumbers(const Json& v) {
  // "1.50" becomes 1.5 and "-0" becomes 0. Text that is no JSON becomes null.
  if (isExact(v)) return parseJSON(exactText(v)).value_or(Json());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(plainNumbers(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plainNumbers(it.value());
    return out;
  }
  return v;
}

std::string formatNumber(double d) {
  char buf[400];
  double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would be written "0e+00".
  bool expo = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, expo ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (expo) {
    // "1e-07" is written "1e-7", as JavaScript and most JSON writers do.
    std::size_t n = s.size();
    // "1.5e-07" has 7 characters with the 'e' at 3, so the '0' at 5 goes and "1.5e-7" is left.
    // "1e-10" has a '1' in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Replaces byte by byte, as writeString does, so both turn the same bad input into the same
    // number of U+FFFD.
    std::size_t n = utf8Length(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The result refers into v or to one shared null, so v must outlive it; do not keep the result of
// a call on a temporary.
const Json& member(const Json& v, std::string_view key) {
  static const Json missing;
  if (!v.is_object()) return missing;
  auto it = v.find(key);
  return it == v.end() ? missing : *it;
}

}  // namespace crew
