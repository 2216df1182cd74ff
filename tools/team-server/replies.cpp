/*
 * Keeps the answers that a test scripts for a method and path, and hands them out in the order
 * they were added. add() first checks a whole list and only then stores it, so a bad entry leaves
 * the stored replies as they were. take() gives the first matching reply that still has uses left
 * and counts the use. The stored entries are shared under mu_; checking the input needs no lock.
 */
#include "replies.h"

#include "codec.h"

#include <cctype>
#include <variant>

namespace teamserver {
namespace {

// The entry, or the reason it is refused.
std::variant<std::string, Replies::Scripted> parseReply(const json& j, std::string& method, std::string& path,
                                                        std::optional<long long>& times) {
  if (!j.is_object()) return std::string("a reply must be a JSON object");
  auto m = j.find("method");
  if (m == j.end() || !m->is_string() || m->get<std::string>().empty()) return std::string("method is required");
  method = m->get<std::string>();
  // take() compares methods exactly, so "get" is stored as "GET". The cast to unsigned char
  // matters because toupper() is undefined for negative values.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto p = j.find("path");
  if (p == j.end() || !p->is_string() || p->get<std::string>().rfind('/', 0) != 0) {
    return std::string("path must be a text starting with /");
  }
  path = p->get<std::string>();

  Replies::Scripted s;
  s.answer.status = 200;
  // Stays empty when the entry has neither a body nor a content-type header.
  s.answer.contentType.clear();
  if (auto st = j.find("status"); st != j.end()) {
    if (!st->is_number_integer() || st->get<int>() < 100 || st->get<int>() > 599) {
      return std::string("status must be a whole number from 100 to 599");
    }
    s.answer.status = st->get<int>();
  }
  if (auto b = j.find("body"); b != j.end()) {
    if (b->is_string()) {
      s.answer.body = b->get<std::string>();
      s.answer.contentType = "text/plain; charset=utf-8";
    } else {
      s.answer.body = compact(*b);
      s.answer.contentType = "application/json";
    }
  }
  // Read after the body, so that a content-type given here replaces the one chosen from the body's
  // kind.
  if (auto h = j.find("headers"); h != j.end()) {
    if (!h->is_object()) return std::string("headers must be an object of texts");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return std::string("headers must be an object of texts");
      if (toLower(name) == "content-type") {
        s.answer.contentType = value.get<std::string>();
      } else {
        s.answer.headers.emplace_back(name, value.get<std::string>());
      }
    }
  }
  // Missing or null leaves `times` unset, and take() then never counts the reply as used up.
  if (auto t = j.find("times"); t != j.end() && !t->is_null()) {
    if (!t->is_number_integer() || t->get<long long>() < 1) return std::string("times must be a whole number above 0");
    times = t->get<long long>();
  }
  if (auto d = j.find("delay_ms"); d != j.end()) {
    if (!d->is_number_integer() || d->get<long long>() < 0) return std::string("delay_ms must be a whole number");
    s.delayMs = d->get<long long>();
  }
  return s;
}

}  // namespace

Answer Replies::add(const json& body) {
  json items = body.is_array() ? body : json::array({body});
  std::vector<Entry> parsed;
  for (const auto& item : items) {
    Entry e;
    auto r = parseReply(item, e.method, e.path, e.times);
    // Returning here drops all of `parsed`; no id has been given out yet.
    if (auto* why = std::get_if<std::string>(&r)) return errorAnswer(400, *why);
    e.reply = std::get<Scripted>(std::move(r));
    parsed.push_back(std::move(e));
  }
  std::lock_guard<std::mutex> g(mu_);
  json ids = json::array();
  for (auto& e : parsed) {
    e.id = nextId_++;
    ids.push_back(e.id);
    entries_.push_back(std::move(e));
  }
  return jsonAnswer(201, json{{"ids", ids}});
}

std::optional<Replies::Scripted> Replies::take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& e : entries_) {
    if (e.method != method || e.path != path) continue;
    // A used-up entry is passed over but stays listed. With two replies for one path, the first
    // with times 2, calls one and two get the first and call three gets the second.
    if (e.times && e.used >= *e.times) continue;
    ++e.used;
    return e.reply;
  }
  return std::nullopt;
}

json Replies::list() {
  std::lock_guard<std::mutex> g(mu_);
  json out = json::array();
  for (const auto& e : entries_) {
    out.push_back(json{{"id", e.id},
                       {"method", e.method},
                       {"path", e.path},
                       {"status", e.reply.answer.status},
                       {"times", e.times ? json(*e.times) : json(nullptr)},
                       {"used", e.used}});
  }
  return out;
}

// nextId_ is left alone, so ids from before a clear do not come back.
void Replies::clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
}

}  // namespace teamserver
