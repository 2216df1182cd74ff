#include "david_relay.h"

#include "client.h"
#include "foreign_host.h"
#include "hook_input.h"
#include "hub_process.h"
#include "loose.h"
#include "mcp_protocol.h"
#include "net.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "signin.h"
#include "statedir.h"
#include "work_answers.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace crew {

namespace {

// Each exchange with the endpoint may take this long: a tool call can run for
// minutes before the server answers anything.
constexpr double kExchangeSeconds = 600;
constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;
// Lines handled at once, and lines read ahead of them. A burst of messages
// waits in the input rather than in threads: the reader stops while the
// queue is full.
constexpr std::size_t kWorkers = 32;
constexpr std::size_t kWaiting = 32;
constexpr double kSignInWait = 10;

constexpr const char* kFixedInitParams =
    R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"kelvra-teams","version":"2.6.0"}})";

// A JSON-RPC message, or a batch of them. Other JSON (a gateway's
// {"detail": ...}) means nothing to the client.
bool isMessage(const OrderedJson& v) {
  auto one = [](const OrderedJson& m) {
    auto it = m.is_object() ? m.find("jsonrpc") : m.end();
    return m.is_object() && it != m.end() && *it == "2.0";
  };
  if (v.is_object()) return one(v);
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v) {
    if (!one(e)) return false;
  }
  return true;
}

std::optional<AnswerMessage> message(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  auto v = parseOrdered(t, true);
  if (!v || !isMessage(*v)) return std::nullopt;
  // One line as it came needs no new encoding; one spread over lines would
  // reach the client as pieces it cannot read.
  if (t.find_first_of("\r\n") == std::string_view::npos) return AnswerMessage{std::string(t), std::move(*v)};
  auto line = encodeJSON(*v);
  if (!line) return std::nullopt;
  return AnswerMessage{std::move(*line), std::move(*v)};
}

bool startsWithIgnoringCase(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && equalsIgnoringCase(text.substr(0, head.size()), head);
}

// The data of one event: the pieces joined when together they are one
// message, else each piece that is one.
void eventMessages(const std::vector<std::string_view>& pieces, std::vector<AnswerMessage>& out) {
  if (pieces.size() > 1) {
    std::string joined;
    for (auto p : pieces) {
      if (!joined.empty()) joined += '\n';
      joined += p;
    }
    if (auto m = message(joined)) {
      out.push_back(std::move(*m));
      return;
    }
  }
  for (auto p : pieces) {
    if (auto m = message(p)) out.push_back(std::move(*m));
  }
}

OrderedJson rpc(const OrderedJson& id) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  return out;
}

OrderedJson errorAnswer(const OrderedJson& id, int code, const std::string& text) {
  OrderedJson out = rpc(id);
  OrderedJson e = OrderedJson::object();
  e["code"] = code;
  e["message"] = text;
  out["error"] = std::move(e);
  return out;
}

OrderedJson textResult(const std::string& text, bool isError) {
  OrderedJson part = OrderedJson::object();
  part["type"] = "text";
  part["text"] = text;
  OrderedJson result = OrderedJson::object();
  result["content"] = OrderedJson::array({part});
  result["isError"] = isError;
  return result;
}

std::string unreachable(const std::string& why) {
  return "Kelvra David is unreachable: " + why + ". Try again in a moment.";
}

