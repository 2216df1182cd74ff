// `david`: the MCP server through which an AI assistant uses the team
// server's David tools with this computer's sign-in. It relays each JSON-RPC
// message from standard input to the team server's MCP endpoint with the
// user's access token and writes the answers to standard output; signed out,
// it answers by itself and offers the one tool david_sign_in.
#pragma once

#include "json.h"

#include <string>
#include <string_view>
#include <vector>

namespace crew {

// One JSON-RPC message of an endpoint's answer, as the line the client gets.
struct AnswerMessage {
  std::string line;  // one compact line of JSON, without the newline
  OrderedJson value;
};

// The messages an answer of the MCP endpoint carries. An event stream gives
// one message per event (its data lines joined), or, when the joined data is
// no message, one per data line that is; any other body is one message when
// it is one. A message is a JSON-RPC object ("jsonrpc": "2.0") or a list of
// them; one spread over lines is written again as one compact line. Empty
// pieces, error pages and any other JSON give nothing.
std::vector<AnswerMessage> answerMessages(std::string_view contentType, std::string_view body);

// The local answer to a request while this computer is not signed in.
OrderedJson offlineAnswer(const OrderedJson& id, const std::string& method);

// The relay until its input ends; the exit status.
int davidServer();

}  // namespace crew
