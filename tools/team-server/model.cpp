/*
 * Holds an in-memory world of people, teams, threads, notes and briefs and answers JSON requests
 * about it for a given user. serve() routes the calls people make to World methods, while the add,
 * set and configure methods let the control side arrange the world. Changes from both sides run on
 * a copy of World that replaces the real one only on success, so a helper may throw a Refusal
 * halfway and leave nothing half done. One mutex guards the world, and World methods expect it to
 * be held.
 */
#include "model.h"

#include "clock.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace teamserver {
namespace {

// How long a brief edit hold lasts without renewal; the app renews every 30
// seconds.
constexpr double kHoldSeconds = 120;
// How long an invitation waits for its answer.
constexpr double kInvitationSeconds = 7 * 24 * 3600;
// The largest file that storage takes.
constexpr long long kFileLimit = 5368709120;

// A request the model turns down: the status and the words of its answer
// (`detail` on the REST prefix, `error` on the control side, where every
// refusal is a 400).
struct Refusal {
  int status;
  std::string why;
};

// Throwing lets a helper deep inside a World method end the whole request. Only serve() and
// change() catch a Refusal, so code that can refuse has to run inside one of them.
[[noreturn]] void refuse(int status, std::string why) { throw Refusal{status, std::move(why)}; }
[[noreturn]] void notFound() { refuse(404, "Not Found"); }
[[noreturn]] void unprocessable(std::string why) { refuse(422, std::move(why)); }

// The member when it is present and not null.
const json* member(const json& o, const char* key) {
  // find() on a value that is not an object gives end(), so such a value reads as having no
  // members. Callers that must tell the difference use object() first.
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Absent and null both give nullopt, while a value of the wrong type is refused rather than
// ignored. The other opt helpers keep the same rule.
std::optional<std::string> optText(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) unprocessable(std::string(key) + " must be a text");
  return v->get<std::string>();
}

std::string needText(const json& o, const char* key) {
  auto v = optText(o, key);
  // A text of nothing but blanks counts as missing. The text is returned untrimmed, so " a "
  // passes and keeps its spaces.
  if (!v || v->find_first_not_of(" \t\r\n") == std::string::npos) unprocessable(std::string(key) + " is required");
  return *v;
}

std::optional<std::vector<std::string>> optTexts(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (!v->is_array()) unprocessable(std::string(key) + " must be a list of texts");
  // An empty list gives an empty vector, not nullopt, so callers can tell "set to none" from "not
  // given".
  for (const auto& e : *v) {
    if (!e.is_string()) unprocessable(std::string(key) + " must be a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<bool> optBool(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) unprocessable(std::string(key) + " must be true or false");
  return v->get<bool>();
}

std::optional<long long> optInteger(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  // This looks at the JSON type and not at the value: 3 passes and 3.0 is refused.
  if (!v->is_number_integer()) unprocessable(std::string(key) + " must be a whole number");
  return v->get<long long>();
}

std::optional<double> optNumber(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) unprocessable(std::string(key) + " must be a number");
  return v->get<double>();
}

// A JSON object whose every value is a text.
std::optional<json> optTextMap(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) unprocessable(std::string(key) + " must be an object of texts");
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) unprocessable(std::string(key) + " must be an object of texts");
  }
  return *v;
}

// Lets a control body be one entry or a list of entries, so that callers need only one loop.
json items(const json& body) { return body.is_array() ? body : json::array({body}); }