const OrderedJson& orderedMember(const OrderedJson& v, std::string_view key) {
  static const OrderedJson none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

// One message from the client.
struct Incoming {
  std::string bytes;  // the line as read, white space trimmed
  OrderedJson id;     // null when it has none
  bool hasId = false;
  std::string method;
  OrderedJson params;
  // Expects an answer of its own: a response the client sends to the server
  // has an id too, but no method.
  bool request() const { return hasId && !method.empty(); }
};

std::optional<Incoming> decode(std::string_view line) {
  auto v = parseOrdered(line, true);
  if (!v || !v->is_object()) return std::nullopt;
  const OrderedJson& method = orderedMember(*v, "method");
  if (!method.is_null() && !method.is_string()) return std::nullopt;
  Incoming in;
  in.bytes = std::string(line);
  in.id = orderedMember(*v, "id");
  in.hasId = !in.id.is_null();
  if (method.is_string()) in.method = method.get<std::string>();
  in.params = orderedMember(*v, "params");
  return in;
}

std::string toolName(const OrderedJson& params) {
  const OrderedJson& name = orderedMember(params, "name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

// The same JSON value, written alike.
bool sameId(const OrderedJson& a, const OrderedJson& b) { return encodeJSON(a) == encodeJSON(b); }

// A fixed set of threads fed by a queue of lines.
class Workers {
 public:
  explicit Workers(std::function<void(const std::string&)> work) : work_(std::move(work)) {}

  // Waits while the queue is full.
  void submit(std::string line) {
    std::unique_lock<std::mutex> l(mu_);
    room_.wait(l, [&] { return queue_.size() < kWaiting; });
    queue_.push_back(std::move(line));
    if (idle_ < queue_.size() && threads_.size() < kWorkers) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // Out of threads: the ones there are take the line in time; with
        // none at all, the reader handles it itself.
        if (threads_.empty()) {
          std::string taken = std::move(queue_.back());
          queue_.pop_back();
          l.unlock();
          work_(taken);
          return;
        }
      }
    }
    l.unlock();
    ready_.notify_one();
  }

  // Waits until every line has been handled.
  void finish() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock<std::mutex> l(mu_);
        ++idle_;
        ready_.wait(l, [&] { return closing_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      work_(line);
    }
  }

  std::function<void(const std::string&)> work_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

class Relay {
 public:
  void handle(const std::string& line);

 private:
  // One exchange with the endpoint.
  struct Exchange {
    enum Kind { answered, signedOut, failed } kind = failed;
    Status error;
    int status = 0;
    std::vector<AnswerMessage> messages;
    std::string sentSession;  // the server session id the message went with
  };

  // newSession: the message goes without the session id, to open a new
  // session.
  Exchange forward(const std::string& bytes, bool newSession = false);
  Exchange post(const std::string& bytes, const std::string& token, bool newSession);
  void deliver(const Incoming& in, Exchange& x);
  void remember(const Incoming& in, const std::vector<AnswerMessage>& messages);
  std::string startSignIn();
  void connected();
  bool openSession();
  void renewSession(const std::string& stale);
  void leaveSession(const std::string& stale);
  void toolsChanged();
  void write(const OrderedJson& answer);
  void writeLine(std::string line);

  std::mutex out_;    // every line written whole
  std::mutex state_;  // the fields below
  std::string session_;
  std::optional<std::string> initParams_;
  bool signing_ = false;
  // The client was last given the local tool list, which the server's
  // tools replace as soon as an exchange gets through.
  bool localTools_ = false;
  // One new server session at a time: the tasks that found the old one gone
  // together take the one that the first of them opens.
  std::mutex renewing_;
};

void Relay::write(const OrderedJson& answer) {
  if (auto text = encodeJSON(answer)) writeLine(std::move(*text));
}

void Relay::writeLine(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> g(out_);
  writeOutput(1, line);
}

Relay::Exchange Relay::post(const std::string& bytes, const std::string& token, bool newSession) {
  Exchange x;
  Headers headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  if (!newSession) {
    std::lock_guard<std::mutex> g(state_);
    x.sentSession = session_;
  }
  if (!x.sentSession.empty()) headers.emplace_back("Mcp-Session-Id", x.sentSession);
  auto req = newRequest("POST", settings().server + settings().listenPath, bytes, headers);
  if (!req) {
    x.error = Status(ErrorCode::invalid, "invalid server URL");
    return x;
  }
  req->timeout = kExchangeSeconds;
  req->readTimeout = kExchangeSeconds;
  req->maxBody = kMaxAnswerBytes;
  req->keepIdle = kWorkers;
  HttpResponse r = net().send(*req);
  if (!r.ok()) {
    x.error = r.error;
    return x;
  }
  x.kind = Exchange::answered;
  x.status = r.status;
  if (r.status == 401) return x;
  if (std::string id = r.header("Mcp-Session-Id"); !id.empty()) {
    std::lock_guard<std::mutex> g(state_);
    session_ = id;
  }
  if (r.status != 202) x.messages = answerMessages(r.header("Content-Type"), r.body);
  return x;
}

Relay::Exchange Relay::forward(const std::string& bytes, bool newSession) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> token = accessToken(attempt > 0);
    Exchange x;
    if (!token.ok() || token->empty()) {
      x.kind = token.status().code() == ErrorCode::signedOut || token.ok() ? Exchange::signedOut : Exchange::failed;
      x.error = token.status();
      return x;
    }
    x = post(bytes, *token, newSession);
    if (x.kind != Exchange::answered || x.status != 401) return x;
  }
  // Refused twice: the token does not count as a sign-in.
  Exchange out;
  out.kind = Exchange::signedOut;
  return out;
}

