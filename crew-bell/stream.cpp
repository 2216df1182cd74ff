#include "stream.h"

#include "client.h"
#include "durations.h"
#include "hub.h"
#include "loose.h"
#include "settings.h"
#include "signin.h"
#include "state_file.h"
#include "statedir.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace crew {

namespace {

std::string_view trimmed(std::string_view s) { return trimSpace(s); }

// The "id" member of the JSON object that a data line begins, when the part
// of the line at hand holds it whole: a text (as written, without its
// quotes) or a number. Empty otherwise.
std::string leadingEventId(std::string_view line) {
  if (line.substr(0, 5) != "data:") return {};
  std::size_t i = line.find_first_not_of(' ', 5);
  if (i == std::string_view::npos || line[i] != '{') return {};
  auto blank = [&](std::size_t at) { return line.find_first_not_of(" \t\r\n", at); };
  // The end of the text that starts at the quote, past its closing quote.
  auto textEnd = [&](std::size_t at) {
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\\') {
        ++at;
      } else if (line[at] == '"') {
        return at + 1;
      }
    }
    return std::string_view::npos;
  };
  int depth = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      std::size_t end = textEnd(i);
      if (end == std::string_view::npos) return {};
      std::size_t next = blank(end);
      bool idKey =
          depth == 1 && line.substr(i, end - i) == "\"id\"" && next != std::string_view::npos && line[next] == ':';
      if (!idKey) {
        i = end;
        continue;
      }
      std::size_t v = blank(next + 1);
      if (v == std::string_view::npos) return {};
      if (line[v] == '"') {
        std::size_t vEnd = textEnd(v);
        return vEnd == std::string_view::npos ? std::string() : std::string(line.substr(v + 1, vEnd - v - 2));
      }
      std::size_t vEnd = line.find_first_not_of("+-.0123456789eE", v);
      if (vEnd == v || vEnd == std::string_view::npos) return {};
      return std::string(line.substr(v, vEnd - v));
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (depth <= 0) return {};
    ++i;
  }
  return {};
}

// Which event a skipped line or block belonged to, for its log line: the
// event's own id when the kept start of the line shows it, and the block's
// stream id when it came before. Empty when neither can be read.
std::string skippedEvent(const std::string& eventId, const SseParser::Block& block) {
  std::string out;
  if (!eventId.empty()) out = "event " + clip(eventId, 100);
  if (block.hasId && !block.id.empty() && block.id != eventId) {
    out += (out.empty() ? "stream id " : ", stream id ") + clip(block.id, 100);
  }
  return out.empty() ? out : " (" + out + ")";
}

}  // namespace

void SseParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (skipping_) {
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
      continue;
    }
    if (partial_.size() + piece.size() > limit_) {
      // What fits of the line is at hand once more, to name its event.
      partial_.append(piece.substr(0, limit_ - partial_.size()));
      logf("event-stream line over %zu bytes skipped%s", limit_,
           skippedEvent(leadingEventId(partial_), block_).c_str());
      partial_.clear();
      partial_.shrink_to_fit();
      // The block it belonged to is cut, so it is not passed on.
      blockTooLong_ = true;
      if (nl == std::string_view::npos) {
        skipping_ = true;
        return;
      }
      bytes.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece);
    bytes.remove_prefix(nl + 1);
    std::string l = std::move(partial_);
    partial_.clear();
    line(l);
  }
}

void SseParser::finish() {
  if (!partial_.empty() && !skipping_) {
    std::string l = std::move(partial_);
    partial_.clear();
    line(l);
  }
  partial_.clear();
  skipping_ = false;
  block_ = Block{};
  blockSize_ = 0;
  blockTooLong_ = false;
}

