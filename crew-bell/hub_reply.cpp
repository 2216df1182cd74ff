/*
 * Turns request bodies into JSON values and JSON values into replies, so that handlers deal with
 * neither bytes nor headers.
 */
#include "hub_reply.h"

#include <string_view>
#include <utility>

namespace crew {

void writeOut(ServerResponse& res, int status, const Json& value) {
  res.status = status;
  res.contentType = "application/json";
  // A value that cannot be written gives an empty text, so the body is then just the newline.
  res.body = toJSON(value) + "\n";
}

void writeOut(ServerResponse& res, int status, const OrderedJson& value) {
  res.status = status;
  res.contentType = "application/json";
  res.body = toJSON(value) + "\n";
}

Body readBody(const ServerRequest& req) {
  Body b;
  std::string_view bytes = req.body;
  if (bytes.empty()) return b;
  b.empty = false;
  // What is left of a longer body is mostly cut mid-value and so ends up bad.
  if (bytes.size() > 1048576) bytes = bytes.substr(0, 1048576);
  auto v = parseJSON(bytes);
  if (!v) {
    b.bad = true;
  } else {
    b.value = std::move(*v);
  }
  return b;
}

}  // namespace crew