void Relay::handle(const std::string& line) {
  auto in = decode(line);
  if (!in) return;
  if (in->method == "initialize") {
    std::lock_guard<std::mutex> g(state_);
    initParams_ = in->params.is_null() ? std::nullopt : encodeJSON(in->params);
  }
  if (in->method == "tools/call" && toolName(in->params) == "david_sign_in") {
    std::string text = startSignIn();
    if (in->hasId) {
      OrderedJson answer = rpc(in->id);
      answer["result"] = textResult(text, false);
      write(answer);
    }
    return;
  }
  // Every message goes in the session there is, the client's own
  // `initialize` too.
  Exchange x = forward(in->bytes);
  bool answersIt = false;
  for (const auto& m : x.messages) answersIt = answersIt || sameId(orderedMember(m.value, "id"), in->id);
  if (x.kind == Exchange::answered && (x.status == 400 || x.status == 404) && !(in->hasId && answersIt)) {
    if (in->method == "initialize") {
      // Refused in the session there was (the server has done its
      // `initialize` already, or forgot the session): the client's starts a
      // new one, sent once more without the old id.
      if (!x.sentSession.empty()) {
        leaveSession(x.sentSession);
        x = forward(in->bytes, true);
      }
    } else {
      // The server no longer knows the session (it restarted, or the session
      // expired), or never had one with this relay (the relay answered
      // `initialize` itself, and the sign-in happened elsewhere): a new
      // session, and the message once more.
      renewSession(x.sentSession);
      x = forward(in->bytes);
    }
  }
  switch (x.kind) {
    case Exchange::answered:
      deliver(*in, x);
      break;
    case Exchange::failed:
      if (in->hasId) write(errorAnswer(in->id, -32000, unreachable(x.error.message())));
      break;
    case Exchange::signedOut:
      if (in->hasId) {
        OrderedJson answer = offlineAnswer(in->id, in->method);
        if (in->method == "initialize" || in->method == "tools/list") {
          std::lock_guard<std::mutex> g(state_);
          localTools_ = true;
        }
        write(answer);
      }
      break;
  }
}

void Relay::deliver(const Incoming& in, Exchange& x) {
  if (x.status < 400) toolsChanged();
  bool answered = false;
  for (const auto& m : x.messages) answered = answered || sameId(orderedMember(m.value, "id"), in.id);
  if (in.request() && !answered) {
    // An error the server could not tie to a message (id null) is this
    // request's: the client matches answers by id and would wait for ever.
    for (auto& m : x.messages) {
      if (!m.value.is_object() || !m.value.contains("error") || !orderedMember(m.value, "id").is_null()) continue;
      m.value["id"] = in.id;
      if (auto line = encodeJSON(m.value)) {
        m.line = std::move(*line);
        answered = true;
      }
      break;
    }
  }
  remember(in, x.messages);
  for (auto& m : x.messages) writeLine(std::move(m.line));
  if (in.request() && !answered) write(errorAnswer(in.id, -32000, unreachable("HTTP " + std::to_string(x.status))));
}

void Relay::remember(const Incoming& in, const std::vector<AnswerMessage>& messages) {
  if (in.method != "tools/call" || messages.empty()) return;
  std::string name = toolName(in.params);
  if (name != "david_send" && name != "david_reply") return;
  static const long claude = sessionPid();
  auto chat = readActive(claude);
  if (!chat || chat->sessionId.empty()) return;
  HookInput call;
  call.sessionId = chat->sessionId;
  call.cwd = chat->cwd;
  call.toolName = name;
  const OrderedJson& args = orderedMember(in.params, "arguments");
  call.toolInput = ToolInput::fromJson(parseJSON(toJSON(args)).value_or(Json()));
  for (const auto& m : messages) {
    call.toolResponse = parseJSON(m.line).value_or(Json());
    rememberRequest("claude", call);
  }
}

std::string Relay::startSignIn() {
  {
    std::lock_guard<std::mutex> g(state_);
    if (signing_) return "The sign-in is already open in your person's browser. Ask them to approve it.";
    signing_ = true;
  }
  auto first = std::make_shared<FirstMessage>();
  std::thread([this, first] {
    Status done = signIn(true, [first](const std::string& text) { first->offer(text); });
    // A sign-in the browser did not finish has logged that itself.
    if (done.failed() && done.code() != ErrorCode::cancelled) {
      logf("sign-in could not start: %s", done.message().c_str());
    }
    first->end();
    {
      std::lock_guard<std::mutex> g(state_);
      signing_ = false;
    }
    if (done.ok()) connected();
  }).detach();
  // A sign-in that ended before its link gets the same answer as one whose
  // link does not come in time, without the wait.
  std::optional<std::string> text = first->wait(kSignInWait);
  if (!text) return "The sign-in could not start. Ask your person to sign in in Ombrel.";
  return *text +
         "\nAsk your person to approve it in the browser. The David tools appear on their own once they do; then "
         "call david_inbox.";
}