void SseParser::line(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) {
    Block done = std::move(block_);
    bool tooLong = blockTooLong_;
    block_ = Block{};
    blockSize_ = 0;
    blockTooLong_ = false;
    if (tooLong) {
      logf("event-stream block over %zu bytes skipped%s", limit_, skippedEvent({}, done).c_str());
      // Skipped, but read: the position still moves past it.
      done.event.clear();
      done.data.clear();
    }
    onBlock_(done);
    return;
  }
  if (l.substr(0, 3) == "id:") {
    block_.id = std::string(trimmed(l.substr(3)));
    block_.hasId = true;
  } else if (l.substr(0, 6) == "event:") {
    block_.event = std::string(trimmed(l.substr(6)));
  } else if (l.substr(0, 5) == "data:") {
    std::string_view rest = l.substr(5);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    blockSize_ += rest.size() + 1;
    if (blockSize_ > limit_) {
      blockTooLong_ = true;
      block_.data.clear();
      block_.data.shrink_to_fit();
    } else if (!blockTooLong_) {
      block_.data.emplace_back(rest);
    }
  }
}

void handleBlock(const SseParser::Block& b, const EventHandler& handler, CursorKeeper* keeper) {
  if (b.event == "message" && !b.data.empty()) {
    auto v = parseJSON(join(b.data, "\n"), true);
    auto compact = v ? encodeJSON(*v) : std::nullopt;
    if (!compact) {
      logf("unreadable event skipped");
    } else {
      handler(*compact);
    }
  }
  if (!b.hasId) return;
  if (keeper) {
    keeper->blockEnded(b.id);
  } else if (b.id.size() <= kMaxCursorId) {
    writeJSON("cursor.json", Json{{"cursor", b.id}});
  }
}

std::string errorKind(const Status& s) {
  switch (s.code()) {
    case ErrorCode::http:
      return "HTTP " + std::to_string(s.httpStatus());
    case ErrorCode::signedOut:
      return "not signed in";
    case ErrorCode::timeout:
      return "timeout";
    case ErrorCode::connect:
      return "connection failed";
    case ErrorCode::tls:
      return "TLS error";
    case ErrorCode::io:
      return "connection lost";
    case ErrorCode::parse:
      return "bad reply";
    case ErrorCode::ok:
    case ErrorCode::cancelled:
    case ErrorCode::invalid:
      break;
  }
  return "error";
}

ListenResult listenOnce(const std::string& accessToken, Hub& h, const EventHandler& handler,
                        const std::shared_ptr<Cancel>& cancel) {
  ListenResult out;
  std::string lastId;
  h.cursor.flush();
  if (auto cur = readJSON("cursor.json")) lastId = stringOrEmpty(member(*cur, "cursor"));
  if (lastId.size() > kMaxCursorId) lastId.clear();

  Headers headers = {
      {"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Authorization", "Bearer " + accessToken}};
  if (!lastId.empty()) headers.emplace_back("Last-Event-ID", lastId);
  auto req = newRequest("GET", settings().server + settings().listenPath + "?listen=1", std::nullopt, headers);
  if (!req) {
    out.error = Status(ErrorCode::invalid, "invalid event-stream URL");
    return out;
  }
  req->timeout = 0;
  // A stream that stays silent this long is taken for a broken connection.
  req->readTimeout = 70;
  req->reuse = false;
  req->cancel = cancel;

  int status = 0;
  SseParser parser([&](const SseParser::Block& b) { handleBlock(b, handler, &h.cursor); });
  req->onHead = [&](int code, const Headers&) {
    status = code;
    if (code < 400) {
      h.live.set([](LinkStatus::View& v) {
        v.connected = true;
        v.lastError.clear();
      });
      logf("connected");
    }
  };
  std::string refusedBody;
  req->onBody = [&](std::string_view bytes) {
    if (status >= 400) return refusedBody.size() < 65536;
    parser.feed(bytes);
    return true;
  };
  HttpResponse r = net().send(*req);
  // The connection is over: what the blocks moved the position to is kept.
  h.cursor.flush();

  if (status >= 400) {
    h.live.set([&](LinkStatus::View& v) { v.lastError = "HTTP " + std::to_string(status); });
    if (status == 401) {
      out.end = ListenEnd::unauthorized;
      return out;
    }
    // A position the server will not resume from would be refused at every
    // reconnect: it is dropped, and the next connection goes without it.
    out.resumeRefused =
        !lastId.empty() && status < 500 && status != 403 && status != 407 && status != 408 && status != 429;
    std::string ra = r.header("Retry-After");
    if (!ra.empty() && ra.find_first_not_of("0123456789") == std::string::npos && ra.size() < 10) {
      out.retryAfter = std::stod(ra);
    }
    out.end = ListenEnd::retry;
    return out;
  }
  if (!r.ok()) {
    out.error = r.error;
    out.end = ListenEnd::retry;
    return out;
  }
  parser.finish();
  h.live.set([](LinkStatus::View& v) { v.connected = false; });
  logf("connection ended");
  out.end = ListenEnd::closed;
  return out;
}