// Hands its argument back so that the check can stand inside an expression; the result lives no
// longer than the item.
const json& object(const json& item) {
  if (!item.is_object()) unprocessable("each entry must be a JSON object");
  return item;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The first line of a text, cut to at most n bytes without splitting a
// UTF-8 sequence: the subject of a thread started without one.
std::string firstLine(const std::string& text, std::size_t n) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  // Without a newline find() gives npos, and npos minus start is still more than what is left, so
  // substr() takes everything to the end.
  std::string line = text.substr(start, text.find('\n', start) - start);
  if (line.size() > n) {
    // Continuation bytes have the form 10xxxxxx, and the cut moves left while it stands on one.
    // With n 80 and a two-byte character at bytes 79 and 80, byte 80 is a continuation, so the cut
    // goes to 79 and the whole character is dropped.
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// Team levels, highest first. A level text the model does not know counts
// as member, as it does in the app.
std::string effective(const std::string& level) {
  return level == "lead" || level == "admin" || level == "guest" ? level : "member";
}
// Stricter than effective(): manage() uses it on levels that a request wants to give, so an
// unknown text is refused there instead of being read as member.
bool isLevel(const std::string& level) {
  return level == "lead" || level == "admin" || level == "member" || level == "guest";
}
bool managesAt(const std::string& level) {
  std::string l = effective(level);
  return l == "lead" || l == "admin";
}
// A lead outranks everyone but leads, an admin members and guests, and
// nobody else anyone: only what one outranks can one change or remove.
bool outranks(const std::string& actor, const std::string& target) {
  // Both sides are normalised first, so an unknown level is outranked like a member. An admin
  // against another admin gives false, and so does a lead against a lead.
  std::string a = effective(actor), t = effective(target);
  if (a == "lead") return t != "lead";
  if (a == "admin") return t == "member" || t == "guest";
  return false;
}
// The levels one may give; nobody gives lead.
bool gives(const std::string& actor, const std::string& level) {
  // The level to give is compared as written, without effective(), so an unknown text gets false
  // from every branch.
  std::string a = effective(actor);
  if (a == "lead") return level == "admin" || level == "member" || level == "guest";
  if (a == "admin") return level == "member" || level == "guest";
  return false;
}
std::string withArticle(const std::string& level) {
  std::string l = effective(level);
  // Gives "an admin" or "a member". With capitalised() it starts a refusal such as "An admin
  // cannot invite people as admins."
  return (l == "admin" ? "an " : "a ") + l;
}
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}
[[noreturn]] void forbidden(std::string why) { refuse(403, std::move(why)); }

// What is known of a person across teams; Membership holds what belongs to one team. The members
// are optional because replies leave out what was never set.
struct Person {
  std::optional<std::string> status, workingOn, email;
  std::optional<std::vector<std::string>> areas;
};

struct Membership {
  std::string username, level;
  std::optional<std::vector<std::string>> areas;  // this team's; else the person's
};

// An invitation waits on its team until the person whose email it names joins or declines. The
// level is kept as given; whether the inviter may give it is decided in manage(), not here.
struct Invite {
  std::string id, email, level, from;
  double at = 0;
};

// The right to edit a brief for a while. The token is what the holder shows to renew, release or
// save. A hold past its time stays stored and is merely ignored, so code has to ask liveHold()
// rather than test for presence.
struct Hold {
  std::string token, editor, source = "person";
  double expires = 0;
};

struct Brief {
  std::vector<json> revisions;  // snapshots, oldest first; none: revision 0
  json proposals = json::array();
  std::optional<Hold> hold;
  // Per team, so configureBrief() can shorten the holds of one team and leave the others alone.
  double holdSeconds = kHoldSeconds;
};

// The next `times` brief actions of that name (of that team, when one is
// named) answer `status` with `message` instead.
struct BriefFault {
  std::string action;
  std::optional<std::string> team;
  int status = 500;
  std::string message;
  long long times = 1;
};

// Switches of the replies that say what the server offers.
struct Settings {
  bool filesOn = true, canCreate = true, requestWorkflows = false, responsibilitiesEnabled = true;
  std::optional<long long> fileLimit = kFileLimit;
  std::optional<json> storage;
};

// Notes, parts and proposals are kept as the JSON that replies send. Their shape is therefore
// checked when they come in, and whoever adds a new way in has to check it as well.
struct Team {
  std::string id, label;
  std::vector<Membership> members;
  std::vector<Invite> invites;
  json notes = json::array();
  json parts = json::array();
  Brief brief;
  std::optional<json> space;
};

// One entry of a thread. seq is its place in the thread counted from 1, so messages[seq - 1] is
// the message itself, and reply() indexes that way. append() alone assigns seq and nothing removes
// messages; deleting one would break the lookup.
struct Message {
  long long seq = 0;
  std::string id, from, kind, text;
  double at = 0;
  bool byPerson = false;
  std::optional<bool> needsDecision;
  std::optional<std::string> forPerson;
  // Usernames the message puts a question to. The thread list reads this from the newest message
  // only.
  std::vector<std::string> ask;
  std::optional<json> links;
  // Both numbers refer to messages of this same thread, never to those of a linked one.
  std::optional<long long> replacesSeq, supersededBy;
  std::optional<std::string> body;
  std::optional<bool> linkedAnswer;
  // The seq of this answer's copy in the thread it was shared back to.
  std::optional<long long> sharedAs;
};

// A conversation within one team. The participants decide who has a receipt and who is shown, not
// who may open the thread: threadOf() goes by team membership.
struct Thread {
  std::string id, team, subject, status = "open";
  std::vector<std::string> participants;
  std::vector<Message> messages;
  // How far each person has got (their hub has it), read (their AI) and
  // seen (they themselves).
  std::map<std::string, long long> got, seen, read;
  double created = 0;
  std::optional<std::string> linkedFrom;
  std::optional<std::string> outcome;
  std::optional<bool> canReturn;  // else: whether it was linked from a thread
  std::optional<long long> linkedAnswerSeq;
  // The request as each person sees it; "" holds the state for everyone
  // without one of their own.
  std::map<std::string, std::string> requestStates;
  std::optional<json> waitingFor;
  std::map<std::string, bool> accepted;

  // An empty thread gives 0, the same value as a mark that has not moved, so nothing counts as
  // unread in it.
  long long last() const { return messages.empty() ? 0 : messages.back().seq; }
  // Follows the time of the newest message, which the control side can set freely, so it may lie
  // before the thread's creation.
  double updated() const { return messages.empty() ? created : messages.back().at; }
};

// Reads a mark without adding an entry to the map, which operator[] would do and could not do on a
// const map.
long long valueOr0(const std::map<std::string, long long>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The pointer goes into t.members and is stale once that list changes, so callers copy what they
// need before they erase or add.
const Membership* membership(const Team& t, const std::string& user) {
  for (const auto& m : t.members) {
    if (m.username == user) return &m;
  }
  return nullptr;
}

long long unseen(const Thread& th, const std::string& user) {
  long long seen = valueOr0(th.seen, user);
  long long n = 0;
  // The comparison adds 0 or 1. With a seen mark of 2 and messages 1 to 5, of which the person
  // wrote 4, messages 3 and 5 count and the result is 2.
  for (const auto& m : th.messages) n += m.seq > seen && m.from != user;
  return n;
}

// Optional members are left out rather than sent as null. Neither ask nor sharedAs is shown here;
// view() adds ask for the control side.
json messageJson(const Message& m) {
  json j{{"seq", m.seq}, {"id", m.id},   {"from", m.from},          {"kind", m.kind},
         {"summary", m.text}, {"created", m.at}, {"in_person", m.byPerson}};
  if (m.body) j["body"] = *m.body;
  if (m.linkedAnswer) j["linked_answer"] = *m.linkedAnswer;
  if (m.needsDecision) j["needs_decision"] = *m.needsDecision;
  if (m.forPerson) j["for_person"] = *m.forPerson;
  if (m.links) j["links"] = *m.links;
  if (m.replacesSeq) j["replaces_seq"] = *m.replacesSeq;
  if (m.supersededBy) j["superseded_by"] = *m.supersededBy;
  return j;
}

// The short form for lists. It uses by_person and at where messageJson() has in_person and
// created, so the two cannot share code without changing a reply.
json latestJson(const Message& m) {
  json j{{"seq", m.seq},        {"from", m.from},    {"by_person", m.byPerson},
         {"kind", m.kind},      {"summary", m.text}, {"at", m.at}};
  if (m.forPerson) j["for_person"] = *m.forPerson;
  return j;
}

// One thread as a list entry for this person. ai_unread compares the read mark with the last seq,
// while unseen counts from the seen mark, so one can be clear while the other is not.
json itemJson(const Thread& th, const std::string& user) {
  json j{{"id", th.id},
         {"subject", th.subject},
         {"status", th.status},
         {"participants", th.participants},
         {"updated", th.updated()},
         {"asks_you", false},
         {"ai_unread", valueOr0(th.read, user) < th.last()},
         {"unseen", unseen(th, user)}};
  if (!th.messages.empty()) {
    const Message& m = th.messages.back();
    j["latest"] = latestJson(m);
    // Only the newest message can ask. Any later message that does not name the person ends the
    // question, whoever wrote it.
    j["asks_you"] = m.from != user && contains(m.ask, user);
  }
  auto state = th.requestStates.find(user);
  // A state of the person's own wins over the one for everyone. With neither, request_state is
  // left out.
  if (state == th.requestStates.end()) state = th.requestStates.find("");
  if (state != th.requestStates.end()) j["request_state"] = state->second;
  if (th.waitingFor) j["waiting_for"] = *th.waitingFor;
  // A person's recorded answer is shown as it is. Without one, false appears only if the thread
  // has a request state or owners it waits for, so plain threads do not carry the member.
  if (auto accepted = th.accepted.find(user); accepted != th.accepted.end()) {
    j["you_accepted"] = accepted->second;
  } else if (state != th.requestStates.end() || th.waitingFor) {
    j["you_accepted"] = false;
  }
  return j;
}

// Stands for a brief that was never saved. Its revision 0 is what makes the first published one
// number 1.
json noBrief() { return json{{"revision", 0}, {"fields", json::object()}, {"acceptance_completed", false}}; }

long long revision(const Brief& b) { return b.revisions.empty() ? 0 : b.revisions.back()["revision"].get<long long>(); }

// The end is exclusive: a hold that expires at 1000 is over when the clock says 1000.
bool liveHold(const Brief& b, double now) { return b.hold && b.hold->expires > now; }

// The current revision, with the edit hold while one is held.
json snapshot(const Team& t, double now) {
  // Works on a copy, so the hold is shown in the reply without becoming part of the stored
  // revision.
  json s = t.brief.revisions.empty() ? noBrief() : t.brief.revisions.back();
  if (liveHold(t.brief, now)) {
    s["hold"] = json{{"editor", t.brief.hold->editor}, {"source", t.brief.hold->source}, {"expires", t.brief.hold->expires}};
  }
  return s;
}

}  // namespace

// The complete state, held by value so that copying it gives an independent world, which every
// write path relies on. The two pointers are shared between copies and must outlive them. A new
// member should be copyable in the same way, or a refused change would leak into the real world.
struct Model::World {
  const Model::FileLister* files = nullptr;
  const Clock* clock = nullptr;
  Settings settings;
  std::vector<BriefFault> briefFaults;
  std::map<std::string, Person> people;
  std::vector<Team> teams;
  std::vector<Thread> threads;
  // The counters belong to the world, so numbers used up by a refused change are given out again
  // once its copy is dropped.
  long long nextThread = 1, nextTeam = 1, nextNote = 1, nextMessage = 1, nextInvite = 1, nextHold = 1;

  // The starting state, and the one that reset() returns to: one person who leads one team.
  World() {
    people["local"];
    Team& local = teams.emplace_back();
    local.id = "team-local";
    local.label = "Local team";
    local.members.push_back(Membership{"local", "lead", std::nullopt});
  }

  // Without a clock the system time is used; setting one lets a test move holds and message times
  // at will.
  double now() const { return clock ? clock->now() : systemNow(); }

  // The pointer goes into the vector and is stale as soon as a team is added, so it is not kept
  // across an emplace_back.
  Team* team(const std::string& id) {
    for (auto& t : teams) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  Thread* thread(const std::string& id) {
    for (auto& th : threads) {
      if (th.id == id) return &th;
    }
    return nullptr;
  }

  // A team of `user`'s; a team that does not exist and one the person is not
  // in look the same from outside.
  Team& teamOf(const std::string& id, const std::string& user) {
    Team* t = team(id);
    if (!t || !membership(*t, user)) notFound();
    return *t;
  }
  // The thread's team decides access, so a thread in someone else's team gives the same 404 as one
  // that does not exist.
  Thread& threadOf(const std::string& id, const std::string& user) {
    Thread* th = thread(id);
    if (!th) notFound();
    teamOf(th->team, user);
    return *th;
  }

  // Creates the person at first mention. This is also where an empty username is stopped.
  Person& person(const std::string& username) {
    if (username.empty()) unprocessable("a username must not be empty");
    return people[username];
  }

  // Counts on until the id is free, since the control side can choose ids itself. If it made
  // "team-1" while the counter stands at 1, that number is skipped and the new team becomes
  // "team-2". The counter is taken by reference and stays advanced.
  std::string newId(const char* prefix, long long& counter, bool (World::*taken)(const std::string&)) {
    for (;;) {
      std::string id = prefix + std::to_string(counter++);
      if (!(this->*taken)(id)) return id;
    }
  }
  bool teamTaken(const std::string& id) { return team(id) != nullptr; }
  bool threadTaken(const std::string& id) { return thread(id) != nullptr; }
  // For ids that are not looked up before use; newId() then takes the next number at once.
  bool noneTaken(const std::string&) { return false; }

  // Adds a message as the newest of its thread: its author has got, read
  // and seen it, and takes part in the thread from then on.
  Message& append(Thread& th, Message m) {
    // Must come before the push, as last() reads the newest stored message: 0 for an empty thread,
    // so the first seq is 1. The marks below are set before the move because they need m.from. The
    // returned reference holds until the next append to this thread.
    m.seq = th.last() + 1;
    m.id = newId("msg-", nextMessage, &World::noneTaken);
    if (!contains(th.participants, m.from)) th.participants.push_back(m.from);
    th.got[m.from] = m.seq;
    th.seen[m.from] = m.seq;
    th.read[m.from] = m.seq;
    th.messages.push_back(std::move(m));
    return th.messages.back();
  }

  // Takes both forms a body can have: "emails" as bare addresses, invited as members, and
  // "invites" with a level each. New entries go at the end of the list, which manage() uses to
  // find them. Levels are not checked here, so addTeams() can set up invitations that manage()
  // would turn down.
  void addInvites(Team& t, const json& body, const std::string& from, double now) {
    auto invite = [&](const std::string& email, const std::string& level) {
      if (email.empty()) unprocessable("an invitation needs an email");
      t.invites.push_back(Invite{newId("inv-", nextInvite, &World::noneTaken), email, level, from, now});
    };
    if (auto emails = optTexts(body, "emails")) {
      for (const auto& e : *emails) invite(e, "member");
    }
    if (const json* list = member(body, "invites")) {
      if (!list->is_array()) unprocessable("invites must be a list");
      for (const auto& i : *list) {
        object(i);
        invite(needText(i, "email"), optText(i, "level").value_or("member"));
      }
    }
  }

  // A new team with `user` as its lead: the answer of both ways to create.
  json create(const json& body, const std::string& user) {
    // Binds only people who create a team; addTeams() makes teams whatever this setting says.
    if (!settings.canCreate) forbidden("You cannot create a team yet.");
    double now = this->now();
    Team t;
    t.id = newId("team-", nextTeam, &World::teamTaken);
    t.label = needText(body, "name");
    // The creator is the only member at first; the people invited join through manage().
    t.members.push_back(Membership{user, "lead", optTexts(body, "areas")});
    addInvites(t, body, "@" + user, now);
    teams.push_back(std::move(t));
    // Read from the stored team, as t was moved from on the line before.
    return json{{"team", {{"id", teams.back().id}, {"label", teams.back().label}}}};
  }

  json memberJson(const Membership& m) {
    const Person& p = people[m.username];
    json j{{"username", m.username}};
    if (p.status) j["status"] = *p.status;
    if (p.workingOn) j["working_on"] = *p.workingOn;
    // The team's own areas win even when the list is empty: [] hides the person's general areas,
    // and only an unset value falls back to them.
    if (m.areas) {
      j["areas"] = *m.areas;
    } else if (p.areas) {
      j["areas"] = *p.areas;
    }
    return j;
  }

  // Built in two passes: the teams the person is in, with their threads, and then the invitations,
  // which are searched in all teams because the person is usually not a member of those yet.
  json threadList(const std::string& user) {
    json teamsJson = json::array();
    long long total = 0;
    for (const auto& t : teams) {
      if (!membership(t, user)) continue;
      json members = json::array();
      for (const auto& m : t.members) members.push_back(memberJson(m));
      // Pointers are sorted instead of the threads, whose stored order stays as it was. The stable
      // sort keeps threads with equal times in the order they were added.
      std::vector<const Thread*> listed;
      for (const auto& th : threads) {
        if (th.team == t.id) listed.push_back(&th);
      }
      std::stable_sort(listed.begin(), listed.end(),
                       [](const Thread* a, const Thread* b) { return a->updated() > b->updated(); });
      json items = json::array();
      for (const Thread* th : listed) {
        items.push_back(itemJson(*th, user));
        total += unseen(*th, user);
      }
      teamsJson.push_back(json{{"id", t.id}, {"label", t.label}, {"members", members}, {"threads", items}});
    }
    json invitations = json::array();
    const Person& me = people[user];
    for (const auto& t : teams) {
      for (const auto& i : t.invites) {
        // Emails are matched without regard to case. A person without an email is shown no
        // invitations.
        if (me.email && toLower(*me.email) == toLower(i.email)) {
          invitations.push_back(
              json{{"id", i.id}, {"team", t.label}, {"from", i.from}, {"expires", i.at + kInvitationSeconds}});
        }
      }
    }
    return json{{"me", user},
                {"david", teamsJson},
                {"unseen", total},
                {"request_workflows", settings.requestWorkflows},
                {"responsibilities_enabled", settings.responsibilitiesEnabled},
                {"invitations", invitations}};
  }

  json threadView(const std::string& id, const std::string& user) {
    const Thread& th = threadOf(id, user);
    json head{{"id", th.id}, {"team", th.team}, {"subject", th.subject}, {"status", th.status},
              {"participants", th.participants}};
    if (th.linkedFrom) {
      head["linked_question"] = true;
      head["linked_from"] = *th.linkedFrom;
    }
    // A thread that is neither linked nor given an explicit setting leaves the member out, where a
    // linked one whose parent is gone says false.
    if (th.linkedFrom || th.canReturn) head["can_return_to_parent"] = canReturn(th);
    if (th.outcome) head["outcome"] = *th.outcome;
    if (th.linkedAnswerSeq) head["linked_answer_seq"] = *th.linkedAnswerSeq;
    json messages = json::array();
    for (const auto& m : th.messages) messages.push_back(messageJson(m));
    json receipts = json::array();
    // One receipt per participant, also for those with no marks yet, who get zeros. With got 2,
    // read 5 and seen 3 the reply says got_seq 5, although the stored mark stays at 2.
    for (const auto& p : th.participants) {
      // What a person's AI has read, or they have seen, has reached them.
      receipts.push_back(json{{"username", p},
                              {"got_seq", std::max({valueOr0(th.got, p), valueOr0(th.read, p), valueOr0(th.seen, p)})},
                              {"read_seq", valueOr0(th.read, p)},
                              {"seen_seq", valueOr0(th.seen, p)}});
    }
    return json{{"thread", head},
                {"messages", messages},
                {"receipts", receipts},
                {"me", user},
                {"seen_seq", valueOr0(th.seen, user)}};
  }

  // A reply may go back to the thread this one was linked from while that
  // thread is there, unless a test said otherwise.
  bool canReturn(const Thread& th) {
    if (th.canReturn) return *th.canReturn;
    // addThreads() accepts any text as linked_from, so the id may name no thread; the lookup then
    // gives null and the answer is no.
    return th.linkedFrom && thread(*th.linkedFrom);
  }

  json environment(const std::string& user) {
    double now = this->now();
    json teamsJson = json::array();
    for (const auto& t : teams) {
      const Membership* mine = membership(t, user);
      if (!mine) continue;
      json members = json::array();
      for (const auto& m : t.members) {
        json j{{"username", m.username}, {"level", m.level}};
        if (m.username == user) j["you"] = true;
        // Only the areas of this team are shown here, without memberJson()'s fallback to the
        // person's.
        if (m.areas) j["areas"] = *m.areas;
        members.push_back(j);
      }
      json invited = json::array();
      for (const auto& i : t.invites) invited.push_back(json{{"email", i.email}, {"level", i.level}});
      // The file lister is called while the model's mutex is held. It must not call back into a
      // Model method that locks, or the thread would wait for itself. Without a lister the list is
      // empty.
      json team{{"id", t.id},
                {"label", t.label},
                {"lead", mine->level == "lead"},
                {"notes", t.notes},
                {"files", files && *files ? (*files)(t.id, user) : json::array()},
                {"brief", snapshot(t, now)},
                {"level", mine->level},
                {"members", members},
                {"invited", invited}};
      if (t.space) team["space"] = *t.space;
      teamsJson.push_back(std::move(team));
    }
    json reply{{"me", user}, {"files_on", settings.filesOn}, {"david", teamsJson}, {"can_create", settings.canCreate}};
    if (settings.fileLimit) reply["file_limit"] = *settings.fileLimit;
    if (settings.storage) reply["storage"] = *settings.storage;
    return reply;
  }

  json partsOf(const std::string& user) {
    json teamsJson = json::array();
    for (const auto& t : teams) {
      if (!membership(t, user)) continue;
      json parts = json::array();
      // Each part is copied, so the mark for this reader does not end up in the stored part and
      // reach others.
      for (json p : t.parts) {
        // A "yours" that the part was given with is kept, even when it is false.
        if (p.value("username", "") == user && !p.contains("yours")) p["yours"] = true;
        parts.push_back(std::move(p));
      }
      teamsJson.push_back(json{{"id", t.id}, {"label", t.label}, {"parts", parts}});
    }
    return json{{"david", teamsJson}};
  }

  // The team of a brief request: 404 for a team that does not exist, 403 for
  // one the person is not in.
  Team& briefTeam(const std::optional<std::string>& id, const std::string& user) {
    // Without a team id the first team in stored order that the person belongs to is taken.
    if (!id) {
      for (auto& t : teams) {
        if (membership(t, user)) return t;
      }
      notFound();
    }
    Team* t = team(*id);
    if (!t) notFound();
    if (!membership(*t, user)) refuse(403, "Forbidden");
    return *t;
  }

  json briefOf(const Pairs& query, const std::string& user) {
    const std::string* id = firstValue(query, "team");
    Team& t = briefTeam(id ? std::optional<std::string>(*id) : std::nullopt, user);
    json b = snapshot(t, now());
    b["team"] = t.id;
    b["label"] = t.label;
    return json{{"brief", b}};
  }

  // A new revision on top of the current one, saved by `editor`.
  json publish(Team& t, json next, const std::string& editor, const json& body, double now) {
    // next usually starts as the current revision, so what belonged to that one save is removed or
    // overwritten here. Document, fields and acceptance members carry over.
    next.erase("hold");
    next.erase("source");
    next["revision"] = revision(t.brief) + 1;
    next["editor"] = editor;
    next["updated"] = now;
    if (auto reason = optText(body, "reason")) {
      next["reason"] = *reason;
    } else {
      // Otherwise the reason of the previous save would appear to explain this one.
      next.erase("reason");
    }
    t.brief.revisions.push_back(next);
    // Saving uses up the hold, so its token is no good for a second save once someone else has
    // taken a new hold. It is cleared before the snapshot, which therefore shows none.
    t.brief.hold.reset();
    return json{{"brief", snapshot(t, now)}};
  }

  json briefAction(const json& body, const std::string& user) {
    std::string action = needText(body, "action");
    Team& t = briefTeam(needText(body, "team"), user);
    Brief& b = t.brief;
    double now = this->now();
    auto baseFits = [&] {
      // The base is optional, and without it the check is skipped. With base 3 and a current
      // revision of 4 the request gets a 409, so work based on an old text does not overwrite a
      // newer one.
      auto base = optInteger(body, "base_revision");
      if (base && *base != revision(b)) refuse(409, "The brief has changed since revision " + std::to_string(*base) + ".");
    };
    auto proposal = [&] {
      std::string id = needText(body, "proposal");
      for (auto it = b.proposals.begin(); it != b.proposals.end(); ++it) {
        // Gives an iterator so that the caller can erase the entry. Erasing makes it stale, so
        // anything needed from the proposal is copied first.
        if ((*it)["id"] == id) return it;
      }
      notFound();
    };
    // Taken once before any action changes the hold. Where it is true, b.hold has a value and can
    // be dereferenced.
    bool live = liveHold(b, now);
    if (action == "details") {
      json history = json::array();
      // Gives the earlier revisions, newest first, and leaves out the current one. With three
      // revisions i becomes 2 and then 1, so entries 1 and 0 are added. With one or none the loop
      // does not run.
      for (std::size_t i = b.revisions.size(); i-- > 1;) history.push_back(b.revisions[i - 1]);
      return json{{"brief", snapshot(t, now)}, {"history", history}, {"proposals", b.proposals}};
    }
    if (action == "acquire") {
      baseFits();
      // The person who holds it may acquire again and gets a new token, after which the old token
      // no longer renews. An expired hold stops nobody.
      if (live && b.hold->editor != user) refuse(409, "Someone else is editing the brief.");
      b.hold = Hold{newId("hold-", nextHold, &World::noneTaken), user, "person", now + b.holdSeconds};
      return json{{"hold", b.hold->token}, {"expires", b.hold->expires}};
    }
    if (action == "renew") {
      // live is tested first, so the token is read only when there is a hold. An expired one
      // cannot be revived and has to be acquired again.
      if (!live || needText(body, "hold") != b.hold->token) refuse(409, "The edit hold has ended.");
      b.hold->expires = now + b.holdSeconds;
      return json{{"hold", b.hold->token}, {"expires", b.hold->expires}};
    }
    if (action == "release") {
      // Only the matching token removes the hold, yet the reply is the same either way, so
      // releasing twice does no harm.
      if (b.hold && needText(body, "hold") == b.hold->token) b.hold.reset();
      return json{{"released", true}};
    }
    if (action == "save") {
      baseFits();
      // A missing "hold" is nullopt and differs from every token, so it is refused while a hold is
      // live. With no live hold a save needs no token.
      if (live && optText(body, "hold") != b.hold->token) refuse(409, "Someone else is editing the brief.");
      json next = b.revisions.empty() ? noBrief() : b.revisions.back();
      // Restoring adds a revision instead of going back: restoring 2 while at 5 gives 6. Only
      // fields and document come from the old one, and the document is erased when it had none. A
      // document or fields in the same request are applied afterwards and win.
      if (auto from = optInteger(body, "restore_revision")) {
        auto it = std::find_if(b.revisions.begin(), b.revisions.end(),
                               [&](const json& r) { return r["revision"] == *from; });
        if (it == b.revisions.end()) notFound();
        next["fields"] = (*it)["fields"];
        if (it->contains("document")) {
          next["document"] = (*it)["document"];
        } else {
          next.erase("document");
        }
      }
      if (auto document = optText(body, "document")) next["document"] = *document;
      if (auto fields = optTextMap(body, "fields")) next["fields"] = *fields;
      // The flag tells "clear the acceptance work" from "not mentioned": with it a missing
      // acceptance_work erases the old one, and without it the acceptance members stay as they
      // were. Setting it also reopens the acceptance.
      if (optBool(body, "set_acceptance").value_or(false)) {
        if (auto work = optText(body, "acceptance_work")) {
          next["acceptance_work"] = *work;
        } else {
          next.erase("acceptance_work");
        }
        next["acceptance_completed"] = false;
      }
      return publish(t, next, user, body, now);
    }
    if (action == "approve") {
      auto it = proposal();
      baseFits();
      // Copied before the erase, as the iterator and what it points to are gone after it.
      json p = *it;
      b.proposals.erase(it);
      json next = b.revisions.empty() ? noBrief() : b.revisions.back();
      if (p.contains("proposed_document") && p["proposed_document"].is_string()) {
        next["document"] = p["proposed_document"];
      }
      // The revision is credited to the proposal's author; whoever approves it is named only when
      // the proposal has no author.
      std::string editor = p.contains("author") && p["author"].is_string() ? p["author"].get<std::string>() : user;
      // The proposal stands in for the request body, so the reason it gave becomes the reason of
      // the revision.
      return publish(t, next, editor, p, now);
    }
    if (action == "reject") {
      auto it = proposal();
      json id = (*it)["id"];
      b.proposals.erase(it);
      return json{{"rejected", id}};
    }
    unprocessable("unknown action: " + action);
  }

  json manage(const json& body, const std::string& user) {
    std::string action = needText(body, "action");
    double now = this->now();
    // Creating, joining and declining come before the team lookup, because the person need not be
    // in any team for them.
    if (action == "create") return create(body, user);
    if (action == "join" || action == "decline") {
      std::string id = needText(body, "invitation");
      const Person& me = people[user];
      for (auto& t : teams) {
        for (auto it = t.invites.begin(); it != t.invites.end(); ++it) {
          // Both the id and the person's email have to match, so the invitation of someone else
          // ends in the same 404 as an unknown id.
          if (it->id != id || !me.email || toLower(*me.email) != toLower(it->email)) continue;
          // Copied out because the erase on the next line destroys the invitation.
          std::string level = it->level;
          t.invites.erase(it);
          if (action == "decline") return json{{"ok", true}};
          // Someone already in the team keeps the level they have, and the invitation is used up
          // all the same.
          if (!membership(t, user)) t.members.push_back(Membership{user, level, std::nullopt});
          return json{{"team", {{"id", t.id}, {"label", t.label}}}};
        }
      }
      notFound();
    }
    Team& t = teamOf(needText(body, "team"), user);
    // A copy, since the member entry it comes from may be erased or rewritten below.
    const std::string mine = membership(t, user)->level;
    if (action == "leave") {
      std::erase_if(t.members, [&](const Membership& m) { return m.username == user; });
      return json{{"left", t.id}};
    }
    if (action == "invite") {
      if (!managesAt(mine)) forbidden("Only the lead and admins can invite people.");
      // addInvites() appends before the levels are checked, so the new ones are those from this
      // index on: with 3 already there, entries 3 and up. If one fails, the refusal drops the
      // whole world copy and the added invitations with it.
      std::size_t before = t.invites.size();
      addInvites(t, body, "@" + user, now);
      json invited = json::array();
      for (std::size_t i = before; i < t.invites.size(); ++i) {
        const std::string& level = t.invites[i].level;
        if (!isLevel(level)) unprocessable("level must be lead, admin, member or guest");
        if (level == "lead") forbidden("Nobody can be invited as lead.");
        if (!gives(mine, level)) forbidden(capitalised(withArticle(mine)) + " cannot invite people as " + level + "s.");
        invited.push_back(t.invites[i].email);
      }
      return json{{"invited", invited}};
    }
    if (action == "areas") {
      auto areas = optTexts(body, "areas");
      // An empty list is accepted and sets the person's areas in this team to none.
      if (!areas) unprocessable("areas is required");
      for (auto& m : t.members) {
        if (m.username == user) m.areas = areas;
      }
      return json{{"ok", true}};
    }
    if (action == "level" || action == "remove") {
      // A member is a username, or the email of an open invitation.
      std::string who = needText(body, "member");
      // Both actions find their target and compare ranks in the same way; this flag selects the
      // wording, the extra level checks and the change itself.
      const bool setting = action == "level";
      std::string level = setting ? needText(body, "level") : "";
      if (setting && !isLevel(level)) unprocessable("level must be lead, admin, member or guest");
      if (!managesAt(mine)) {
        forbidden(setting ? "Only the lead and admins can change levels." : "Only the lead and admins can remove people.");
      }
      const std::string actor = capitalised(withArticle(mine));
      // Only what one outranks can one change, and only to a level one gives.
      auto allowed = [&](const std::string& current, const std::string& whom) {
        // The target's present level is judged before the wanted one, so an admin acting on
        // another admin is told about rank whatever level was asked for.
        if (!outranks(mine, current)) {
          forbidden(actor + (setting ? " cannot change the level of " : " cannot remove ") + whom + ".");
        }
        if (setting && level == "lead") forbidden("Nobody can be made lead.");
        if (setting && !gives(mine, level)) forbidden(actor + " cannot make " + level + "s.");
      };
      // Usernames are tried first and compared exactly. Only when none matches is the text taken
      // as the email of an invitation, without regard to case.
      for (auto it = t.members.begin(); it != t.members.end(); ++it) {
        if (it->username != who) continue;
        // Comes before the rank check, which would also refuse most of these but with words about
        // someone else.
        if (who == user) {
          forbidden(setting ? "You cannot change your own level." : "You cannot remove yourself; leave the team instead.");
        }
        allowed(it->level, effective(it->level) == "lead" ? "the lead" : withArticle(it->level));
        if (setting) {
          it->level = level;
        } else {
          // The iterator is stale from here on, which is why the reply follows without another
          // step of the loop.
          t.members.erase(it);
        }
        return json{{"ok", true}};
      }
      for (auto it = t.invites.begin(); it != t.invites.end(); ++it) {
        if (toLower(it->email) != toLower(who)) continue;
        allowed(it->level, "an invitation as " + effective(it->level));
        if (setting) {
          it->level = level;
        } else {
          t.invites.erase(it);
        }
        return json{{"ok", true}};
      }
      notFound();
    }
    unprocessable("unknown action: " + action);
  }

  json send(const json& body, const std::string& user) {
    Team& t = teamOf(needText(body, "team"), user);
    auto to = optTexts(body, "to");
    if (!to || to->empty()) unprocessable("to must name at least one teammate");
    std::string text = needText(body, "text");
    Thread th;
    th.team = t.id;
    // The sender goes first. Names given twice, or the sender's own name among them, are added
    // only once.
    th.participants.push_back(user);
    for (const auto& name : *to) {
      if (!membership(t, name)) unprocessable(name + " is not in this team");
      if (!contains(th.participants, name)) th.participants.push_back(name);
    }
    // threadOf() makes sure the person may see the thread linked from. Only its id is kept, as a
    // reference would not survive the push into threads below.
    if (auto from = optText(body, "linked_from")) th.linkedFrom = threadOf(*from, user).id;
    auto subject = optText(body, "subject");
    // A subject that was given is kept even when empty; only a missing one is made from the text.
    th.subject = subject ? *subject : firstLine(text, 80);
    th.created = now();
    th.id = newId("th-", nextThread, &World::threadTaken);
    Message m;
    m.from = user;
    m.kind = "message";
    m.text = text;
    m.at = th.created;
    m.byPerson = true;
    m.ask = optTexts(body, "ask").value_or(std::vector<std::string>{});
    // The thread is stored before its first message is added, so that append() returns a reference
    // into the stored thread. The seq in the reply is 1.
    threads.push_back(std::move(th));
    const Message& added = append(threads.back(), std::move(m));
    return json{{"thread", threads.back().id}, {"seq", added.seq}};
  }

  json reply(const json& body, const std::string& user) {
    Thread& th = threadOf(needText(body, "thread"), user);
    const Team& t = *team(th.team);
    Message m;
    m.from = user;
    m.kind = "message";
    m.text = needText(body, "text");
    m.at = now();
    m.byPerson = true;
    m.ask = optTexts(body, "ask").value_or(std::vector<std::string>{});
    for (const auto& name : optTexts(body, "add").value_or(std::vector<std::string>{})) {
      if (!membership(t, name)) unprocessable(name + " is not in this team");
      if (!contains(th.participants, name)) th.participants.push_back(name);
    }
    // Where there is no way back the reply stays a plain one: the app only
    // offers sharing where the thread says it can.
    const bool share = optBool(body, "return_to_parent").value_or(false) && canReturn(th);
    std::optional<long long> parentReplaces;
    if (auto replaced = optInteger(body, "replace_linked_answer")) {
      // Sequence numbers start at 1, so 0 is out of range and the index is one less. In a thread
      // of 4 messages, replacing 2 marks messages[1].
      if (*replaced < 1 || *replaced > th.last()) notFound();
      Message& old = th.messages[*replaced - 1];
      m.replacesSeq = *replaced;
      // The reply is not stored yet, so its coming number is last() + 1: in a thread of 4 the old
      // answer is marked as superseded by 5.
      old.supersededBy = th.last() + 1;
      // Empty when the old answer was never shared, in which case a correction stays within this
      // thread unless sharing is asked for.
      parentReplaces = old.sharedAs;
    }
    // A shared answer, or a correction of one, is this thread's linked
    // answer; the thread it was linked from gets a copy, which a correction
    // replaces there too.
    const bool linked = share || m.replacesSeq;
    if (linked) m.linkedAnswer = true;
    // Taken before m is moved away. It carries the linked-answer mark, but its replacesSeq still
    // counts in this thread and is corrected below.
    Message copy = m;
    Message& added = append(th, std::move(m));
    if (linked) th.linkedAnswerSeq = added.seq;
    Thread* parent = th.linkedFrom ? thread(*th.linkedFrom) : nullptr;
    // A thread can be linked from itself through addThreads(). It gets no second copy, and
    // appending to it again could leave the reference in added dangling.
    if (parent == &th) parent = nullptr;
    if (parent && (share || parentReplaces)) {
      // Translated to the parent's own numbering. If the old answer was shared there as 3 and the
      // parent has 6 messages, the copy becomes 7 and replaces 3, and message 3 is marked as
      // superseded by 7.
      copy.replacesSeq = parentReplaces;
      if (parentReplaces && *parentReplaces >= 1 && *parentReplaces <= parent->last()) {
        parent->messages[*parentReplaces - 1].supersededBy = parent->last() + 1;
      }
      // Remembered so that a later correction of this answer finds its copy in the parent. The
      // copy's author becomes a participant there through append().
      added.sharedAs = append(*parent, std::move(copy)).seq;
    }
    return json{{"thread", th.id}, {"seq", added.seq}};
  }

  json seen(const json& body, const std::string& user) {
    Thread& th = threadOf(needText(body, "thread"), user);
    auto seq = optInteger(body, "seq");
    if (!seq || *seq < 0) unprocessable("seq must be a whole number");
    long long& mine = th.seen[user];
    // The mark only moves forward and not past the end. With 5 messages and a mark of 3, a request
    // for 9 gives 5 and a request for 2 leaves 3.
    mine = std::max(mine, std::min(*seq, th.last()));
    return json{{"thread", th.id}, {"seen_seq", mine}};
  }

  json note(const json& body, const std::string& user) {
    Team& t = teamOf(needText(body, "team"), user);
    json n{{"id", newId("note-", nextNote, &World::noneTaken)},
           {"kind", needText(body, "kind")},
           {"text", needText(body, "text")},
           {"author", user},
           {"created", now()}};
    if (auto replaces = optText(body, "replaces")) {
      // The replacement takes the old note's place in the list but has its own new id, author and
      // time, so the old id can no longer be used to forget or replace it.
      auto it = std::find_if(t.notes.begin(), t.notes.end(), [&](const json& e) { return e["id"] == *replaces; });
      if (it == t.notes.end()) notFound();
      *it = n;
    } else {
      t.notes.push_back(n);
    }
    return json{{"note", n}};
  }

  json forget(const json& body, const std::string& user) {
    // The request names no team, so the person's own teams are searched in order. A note in any
    // other team is reported as not found.
    std::string id = needText(body, "note");
    for (auto& t : teams) {
      if (!membership(t, user)) continue;
      auto it = std::find_if(t.notes.begin(), t.notes.end(), [&](const json& e) { return e["id"] == id; });
      if (it == t.notes.end()) continue;
      t.notes.erase(it);
      return json{{"forgot", id}};
    }
    notFound();
  }

  json whoami(const std::string& user) {
    json ids = json::array();
    for (const auto& t : teams) {
      if (membership(t, user)) ids.push_back(t.id);
    }
    return json{{"user", user}, {"team_ids", ids}};
  }

  // Control side.

  Message controlMessage(const Thread& th, const json& item) {
    Message m;
    m.from = needText(item, "from");
    // The author has to be in the team but not in the thread; append() makes them a participant.
    if (!membership(*team(th.team), m.from)) unprocessable(m.from + " is not in team " + th.team);
    m.text = needText(item, "text");
    m.kind = optText(item, "kind").value_or("message");
    // The time may lie in the past or the future. Thread lists sort by it, while seq keeps
    // counting in the order of arrival.
    m.at = optNumber(item, "at").value_or(now());
    m.byPerson = optBool(item, "by_person").value_or(false);
    m.needsDecision = optBool(item, "needs_decision");
    m.forPerson = optText(item, "for_person");
    m.body = optText(item, "body");
    m.linkedAnswer = optBool(item, "linked_answer");
    m.ask = optTexts(item, "ask").value_or(std::vector<std::string>{});
    if (const json* links = member(item, "links")) {
      if (!links->is_array()) unprocessable("links must be a list");
      for (const auto& l : *links) {
        // Only the url is checked; other members of a link are kept and sent as given.
        if (!l.is_object() || !l.contains("url") || !l["url"].is_string()) unprocessable("each link needs a url");
      }
      m.links = *links;
    }
    return m;
  }

  // Adds a message given through the control API; with `event` true (or an
  // object of members to add or, as null, take out) the stream event a hub
  // receives for it joins `events`.
  json addMessage(Thread& th, const json& item, json& events) {
    Message m = controlMessage(th, item);
    const json* event = member(item, "event");
    // The event is checked before the message is added, so that everything which can be refused
    // comes before append().
    if (event && !event->is_boolean() && !event->is_object()) unprocessable("event must be true, false or an object");
    if (event && event->is_object()) {
      // EventHub::inject() has the same rule for "_id". Checking it here refuses the request
      // before its message is kept.
      if (auto id = event->find("_id"); id != event->end() && (!id->is_string() || id->get<std::string>().empty())) {
        unprocessable("_id must be a non-empty text");
      }
    }
    const Message& added = append(th, std::move(m));
    // get<bool>() is reached only for a boolean, as an object ends the test first. With false the
    // message is stored and no event is made.
    if (event && (event->is_object() || event->get<bool>())) {
      json e{{"id", added.id},          {"thread", th.id},         {"team", th.team},     {"seq", added.seq},
             {"from", added.from},      {"at", added.at},          {"summary", added.text},
             {"subject", th.subject},   {"kind", added.kind},      {"by_person", added.byPerson}};
      if (added.needsDecision) e["needs_decision"] = *added.needsDecision;
      if (added.forPerson) e["for_person"] = *added.forPerson;
      if (added.links) e["links"] = *added.links;
      if (event->is_object()) {
        // Applied last, so given members win over the ones built above. {"summary": null, "extra":
        // 1} takes the summary out and adds extra.
        for (const auto& [k, v] : event->items()) {
          if (v.is_null()) {
            e.erase(k);
          } else {
            e[k] = v;
          }
        }
      }
      events.push_back(std::move(e));
    }
    return json{{"thread", th.id}, {"seq", added.seq}, {"id", added.id}};
  }

  // The state as stored, for the control side: it includes what people's replies leave out, such
  // as hold tokens, emails and the raw marks.
  json view() {
    json peopleJson = json::array();
    for (const auto& [name, p] : people) {
      json j{{"username", name}};
      if (p.status) j["status"] = *p.status;
      if (p.workingOn) j["working_on"] = *p.workingOn;
      if (p.email) j["email"] = *p.email;
      if (p.areas) j["areas"] = *p.areas;
      peopleJson.push_back(j);
    }
    json teamsJson = json::array();
    for (const auto& t : teams) {
      json members = json::array();
      for (const auto& m : t.members) {
        json j{{"username", m.username}, {"level", m.level}};
        if (m.areas) j["areas"] = *m.areas;
        members.push_back(j);
      }
      json invites = json::array();
      for (const auto& i : t.invites) {
        invites.push_back(json{{"id", i.id}, {"email", i.email}, {"level", i.level}, {"from", i.from}, {"at", i.at}});
      }
      json brief{{"revisions", t.brief.revisions}, {"proposals", t.brief.proposals}, {"hold", nullptr}};
      // Shown as long as it is stored, also past its time; compare expires with the clock to know
      // whether it still counts.
      if (t.brief.hold) {
        brief["hold"] = json{{"token", t.brief.hold->token},
                             {"editor", t.brief.hold->editor},
                             {"source", t.brief.hold->source},
                             {"expires", t.brief.hold->expires}};
      }
      teamsJson.push_back(json{{"id", t.id},
                               {"label", t.label},
                               {"members", members},
                               {"invites", invites},
                               {"notes", t.notes},
                               {"parts", t.parts},
                               {"brief", brief}});
    }
    json threadsJson = json::array();
    for (const auto& th : threads) {
      json messages = json::array();
      for (const auto& m : th.messages) {
        json j = messageJson(m);
        j["ask"] = m.ask;
        messages.push_back(j);
      }
      threadsJson.push_back(json{{"id", th.id},
                                 {"team", th.team},
                                 {"subject", th.subject},
                                 {"status", th.status},
                                 {"participants", th.participants},
                                 {"created", th.created},
                                 {"linked_from", th.linkedFrom ? json(*th.linkedFrom) : json(nullptr)},
                                 {"got", th.got},
                                 {"seen", th.seen},
                                 {"read", th.read},
                                 {"outcome", th.outcome ? json(*th.outcome) : json(nullptr)},
                                 {"linked_answer_seq", th.linkedAnswerSeq ? json(*th.linkedAnswerSeq) : json(nullptr)},
                                 {"request_states", th.requestStates},
                                 {"waiting_for", th.waitingFor ? *th.waitingFor : json(nullptr)},
                                 {"accepted", th.accepted},
                                 {"messages", messages}});
    }
    return json{{"people", peopleJson}, {"teams", teamsJson}, {"threads", threadsJson}};
  }

  // The answer of a scripted brief fault for this action, used up by one.
  std::optional<Answer> takeBriefFault(const json& body) {
    // serve() passes the parsed body unchecked, and text that is not JSON arrives as a discarded
    // value, which is no object and uses up no fault.
    if (!body.is_object()) return std::nullopt;
    auto action = body.find("action");
    auto team = body.find("team");
    if (action == body.end() || !action->is_string()) return std::nullopt;
    for (auto it = briefFaults.begin(); it != briefFaults.end(); ++it) {
      // The first fault that fits is used, in the order they were configured. A fault without a
      // team fits any request for its action, while one with a team needs the request to name that
      // team.
      if (it->action != *action) continue;
      if (it->team && (team == body.end() || *team != *it->team)) continue;
      Answer a = jsonAnswer(it->status, json{{"detail", it->message}});
      // With times 2 the first request leaves 1 and the second reaches 0 and removes the fault.
      // The answer was built beforehand, as the erase destroys the message.
      if (--it->times <= 0) briefFaults.erase(it);
      return a;
    }
    return std::nullopt;
  }
};

// Points to the member and not to its present value, so a lister set later is seen without
// touching the world.
Model::Model() : world_(std::make_unique<World>()) { world_->files = &files_; }
Model::~Model() = default;

void Model::setClock(const Clock* clock) {
  std::lock_guard<std::mutex> g(mu_);
  // Kept in the model as well as in the world, because reset() replaces the world and has to hand
  // the clock on.
  clock_ = clock;
  world_->clock = clock;
}

bool Model::manages(const std::string& team, const std::string& user) {
  std::lock_guard<std::mutex> g(mu_);
  // Uses the lookups that return null instead of teamOf(), which would throw a Refusal that
  // nothing here catches. An unknown team and a stranger both give false.
  const Team* t = world_->team(team);
  const Membership* m = t ? membership(*t, user) : nullptr;
  return m && managesAt(m->level);
}

std::pair<bool, long long> Model::filePolicy() {
  std::lock_guard<std::mutex> g(mu_);
  const Settings& s = world_->settings;
  // Falls back to the built-in limit when the setting was cleared, so the caller gets a number in
  // either case.
  return {s.filesOn, s.fileLimit.value_or(kFileLimit)};
}

// Moves the got marks for messages that have reached a person. Entries that are not texts and ids
// that match nothing are passed over, not refused.
void Model::delivered(const json& ids, const std::string& user) {
  if (!ids.is_array()) return;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& id : ids) {
    if (!id.is_string()) continue;
    for (auto& th : world_->threads) {
      const Team* t = world_->team(th.team);
      // Threads of teams the person is not in are left out, so a foreign message id leaves no
      // mark.
      if (!t || !membership(*t, user)) continue;
      for (const auto& m : th.messages) {
        if (m.id != id.get<std::string>()) continue;
        long long& got = th.got[user];
        // The order of the ids does not matter: with a mark of 4, ids for messages 2 and 6 end at
        // 6.
        got = std::max(got, m.seq);
      }
    }
  }
}

bool Model::hasPerson(const std::string& username) {
  std::lock_guard<std::mutex> g(mu_);
  return world_->people.contains(username);
}

std::optional<bool> Model::memberOf(const std::string& team, const std::string& user) {
  std::lock_guard<std::mutex> g(mu_);
  const Team* t = world_->team(team);
  // nullopt means there is no such team, which callers can tell from false, a team the person is
  // not in.
  if (!t) return std::nullopt;
  return membership(*t, user) != nullptr;
}

void Model::setFileLister(FileLister lister) {
  std::lock_guard<std::mutex> g(mu_);
  files_ = std::move(lister);
}

std::optional<Answer> Model::serve(const std::string& method, const std::string& rawPath, const Pairs& query,
                                   const std::string& body, const std::string& user) {
  using Read = json (*)(World&, const Pairs&, const std::string&);
  using Write = json (*)(World&, const json&, const std::string&);
  // A null pointer means the path does not take that method, and the 405 answer derives its Allow
  // header from the same two pointers. Plain function pointers suffice because the lambdas capture
  // nothing.
  struct Route {
    Read read = nullptr;
    Write write = nullptr;
  };
  static const std::map<std::string, Route> routes{
      {"/whoami", {[](World& w, const Pairs&, const std::string& u) { return w.whoami(u); }}},
      {"/threads", {[](World& w, const Pairs&, const std::string& u) { return w.threadList(u); }}},
      {"/parts", {[](World& w, const Pairs&, const std::string& u) { return w.partsOf(u); }}},
      {"/environment", {[](World& w, const Pairs&, const std::string& u) { return w.environment(u); }}},
      {"/brief", {[](World& w, const Pairs& q, const std::string& u) { return w.briefOf(q, u); },
                  [](World& w, const json& b, const std::string& u) { return w.briefAction(b, u); }}},
      {"/send", {nullptr, [](World& w, const json& b, const std::string& u) { return w.send(b, u); }}},
      {"/reply", {nullptr, [](World& w, const json& b, const std::string& u) { return w.reply(b, u); }}},
      {"/seen", {nullptr, [](World& w, const json& b, const std::string& u) { return w.seen(b, u); }}},
      {"/manage", {nullptr, [](World& w, const json& b, const std::string& u) { return w.manage(b, u); }}},
      {"/david", {nullptr, [](World& w, const json& b, const std::string& u) { return w.create(b, u); }}},
      {"/notes", {nullptr, [](World& w, const json& b, const std::string& u) { return w.note(b, u); }}},
      {"/notes/forget", {nullptr, [](World& w, const json& b, const std::string& u) { return w.forget(b, u); }}},
  };
  auto wrongMethod = [](const std::string& allow) {
    Answer a = jsonAnswer(405, json{{"detail", "Method Not Allowed"}});
    a.headers.emplace_back("Allow", allow);
    return a;
  };

  // Held for the entire request, so a copy made for a write cannot miss a change made by another
  // thread.
  std::lock_guard<std::mutex> g(mu_);
  try {
    if (method == "POST" && urlDecode(rawPath, false) == "/brief") {
      // A scripted fault answers before anything is looked at, and is used
      // up whatever the brief would have said.
      if (auto faulted = world_->takeBriefFault(json::parse(body, nullptr, false))) return faulted;
    }
    constexpr std::string_view kThread = "/thread/";
    if (rawPath.starts_with(kThread)) {
      std::string id = rawPath.substr(kThread.size());
      // Looked at before decoding, so an encoded slash may be part of an id, while a real one
      // makes this some other path. nullopt tells the caller that the model has no such path.
      if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
      if (method != "GET") return wrongMethod("GET");
      return jsonAnswer(200, world_->threadView(urlDecode(id, false), user));
    }
    auto route = routes.find(urlDecode(rawPath, false));
    if (route == routes.end()) return std::nullopt;
    const Route& r = route->second;
    // Reads work directly on the current world, without the copy that writes get.
    if (method == "GET" && r.read) return jsonAnswer(200, r.read(*world_, query, user));
    if (method == "POST" && r.write) {
      // The last argument turns exceptions off; bad JSON comes back as a discarded value and is
      // refused on the next line.
      json b = json::parse(body, nullptr, false);
      if (b.is_discarded() || !b.is_object()) unprocessable("the body must be a JSON object");
      // Worked on a copy, so that a request refused halfway changes nothing.
      World next = *world_;
      json reply = r.write(next, b, user);
      *world_ = std::move(next);
      return jsonAnswer(200, reply);
    }
    return wrongMethod(r.read && r.write ? "GET, POST" : r.read ? "GET" : "POST");
  } catch (const Refusal& refusal) {
    return jsonAnswer(refusal.status, json{{"detail", refusal.why}});
  }
}

namespace {

// Runs a control change on a copy of the world and keeps it only when every
// entry was good.
template <class Fn>
Answer change(std::mutex& mu, std::unique_ptr<Model::World>& world, int status, Fn&& fn) {
  // fn runs with the lock held, so it must not call Model methods that lock. It should touch only
  // the world passed to it: whatever it changes elsewhere is not undone by a refusal.
  std::lock_guard<std::mutex> g(mu);
  try {
    Model::World next = *world;
    json reply = fn(next);
    *world = std::move(next);
    return jsonAnswer(status, reply);
  } catch (const Refusal& refusal) {
    return errorAnswer(400, refusal.why);
  }
}

}  // namespace

Answer Model::addPeople(const json& body) {
  return change(mu_, world_, 200, [&](World& w) {
    json names = json::array();
    for (const auto& item : items(body)) {
      object(item);
      std::string name = needText(item, "username");
      // A known person is updated and a new one created, so the same call serves for both.
      Person& p = w.person(name);
      // Given members replace what was there; null clears one.
      if (item.contains("status")) p.status = optText(item, "status");
      if (item.contains("working_on")) p.workingOn = optText(item, "working_on");
      if (item.contains("email")) p.email = optText(item, "email");
      if (item.contains("areas")) p.areas = optTexts(item, "areas");
      names.push_back(name);
    }
    return json{{"people", names}};
  });
}

Answer Model::addTeams(const json& body) {
  return change(mu_, world_, 200, [&](World& w) {
    json ids = json::array();
    double now = w.now();
    for (const auto& item : items(body)) {
      object(item);
      std::string id = needText(item, "id");
      // A known id updates that team and leaves alone the parts the entry does not mention. A new
      // one starts with its id as label and no members.
      Team* t = w.team(id);
      if (!t) {
        t = &w.teams.emplace_back();
        t->id = id;
        t->label = id;
      }
      if (auto label = optText(item, "label")) t->label = *label;
      if (const json* members = member(item, "members")) {
        if (!members->is_array()) unprocessable("members must be a list");
        // The given list replaces the old one entirely, so an omitted member is out of the team.
        t->members.clear();
        for (const auto& m : *members) {
          Membership ms;
          // The first of the list becomes lead and the rest members, unless an entry names its own
          // level.
          ms.level = t->members.empty() ? "lead" : "member";
          if (m.is_string()) {
            ms.username = m.get<std::string>();
          } else {
            object(m);
            ms.username = needText(m, "username");
            ms.level = optText(m, "level").value_or(ms.level);
            ms.areas = optTexts(m, "areas");
          }
          // Creates the person if needed, and refuses an empty name, which a plain text entry
          // could still contain here.
          w.person(ms.username);
          if (membership(*t, ms.username)) unprocessable(ms.username + " is listed twice");
          t->members.push_back(std::move(ms));
        }
      }
      if (member(item, "invites") || member(item, "emails")) {
        // Either form replaces all open invitations. They are said to come from the first member,
        // so the members are set before this.
        t->invites.clear();
        w.addInvites(*t, item, "@" + (t->members.empty() ? std::string("local") : t->members.front().username), now);
      }
      if (item.contains("space")) {
        // Here null differs from absent: a null space clears the stored one, while a missing one
        // leaves it.
        const json* space = member(item, "space");
        if (space) {
          object(*space);
          // optInteger() refuses a wrong type by itself; the test adds that neither number may be
          // missing.
          if (!optInteger(*space, "used") || !optInteger(*space, "total")) unprocessable("space needs used and total");
        }
        t->space = space ? std::optional<json>(*space) : std::nullopt;
      }
      if (const json* notes = member(item, "notes")) {
        // Notes as given, an author only where one is named.
        if (!notes->is_array()) unprocessable("notes must be a list");
        json made = json::array();
        for (const auto& n : *notes) {
          object(n);
          json note{{"id", optText(n, "id").value_or("")},
                    {"kind", needText(n, "kind")},
                    {"text", needText(n, "text")},
                    {"created", optNumber(n, "created").value_or(now)}};
          // An empty id given on purpose is treated like a missing one and gets a number as well.
          if (note["id"] == "") note["id"] = w.newId("note-", w.nextNote, &World::noneTaken);
          if (auto author = optText(n, "author")) note["author"] = *author;
          if (auto area = optText(n, "area")) note["area"] = *area;
          if (auto stale = optBool(n, "stale")) note["stale"] = *stale;
          made.push_back(std::move(note));
        }
        // The new list replaces all earlier notes of the team.
        t->notes = made;
      }
      if (const json* parts = member(item, "parts")) {
        if (!parts->is_array()) unprocessable("parts must be a list");
        for (const auto& p : *parts) {
          object(p);
          // Called for the check alone. Parts are stored as they came, with any further members
          // they have.
          needText(p, "id");
          if (!optText(p, "summary")) unprocessable("summary is required");
        }
        t->parts = *parts;
      }
      if (const json* brief = member(item, "brief")) {
        object(*brief);
        auto document = optText(*brief, "document");
        auto fields = optTextMap(*brief, "fields");
        // Giving a brief again adds a revision on top and does not replace the earlier ones. It
        // starts from the empty brief, so an omitted document is not carried over.
        if (document || fields) {
          json next = noBrief();
          next["fields"] = fields.value_or(json::object());
          if (document) next["document"] = *document;
          // The brief itself serves as the body, so a "reason" in it is stored with the revision.
          // As in any publish, an edit hold ends.
          w.publish(*t, next, optText(*brief, "editor").value_or(t->members.empty() ? "local" : t->members.front().username),
                    *brief, now);
        }
        if (const json* proposals = member(*brief, "proposals")) {
          if (!proposals->is_array()) unprocessable("proposals must be a list");
          for (const auto& p : *proposals) needText(object(p), "id");
          t->brief.proposals = *proposals;
        }
      }
      ids.push_back(id);
    }
    return json{{"teams", ids}};
  });
}

namespace {

// The request fields of a control thread: each given one replaces what was
// there, null clears it.
void requestFields(Thread& th, const json& item) {
  if (item.contains("outcome")) th.outcome = optText(item, "outcome");
  if (item.contains("can_return_to_parent")) th.canReturn = optBool(item, "can_return_to_parent");
  if (item.contains("linked_answer_seq")) th.linkedAnswerSeq = optInteger(item, "linked_answer_seq");
  if (auto it = item.find("request_state"); it != item.end()) {
    // One text for everyone, or {username: text or null} per person.
    if (it->is_null()) {
      th.requestStates.clear();
    } else if (it->is_string()) {
      // One text for everyone also drops the states people had of their own, which would otherwise
      // still win over it.
      th.requestStates.clear();
      th.requestStates[""] = it->get<std::string>();
    } else if (it->is_object()) {
      // Only the people named change. The others keep their state, and someone whose entry is
      // removed falls back to the one under "" if there is one.
      for (const auto& [who, state] : it->items()) {
        if (state.is_null()) {
          th.requestStates.erase(who);
        } else if (state.is_string()) {
          th.requestStates[who] = state.get<std::string>();
        } else {
          unprocessable("request_state must be a text or an object of texts");
        }
      }
    } else {
      unprocessable("request_state must be a text or an object of texts");
    }
  }
  if (auto it = item.find("waiting_for"); it != item.end()) {
    if (it->is_null()) {
      th.waitingFor.reset();
    } else {
      if (!it->is_array()) unprocessable("waiting_for must be a list");
      json owners = json::array();
      for (const auto& e : *it) {
        if (e.is_string()) {
          // A bare username is short for an owner who has not accepted yet; both forms are stored
          // as the same kind of object.
          owners.push_back(json{{"username", e}, {"accepted", false}});
          continue;
        }
        object(e);
        owners.push_back(json{{"username", needText(e, "username")}, {"accepted", optBool(e, "accepted").value_or(false)}});
      }
      th.waitingFor = owners;
    }
  }
  if (auto it = item.find("accepted"); it != item.end()) {
    // Nothing needs to return here: items() of null is empty, so the loop below does not run.
    if (it->is_null()) th.accepted.clear();
    if (!it->is_null() && !it->is_object()) unprocessable("accepted must be an object of usernames to true or false");
    for (const auto& [who, flag] : it->items()) {
      if (flag.is_null()) {
        th.accepted.erase(who);
      } else if (flag.is_boolean()) {
        th.accepted[who] = flag.get<bool>();
      } else {
        unprocessable("accepted must be an object of usernames to true or false");
      }
    }
  }
}

}  // namespace

Answer Model::addThreads(const json& body, json& events) {
  // Lives outside the world copy, so a refusal cannot undo it. Events gather here and reach the
  // caller's list only after success; otherwise a listener could hear of messages that were never
  // kept.
  json queued = json::array();
  Answer a = change(mu_, world_, 201, [&](World& w) {
    json ids = json::array();
    for (const auto& item : items(body)) {
      object(item);
      auto given = optText(item, "id");
      if (given && given->empty()) unprocessable("a thread id must not be empty");
      // A known id means an update of that thread. Its team is fixed: naming another one is
      // refused, as the participants were checked against the first.
      Thread* known = given ? w.thread(*given) : nullptr;
      if (!known) {
        std::string teamId = needText(item, "team");
        if (!w.team(teamId)) unprocessable("unknown team " + teamId);
        Thread th;
        th.team = teamId;
        th.id = given ? *given : w.newId("th-", w.nextThread, &World::threadTaken);
        // Only a start value; a subject in the entry replaces it below.
        th.subject = th.id;
        th.created = w.now();
        w.threads.push_back(std::move(th));
        known = &w.threads.back();
      } else if (auto team = optText(item, "team"); team && *team != known->team) {
        unprocessable("thread " + known->id + " is in team " + known->team);
      }
      Thread& th = *known;
      const Team& t = *w.team(th.team);
      if (auto subject = optText(item, "subject")) th.subject = *subject;
      if (auto status = optText(item, "status")) th.status = *status;
      if (auto at = optNumber(item, "at")) th.created = *at;
      if (auto participants = optTexts(item, "participants")) {
        // Set before the messages are added, because append() adds authors and clearing afterwards
        // would lose them.
        th.participants.clear();
        for (const auto& p : *participants) {
          if (!membership(t, p)) unprocessable(p + " is not in team " + th.team);
          if (!contains(th.participants, p)) th.participants.push_back(p);
        }
      } else if (th.participants.empty() && th.messages.empty()) {
        // Everyone in the team takes part when no list was given, but only while the thread is
        // still without participants and messages.
        for (const auto& m : t.members) th.participants.push_back(m.username);
      }
      // Not checked against the threads there are, so a link may point to one that is added later
      // or never.
      if (item.contains("linked_from")) th.linkedFrom = optText(item, "linked_from");
      requestFields(th, item);
      if (const json* messages = member(item, "messages")) {
        if (!messages->is_array()) unprocessable("messages must be a list");
        // Added to those already in the thread, so sending the same entry twice doubles its
        // messages.
        for (const auto& m : *messages) w.addMessage(th, object(m), queued);
      }
      ids.push_back(th.id);
    }
    return json{{"threads", ids}};
  });
  // change() answers 201 or 400, so this is the test for whether the world was kept.
  if (a.status < 300) events.insert(events.end(), queued.begin(), queued.end());
  return a;
}

Answer Model::addMessages(const json& body, json& events) {
  json queued = json::array();
  Answer a = change(mu_, world_, 201, [&](World& w) {
    json added = json::array();
    for (const auto& item : items(body)) {
      object(item);
      std::string id = needText(item, "thread");
      Thread* th = w.thread(id);
      if (!th) unprocessable("unknown thread " + id);
      // Entries are handled in order, so several messages for one thread get rising numbers in the
      // order given.
      added.push_back(w.addMessage(*th, item, queued));
    }
    return json{{"messages", added}};
  });
  if (a.status < 300) events.insert(events.end(), queued.begin(), queued.end());
  return a;
}

json Model::view() {
  std::lock_guard<std::mutex> g(mu_);
  return world_->view();
}

void Model::reset() {
  std::lock_guard<std::mutex> g(mu_);
  // Built anew, so ids count from 1 again. The lister and the clock are settings of the model and
  // are attached to the new world.
  world_ = std::make_unique<World>();
  world_->files = &files_;
  world_->clock = clock_;
}

Answer Model::setReceipts(const json& body) {
  return change(mu_, world_, 200, [&](World& w) {
    json set = json::array();
    for (const auto& item : items(body)) {
      object(item);
      std::string id = needText(item, "thread");
      Thread* th = w.thread(id);
      if (!th) unprocessable("unknown thread " + id);
      std::string who = needText(item, "username");
      // Only participants have receipts in threadView(), so a mark for anyone else would not be
      // shown.
      if (!contains(th->participants, who)) unprocessable(who + " does not take part in " + id);
      // The three marks go through the same range check, and one that is absent or null is left as
      // it was.
      for (auto [key, map] : {std::pair{"got_seq", &th->got}, {"read_seq", &th->read}, {"seen_seq", &th->seen}}) {
        auto seq = optInteger(item, key);
        if (!seq) continue;
        // Unlike seen(), this may also move a mark back, so that a test can make messages unread
        // again.
        if (*seq < 0 || *seq > th->last()) {
          unprocessable(std::string(key) + " must be from 0 to " + std::to_string(th->last()));
        }
        (*map)[who] = *seq;
      }
      set.push_back(json{{"thread", id},
                         {"username", who},
                         {"got_seq", valueOr0(th->got, who)},
                         {"read_seq", valueOr0(th->read, who)},
                         {"seen_seq", valueOr0(th->seen, who)}});
    }
    return json{{"receipts", set}};
  });
}

namespace {

// Names every setting, with null for one that is not set, whereas environment() leaves those out.
json settingsJson(const Settings& s) {
  return json{{"files_on", s.filesOn},
              {"can_create", s.canCreate},
              {"file_limit", s.fileLimit ? json(*s.fileLimit) : json(nullptr)},
              {"storage", s.storage ? *s.storage : json(nullptr)},
              {"request_workflows", s.requestWorkflows},
              {"responsibilities_enabled", s.responsibilitiesEnabled}};
}

}  // namespace

Answer Model::configure(const json& body) {
  return change(mu_, world_, 200, [&](World& w) {
    object(body);
    Settings& s = w.settings;
    for (const auto& [key, value] : body.items()) {
      if (key == "files_on" || key == "can_create" || key == "request_workflows" || key == "responsibilities_enabled") {
        if (!value.is_boolean()) unprocessable(key + " must be true or false");
        // The conditional below yields a reference to the chosen setting, which is then assigned.
        // A new switch has to be added to the test above and to that chain, whose last branch
        // takes whatever is left.
        bool flag = value.get<bool>();
        (key == "files_on"            ? s.filesOn
         : key == "can_create"        ? s.canCreate
         : key == "request_workflows" ? s.requestWorkflows
                                      : s.responsibilitiesEnabled) = flag;
      } else if (key == "file_limit") {
        // null leaves the limit out of the environment; storage keeps its own.
        if (!value.is_null() && (!value.is_number_integer() || value.get<long long>() < 1)) {
          unprocessable("file_limit must be a whole number above 0, or null");
        }
        s.fileLimit = value.is_null() ? std::nullopt : std::optional<long long>(value.get<long long>());
      } else if (key == "storage") {
        if (!value.is_null()) {
          object(value);
          if (!optInteger(value, "used") || !optInteger(value, "total")) unprocessable("storage needs used and total");
          // Called only to refuse a wrong type; both may be missing, and the object is stored as
          // it came.
          optText(value, "plan");
          optText(value, "name");
        }
        s.storage = value.is_null() ? std::nullopt : std::optional<json>(value);
      } else {
        unprocessable("unknown setting " + key);
      }
    }
    return settingsJson(s);
  });
}

json Model::settings() {
  std::lock_guard<std::mutex> g(mu_);
  return settingsJson(world_->settings);
}

Answer Model::configureBrief(const json& body) {
  return change(mu_, world_, 200, [&](World& w) {
    object(body);
    double now = w.now();
    // Runs before new faults are read, so a body with both replaces the old list instead of adding
    // to it.
    if (optBool(body, "clear_faults").value_or(false)) w.briefFaults.clear();
    if (const json* faults = member(body, "faults")) {
      for (const auto& f : items(*faults)) {
        object(f);
        BriefFault fault;
        fault.action = needText(f, "action");
        // The actions that briefAction() handles. One added there has to be listed here too before
        // a fault can be set for it.
        static const std::vector<std::string> kActions{"details", "acquire", "renew", "release", "save", "approve", "reject"};
        if (!contains(kActions, fault.action)) unprocessable("unknown brief action " + fault.action);
        fault.team = optText(f, "team");
        auto status = optInteger(f, "status");
        if (!status || *status < 200 || *status > 599) unprocessable("status must be from 200 to 599");
        fault.status = static_cast<int>(*status);
        fault.message = optText(f, "message").value_or("The brief answered " + std::to_string(*status));
        // Missing means once. Zero is refused, as takeBriefFault() counts down only after
        // answering and would still answer one time.
        fault.times = optInteger(f, "times").value_or(1);
        if (fault.times < 1) unprocessable("times must be 1 or more");
        w.briefFaults.push_back(std::move(fault));
      }
    }
    json teamJson = nullptr;
    if (body.contains("hold") || body.contains("hold_seconds")) {
      std::string id = needText(body, "team");
      Team* t = w.team(id);
      if (!t) unprocessable("unknown team " + id);
      Brief& b = t->brief;
      // Read before the hold, so a hold in the same body uses the new length: with hold_seconds 5
      // and no time of its own, one set at 1000 expires at 1005. A hold already there keeps its
      // end.
      if (auto seconds = optNumber(body, "hold_seconds")) {
        if (*seconds <= 0) unprocessable("hold_seconds must be above 0");
        b.holdSeconds = *seconds;
      }
      if (body.contains("hold")) {
        // Someone's edit hold, a person's or their AI's, as if taken now.
        const json* hold = member(body, "hold");
        // null takes the hold away without a token, which people's requests cannot do.
        if (!hold) {
          b.hold.reset();
        } else {
          object(*hold);
          std::string source = optText(*hold, "source").value_or("person");
          if (source != "person" && source != "agent") unprocessable("source must be person or agent");
          double seconds = optNumber(*hold, "seconds").value_or(b.holdSeconds);
          // An explicit expires wins over seconds and may lie in the past, which gives a hold that
          // has already ended.
          b.hold = Hold{w.newId("hold-", w.nextHold, &World::noneTaken), needText(*hold, "editor"), source,
                        optNumber(*hold, "expires").value_or(now + seconds)};
        }
      }
      // Reported after the changes, with the token, so that a test can act as the holder.
      json hold = nullptr;
      if (b.hold) {
        hold = json{{"token", b.hold->token}, {"editor", b.hold->editor}, {"source", b.hold->source},
                    {"expires", b.hold->expires}};
      }
      teamJson = json{{"team", id}, {"hold", hold}, {"hold_seconds", b.holdSeconds}};
    }
    json faults = json::array();
    for (const auto& f : w.briefFaults) {
      json j{{"action", f.action}, {"status", f.status}, {"message", f.message}, {"left", f.times}};
      if (f.team) j["team"] = *f.team;
      faults.push_back(j);
    }
    json reply{{"faults", faults}};
    // The team's part appears only when the body dealt with a hold; a call about faults alone gets
    // just the list of those left.
    if (!teamJson.is_null()) reply["brief"] = teamJson;
    return reply;
  });
}

}  // namespace teamserver