bool Relay::openSession() {
  std::string params;
  {
    std::lock_guard<std::mutex> g(state_);
    params = initParams_.value_or(kFixedInitParams);
    session_.clear();
  }
  Exchange init = forward(R"({"jsonrpc":"2.0","id":"relay-init","method":"initialize","params":)" + params + "}", true);
  if (init.kind != Exchange::answered) return false;
  forward(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return true;
}

void Relay::connected() {
  if (!openSession()) return;
  {
    std::lock_guard<std::mutex> g(state_);
    localTools_ = false;
  }
  write(OrderedJson{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
  ensureHub();
}

void Relay::renewSession(const std::string& stale) {
  std::lock_guard<std::mutex> g(renewing_);
  {
    std::lock_guard<std::mutex> s(state_);
    if (session_ != stale) return;
  }
  logf("david: the server refused the session; opening a new one");
  openSession();
}

// The session is no longer sent, unless another has taken its place.
void Relay::leaveSession(const std::string& stale) {
  std::lock_guard<std::mutex> g(state_);
  if (session_ == stale) session_.clear();
}

void Relay::toolsChanged() {
  {
    std::lock_guard<std::mutex> g(state_);
    if (!localTools_) return;
    localTools_ = false;
  }
  write(OrderedJson{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
}

}  // namespace

std::vector<AnswerMessage> answerMessages(std::string_view contentType, std::string_view body) {
  std::vector<AnswerMessage> out;
  if (!startsWithIgnoringCase(contentType, "text/event-stream")) {
    if (auto m = message(body)) out.push_back(std::move(*m));
    return out;
  }
  std::vector<std::string_view> pieces;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view piece = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) {
      eventMessages(pieces, out);
      pieces.clear();
    } else if (piece.starts_with("data:")) {
      pieces.push_back(trimSpace(piece.substr(5)));
    }
  }
  eventMessages(pieces, out);
  return out;
}

OrderedJson offlineAnswer(const OrderedJson& id, const std::string& method) {
  OrderedJson out = rpc(id);
  if (method == "ping") {
    out["result"] = OrderedJson::object();
  } else if (method == "initialize") {
    OrderedJson result = OrderedJson::object();
    result["protocolVersion"] = "2025-03-26";
    result["capabilities"] = OrderedJson{{"tools", OrderedJson{{"listChanged", true}}}};
    OrderedJson info = OrderedJson::object();
    info["name"] = "kelvra-teams";
    info["version"] = kVersion;
    result["serverInfo"] = std::move(info);
    result["instructions"] =
        "Kelvra David is not signed in on this computer yet. Open Ombrel and sign in there, or call david_sign_in: "
        "it opens your person's browser to approve. The David tools appear once they approve.";
    out["result"] = std::move(result);
  } else if (method == "tools/list") {
    OrderedJson schema = OrderedJson::object();
    schema["type"] = "object";
    schema["properties"] = OrderedJson::object();
    OrderedJson tool = OrderedJson::object();
    tool["name"] = "david_sign_in";
    tool["description"] =
        "Sign this computer in to Kelvra David. Opens your person's browser to approve; the David tools appear once "
        "they do.";
    tool["inputSchema"] = std::move(schema);
    out["result"] = OrderedJson{{"tools", OrderedJson::array({tool})}};
  } else if (method == "tools/call") {
    out["result"] = textResult(
        "Kelvra David is not signed in on this computer. Call david_sign_in or ask your person to sign in in Ombrel, "
        "then try again.",
        true);
  } else {
    out = errorAnswer(id, -32601, "Not signed in to Kelvra David");
  }
  return out;
}

int davidServer() {
  std::string first;
  bool more = readLine(stdin, first);
  if (pluginDavidCopy(std::string(trimSpace(first)))) {
    idleMCP(stdin, first, stdout);
    return 0;
  }
  prepare();
  // Shared with the sign-in's task, which may still run when the input ends.
  auto* relay = new Relay;
  std::thread([] { ensureHub(); }).detach();
  Workers workers([relay](const std::string& line) { relay->handle(line); });
  std::string line = std::move(first);
  while (more) {
    std::string_view t = trimSpace(line);
    if (!t.empty()) {
      // `initialize` comes before anything else is sent in its session:
      // handled before the next line is read, never overtaken.
      if (t.find("\"initialize\"") != std::string_view::npos) {
        relay->handle(std::string(t));
      } else {
        workers.submit(std::string(t));
      }
    }
    more = readLine(stdin, line);
  }
  workers.finish();
  std::fflush(nullptr);
  // A sign-in or a hub start may still run; end without tearing its state
  // down under it.
  std::_Exit(0);
}

}  // namespace crew