double retryWait(int attempt) {
  int n = std::min(attempt, 11);
  return std::min(300.0, std::pow(2.0, n - 2));
}

bool autoSignInOnce(const std::shared_ptr<Cancel>& stop) {
  if (!settings().autoSignIn) return false;
  if (now() - readState().autoSignInAt() < kDay) return false;
  updateState([](State& s) { s.setAutoSignInAt(now()); });
  logf("not signed in: opening the browser sign-in");
  Status r = signIn(
      true, [](const std::string& text) { logf("%s", text.c_str()); }, 600, stop);
  // A sign-in the browser did not finish has been logged as such.
  if (r.failed() && r.code() != ErrorCode::cancelled) {
    logf("sign-in could not start: %s", r.message().c_str());
    return false;
  }
  return true;
}

void lead(Hub& h, const EventHandler& handler, LeaderHooks hooks) {
  // The sign-in as the pass found it: a change after that cuts its waits
  // short.
  std::uint64_t turn = 0;
  if (!hooks.sleep) {
    hooks.sleep = [&h, &turn](double s) { h.link.pause(s, turn); };
  }
  if (!hooks.random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    hooks.random = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  h.live.set([](LinkStatus::View& v) { v.leader = true; });
  logf("listening for this computer");
  int attempt = 0;
  auto fail = [&](const Status& f) {
    h.live.set([&](LinkStatus::View& v) {
      v.connected = false;
      v.lastError = errorKind(f);
    });
    logf("connection problem: %s", f.message().c_str());
  };
  auto signedOut = [&] {
    h.live.set([](LinkStatus::View& v) {
      v.connected = false;
      v.lastError = "not signed in";
    });
    // A person who has just signed out here does not want the browser
    // opened for a sign-in.
    if (h.link.signedOut()) {
      hooks.sleep(30);
      return;
    }
    // A sign-in through the app meanwhile ends this one's wait for the
    // browser, which would otherwise keep the stream down for minutes.
    std::shared_ptr<Cancel> stop = h.link.watch(turn);
    bool ran = stop && autoSignInOnce(stop);
    if (stop) h.link.close(stop);
    if (!ran) hooks.sleep(30);
  };
  while (!(hooks.stop && hooks.stop->load())) {
    turn = h.link.turn();
    Result<std::string> t = accessToken(false);
    if (t.status().code() == ErrorCode::signedOut) {
      signedOut();
      continue;
    }
    ListenResult res;
    if (!t.ok()) {
      fail(t.status());
      res.end = ListenEnd::retry;
    } else {
      // A token read before a sign-out or a new sign-in is not used.
      std::shared_ptr<Cancel> connection = h.link.open(turn);
      if (!connection) continue;
      res = listenOnce(*t, h, handler, connection);
      h.link.close(connection);
      if (connection->cancelled()) {
        h.live.set([](LinkStatus::View& v) { v.connected = false; });
        logf("connection ended: the sign-in changed");
        continue;
      }
      if (res.resumeRefused) {
        logf("the server refused to resume the stream: starting without the saved position");
        h.cursor.forget();
        continue;
      }
      if (res.end == ListenEnd::unauthorized) {
        Result<std::string> again = accessToken(true);
        if (again.status().code() == ErrorCode::signedOut) {
          // Straight to the signed-out wait: the stored token that the
          // server just refused would otherwise be tried again at once.
          signedOut();
          continue;
        }
        if (!again.ok()) fail(again.status());
        res.end = ListenEnd::retry;
      } else if (res.error.failed()) {
        fail(res.error);
      }
    }
    if (res.end == ListenEnd::closed) {
      hooks.sleep(1 + hooks.random());
      attempt = 0;
      continue;
    }
    ++attempt;
    double wait = retryWait(attempt) * (0.8 + 0.4 * hooks.random());
    hooks.sleep(std::max(res.retryAfter, wait));
  }
}

}  // namespace crew
