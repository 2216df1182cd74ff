// The JSON layer every component uses: nlohmann::json for the values, plus
// what the program needs beyond it:
//   - exact numbers: a number kept as the text it was received as (events,
//     JSON-lines files and some replies pass numbers on unchanged);
//   - one compact writer: no indentation, object keys in byte order, "<", ">"
//     and "&" escaped as \u003c \u003e \u0026, invalid UTF-8 written as U+FFFD;
//   - a reader that never throws, accepts invalid UTF-8 in texts and escapes
//     of lone surrogates (both read as U+FFFD) and bounds the nesting depth.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace crew {

// Objects keep their keys in a std::map, so iteration (and so writing) is in
// byte order of the keys.
using Json = nlohmann::json;
// For the few replies whose members have a fixed order of their own.
using OrderedJson = nlohmann::ordered_json;

// An exact number is held as a binary value with this subtype: no other part
// of the program makes binary values, so the tag cannot be confused.
inline constexpr std::uint64_t kExactNumberSubtype = 0x4e;  // 'N'

Json exactNumber(std::string_view text);
bool isExact(const Json& v);
// The received text of an exact number; empty for anything else.
std::string exactText(const Json& v);

// Deepest nesting the reader accepts; deeper input is refused as malformed so
// that nothing later can run out of stack on it.
inline constexpr int kMaxJsonDepth = 1000;

// Parses text holding exactly one JSON value (white space around it allowed).
// With exact set, numbers that are not plain integers are kept as exact
// numbers, and so is -0, whose sign no integer holds. Nothing on any
// malformed input.
std::optional<Json> parseJSON(std::string_view text, bool exact = false);
// parseJSON keeping the members of objects in their order.
std::optional<OrderedJson> parseOrdered(std::string_view text, bool exact = false);
// Parses the first JSON value of the text and ignores what follows it.
std::optional<Json> parseFirstJSON(std::string_view text, bool exact = false);
// Whether parseFirstJSON gives an object, found without building the value.
bool firstIsObject(std::string_view text);
// parseJSON, then nothing unless the value is an object.
std::optional<Json> parseObject(std::string_view text, bool exact = false);

// The compact writer. Nothing when the value cannot be written (a number that
// is not finite).
std::optional<std::string> encodeJSON(const Json& v);
std::optional<std::string> encodeJSON(const OrderedJson& v);
// The writer with each member and element on a line of its own, indented by
// `indent` per level, and one space after each colon.
std::optional<std::string> encodeIndented(const OrderedJson& v, const std::string& indent);
// encodeJSON, or an empty text when the value cannot be written.
std::string toJSON(const Json& v);
std::string toJSON(const OrderedJson& v);

// The writer's form of a finite double: integers without a fraction, plain
// notation from 1e-6 up to 1e21 and exponent notation outside that range
// (the shortest digits that read back as the same value).
std::string formatNumber(double d);

// The value as an object-order-keeping JSON value (numbers kept exact); null
// when it cannot be written.
OrderedJson toOrdered(const Json& v);
// The value with every exact number turned into the number that reading
// without exact numbers gives.
Json plainNumbers(const Json& v);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// The member of an object, or a null value when v is no object or has no such
// member ("missing" in the loose rules).
const Json& member(const Json& v, std::string_view key);

}  // namespace crew
