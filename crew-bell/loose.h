// Loose questions asked of single JSON values read from files, the team
// server, hook input and MCP arguments: is it set, what is it as a number or
// as text, are two values the same. They follow the truth and text rules of a
// dynamic scripting language (missing is "None", zero and empty are false).
#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

bool truthy(const Json& v);
// The value as a number: numbers, exact numbers, numeric texts (blanks around
// allowed) and booleans; nothing for the rest.
std::optional<double> number(const Json& v);
// number(), or the fallback when there is none.
double numberOr(const Json& v, double fallback);
// number() truncated toward zero and bounded to the 64-bit range, so that no
// out-of-range value reaches an integer conversion.
std::optional<std::int64_t> integer(const Json& v);
std::string looseText(const Json& v);
std::string textIfSet(const Json& v);
bool sameValue(const Json& a, const Json& b);
// The text trimmed and, when longer than n code points, cut to n-1 of them
// followed by "…".
std::string clip(std::string_view text, std::size_t n);

// Reads a decimal floating-point text completely (no blanks allowed).
std::optional<double> parseDouble(std::string_view text);
// Reads a base-10 signed 64-bit integer completely.
std::optional<std::int64_t> parseInt(std::string_view text);
std::string_view trimSpace(std::string_view text);
// ASCII letters in lower case; other bytes as they are.
std::string lowerAscii(std::string_view text);
bool endsWith(std::string_view text, std::string_view tail);
// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Version a is earlier than version b (two or three unsigned numbers).
bool earlierVersion(std::string_view a, std::string_view b);
// The value as a text when it is one, else an empty text.
std::string stringOrEmpty(const Json& v);

// A field of a record read by the rules above, once: its value as received
// (null when missing), its text and whether it is set.
struct LooseField {
  Json value;
  std::string text = "None";  // looseText
  bool set = false;           // truthy

  static LooseField of(const Json& v);
  // textIfSet
  std::string ifSet() const { return set ? text : std::string(); }
  // stringOrEmpty
  std::string ifString() const { return value.is_string() ? text : std::string(); }
};

}  // namespace crew
