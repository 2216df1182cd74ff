// Thread, status, continuation, transfer and outgoing records: realistic
// replies decode; every required key fails the whole reply when missing, null
// or of the wrong type; optional keys may be missing or null; records compare
// and hash field by field.
#include "hub_records.h"
#include "outgoing.h"
#include "test_support.h"
#include "threads.h"
#include "transfers.h"

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

using namespace ombrel;
using namespace testing_support;

namespace {

// The tests below address this reply by path, such as david[0].members[1].username, so a reordered
// list or a dropped key breaks them. The second member has nothing but its required username, and
// "priority" stands for a key the records do not know: the reply has to decode all the same.
const char* kThreads = R"({
  "me": "ana",
  "david": [{
    "id": "core", "label": "Core team",
    "members": [
      {"username": "ana", "status": "reviewing", "working_on": "the parser", "areas": ["api", "release"]},
      {"username": "bo"}
    ],
    "threads": [{
      "id": "th-1", "subject": "Ship 2.6?", "status": "open", "participants": ["ana", "bo"],
      "updated": 1700000000.5, "asks_you": true, "ai_unread": false, "unseen": 2,
      "latest": {"seq": 7, "from": "bo", "by_person": true, "kind": "question", "summary": "Ship it today?",
                 "for_person": "Ana, your call", "at": 1700000000.5},
      "request_state": "needs_decision",
      "waiting_for": [{"username": "ana", "accepted": false}],
      "you_accepted": false,
      "priority": "added by a newer server"
    }]
  }],
  "unseen": 2,
  "request_workflows": true,
  "responsibilities_enabled": false,
  "invitations": [{"id": "inv-1", "team": "Ops", "from": "cy", "expires": 1700086400}],
  "server_time": 1700000001
})";

// The first message carries every optional message key and the second only the required ones. The
// tests below rely on that: optional keys are varied on messages[0], a message's own required keys
// on messages[1].
const char* kThreadView = R"({
  "thread": {"id": "th-1", "team": "core", "subject": "Ship 2.6?", "status": "open", "outcome": "shipped",
             "participants": ["ana", "bo"], "linked_question": true, "can_return_to_parent": true,
             "linked_from": "th-0", "linked_answer_seq": 3},
  "messages": [
    {"seq": 1, "from": "ana", "kind": "question", "summary": "Ship it today?", "body": "Ship it today? CI is green.",
     "needs_decision": true, "created": 1700000000, "for_person": "Bo, your call", "in_person": true,
     "links": [{"url": "https://example.test/pr/1", "title": "PR 1", "where": "github"}],
     "linked_answer": false, "replaces_seq": 0, "superseded_by": 2},
    {"seq": 2, "from": "bo", "kind": "answer", "summary": "Yes", "created": 1700000060.25}
  ],
  "receipts": [{"username": "bo", "got_seq": 2, "read_seq": 1, "seen_seq": 1}],
  "me": "ana",
  "seen_seq": 2
})";

// The receiver and the one session share the pid 4242. "problem" is deliberately an empty string,
// and "idle_after" is a key the decoder skips, which the edge cases below vary.
const char* kStatus = R"({
  "signed_in": true, "server": "https://team.example.test", "connected": true, "problem": "",
  "receiving": "on", "receiver": 4242, "pinned": false,
  "sessions": [{"pid": 4242, "name": "ombrel", "cwd": "/home/ana/ombrel", "last_prompt": 1700000000.5,
                "active": true, "receiving": true}],
  "pending": 3, "idle_after": 7200, "version": "2.6.0", "codex_idle_delivery": false
})";

// One item with each text key filled with a different value, so a decoder that mixed up two of the
// keys would be caught.
const char* kContinuations = R"({"items": [
  {"id": "wa-1", "thread": "th-1", "subject": "Ship 2.6?", "question": "Which branch?", "blocking": "the release",
   "answer": "main", "from": "bo", "at": 1700000000}
]})";

// "done" is half of "size", so the two cannot be confused in a comparison. "ended" is neither in
// the key lists nor in the expected record below.
const char* kTransfers = R"({"transfers": [
  {"id": "tr-1", "kind": "upload", "team": "core", "name": "notes.pdf", "path": "/home/ana/notes.pdf",
   "size": 1048576, "done": 524288, "state": "sending", "error": "stalled", "file": "f-1",
   "started": 1700000000.5, "ended": 1700000100}
], "active": 1})";

}  // namespace

// Reads the sample once and compares single fields and whole records. Comparing a whole record
// also catches a field that was filled although its key was missing.
TEST(ThreadList, ARealisticReplyDecodes) {
    const Threads t = decoded<Threads>(kThreads);
    EXPECT_EQ(t.me, QStringLiteral("ana"));
    EXPECT_EQ(t.unseen, 2);
    EXPECT_EQ(t.requestWorkflows, true);
    // The reply says false, which is a value: had the key been treated as absent, this comparison
    // would fail.
    EXPECT_EQ(t.responsibilitiesEnabled, false);
    // Stops the test here if the list has another size, since the lines below index into it.
    ASSERT_EQ(t.david.size(), 1);
    const Team& team = t.david[0];
    EXPECT_EQ(team.identity(), QStringLiteral("core"));
    EXPECT_EQ(team.members[0], (Member{QStringLiteral("ana"), QStringLiteral("reviewing"), QStringLiteral("the parser"),
                                       QStringList{QStringLiteral("api"), QStringLiteral("release")}}));
    // The empty braces are absent values, not empty texts or an empty list. Equality tells these
    // apart, so a decoder that filled in defaults would fail here.
    EXPECT_EQ(team.members[1], (Member{QStringLiteral("bo"), {}, {}, {}}));
    const ThreadItem& item = team.threads[0];
    EXPECT_EQ(item.identity(), QStringLiteral("th-1"));
    // Exact comparison works because a fraction of .5 has an exact binary form. A sample time such
    // as .1 would be rounded, though the literal on both sides would be rounded alike.
    EXPECT_EQ(item.updated, 1700000000.5);
    EXPECT_TRUE(item.asksYou);
    EXPECT_EQ(item.latest, (Latest{7, QStringLiteral("bo"), true, QStringLiteral("question"),
                                   QStringLiteral("Ship it today?"), QStringLiteral("Ana, your call"), 1700000000.5}));
    // request() derives the state from the text kept in requestState, here "needs_decision".
    EXPECT_EQ(item.request(), RequestState::needsDecision);
    EXPECT_EQ(item.waitingFor, (QList<ReplyOwner>{{QStringLiteral("ana"), false}}));
    EXPECT_EQ(item.youAccepted, false);
    EXPECT_EQ(t.invitations,
              (QList<Invitation>{{QStringLiteral("inv-1"), QStringLiteral("Ops"), QStringLiteral("cy"), 1700086400}}));
}

TEST(ThreadList, RequiredKeysFailTheWholeReply) {
    // Each entry is a path into the sample and a value of the wrong type for it. Many are near
    // misses, to show that nothing is converted: "1700000000" is no number, 1 is no boolean and
    // 2.5 is no whole count. A key added to the records as required belongs in this list, one that
    // may be missing in the list of the next test.
    expectRequired<Threads>(object(kThreads), {
        {"david", "teams"},
        {"unseen", 3.5},
        {"david[0].id", 1},
        {"david[0].label", Json::array()},
        {"david[0].members", Json::object()},
        {"david[0].threads", "none"},
        {"david[0].members[1].username", 7},
        {"david[0].threads[0].id", 1},
        {"david[0].threads[0].subject", false},
        {"david[0].threads[0].status", 0},
        {"david[0].threads[0].participants", "ana"},
        {"david[0].threads[0].updated", "1700000000"},
        {"david[0].threads[0].asks_you", 1},
        {"david[0].threads[0].ai_unread", "false"},
        {"david[0].threads[0].unseen", 2.5},
        {"david[0].threads[0].latest.seq", 7.5},
        {"david[0].threads[0].latest.from", 1},
        {"david[0].threads[0].latest.kind", 1},
        {"david[0].threads[0].latest.summary", Json::object()},
        {"david[0].threads[0].latest.at", "now"},
        {"david[0].threads[0].waiting_for[0].username", 1},
        {"david[0].threads[0].waiting_for[0].accepted", "yes"},
        {"invitations[0].id", 1},
        {"invitations[0].team", 1},
        {"invitations[0].expires", "tomorrow"},
    });
    // A list element of the wrong type is named by its position.
    EXPECT_EQ(failurePath<Threads>(withValue(object(kThreads), QStringLiteral("david[0].threads[0].participants[1]"), 5)),
              QStringLiteral("david[0].threads[0].participants[1]"));
    // At the top level the path is the bare key, with no leading dot. The text "3" is not read as
    // the number 3.
    EXPECT_EQ(failurePath<Threads>(withValue(object(kThreads), QStringLiteral("unseen"), "3")), QStringLiteral("unseen"));
}

TEST(ThreadList, OptionalKeysMayBeMissingOrNull) {
    // A record can be optional while keys inside it are required: "latest" may be missing, but a
    // "latest" without its "seq" fails the reply, as the list above demands. The same holds for
    // "waiting_for" and the username and accepted flag of its elements.
    expectOptional<Threads>(object(kThreads), {
        {"me", 1},
        {"request_workflows", "true"},
        {"responsibilities_enabled", 0},
        {"invitations", Json::object()},
        {"invitations[0].from", 1},
        {"david[0].members[0].status", 1},
        {"david[0].members[0].working_on", true},
        {"david[0].members[0].areas", "api"},
        {"david[0].threads[0].latest", Json::array()},
        {"david[0].threads[0].latest.by_person", "yes"},
        {"david[0].threads[0].latest.for_person", 1},
        {"david[0].threads[0].request_state", 1},
        {"david[0].threads[0].waiting_for", Json::object()},
        {"david[0].threads[0].you_accepted", 1},
    });
}

// The literal holds the required keys and nothing else, so it also shows that the list of required
// keys is complete: one more required key would make this reply fail to decode.
TEST(ThreadList, MinimalRecordsHaveEveryOptionalFieldAbsent) {
    const Threads t = decoded<Threads>(R"({"david": [{"id": "c", "label": "C", "members": [], "threads": [
        {"id": "th", "subject": "S", "status": "closed", "participants": [], "updated": 1, "asks_you": false,
         "ai_unread": true, "unseen": 0}]}], "unseen": 0})");
    // The chain asks whether the optionals hold anything, not what they hold: an optional with
    // false in it would count as present and fail the check.
    EXPECT_FALSE(t.me || t.requestWorkflows || t.responsibilitiesEnabled || t.invitations);
    // Fields not named here keep the defaults of ThreadItem, so those have to match the reply: no
    // participants, asksYou false, unseen 0. aiUnread is true in the reply so that at least one
    // flag differs from its default.
    EXPECT_EQ(t.david[0].threads[0],
              (ThreadItem{.id = QStringLiteral("th"), .subject = QStringLiteral("S"), .status = QStringLiteral("closed"),
                          .updated = 1, .aiUnread = true}));
}

// A missing key and a null both give no list, while [] gives a list that is there and empty. Code
// that reads invitations can therefore tell "not told" from "none".
TEST(ThreadList, InvitationsAbsentNullAndEmptyStayDistinct) {
    const Json reply = object(kThreads);
    // For withValue, std::nullopt takes the key out of the reply and nullptr, on the next line,
    // writes a JSON null.
    EXPECT_FALSE(decoded<Threads>(withValue(reply, QStringLiteral("invitations"), std::nullopt)).invitations);
    EXPECT_FALSE(decoded<Threads>(withValue(reply, QStringLiteral("invitations"), nullptr)).invitations);
    const auto empty = decoded<Threads>(withValue(reply, QStringLiteral("invitations"), Json::array())).invitations;
    // The list must be present before the next line looks into it, so a failure has to end the
    // test here.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}

// The raw text survives in requestState even when request() has no state for it, so a state from a
// newer server does not fail the reply and is not lost.
TEST(ThreadList, UnknownRequestStatesAreKeptAndReadAsNone) {
    const Json reply = object(kThreads);
    // Returns the item by value: the decoded reply it comes from is a temporary that is gone when
    // the lambda returns.
    const auto item = [&](const char* state) {
        return decoded<Threads>(withValue(reply, QStringLiteral("david[0].threads[0].request_state"), state)).david[0].threads[0];
    };
    EXPECT_EQ(item("escalated").requestState, QStringLiteral("escalated"));
    EXPECT_EQ(item("escalated").request(), std::nullopt);
    // The texts are matched by exact case, so a capitalised spelling of a known state reads as
    // none.
    EXPECT_EQ(item("Needs_Decision").request(), std::nullopt);
    EXPECT_EQ(item("waiting_on_teammate").request(), RequestState::waiting);
}

// Checks the two conversions against one table, so a state whose text is written one way and read
// another is caught.
TEST(RequestStates, TextsBothWaysInDeclarationOrder) {
    const QList<RequestState> all{RequestState::needsDecision, RequestState::aiHandling, RequestState::waiting};
    // The order is part of what is checked, not just the set of states: swapping two of them fails
    // here.
    EXPECT_EQ(allRequestStates(), all);
    const QStringList texts{QStringLiteral("needs_decision"), QStringLiteral("ai_handling"),
                            QStringLiteral("waiting_on_teammate")};
    for (qsizetype i = 0; i < all.size(); ++i) {
        EXPECT_EQ(text(all[i]), texts[i]);
        EXPECT_EQ(requestStateFrom(texts[i]), all[i]);
    }
    // "waiting" is the name of the enumerator, not its text. Only "waiting_on_teammate" reads as
    // that state.
    EXPECT_EQ(requestStateFrom(QStringLiteral("waiting")), std::nullopt);
}

// Equal records must hash alike or a QSet would keep both. The reverse, different hashes for
// different records, is no rule of hashing in general; here it shows that the difference is taken
// into the hash.
TEST(ThreadRecords, EqualityAndHashingCoverEveryField) {
    const ThreadItem item = decoded<Threads>(kThreads).david[0].threads[0];
    // Decoded again from keys in another order: equal, and hashed alike.
    const ThreadItem again = decoded<Threads>(Json::parse(Json::parse(kThreads).dump(-1, ' ', false))).david[0].threads[0];
    EXPECT_EQ(item, again);
    EXPECT_EQ(qHash(item), qHash(again));

    // Each change starts from a copy of item, so an inequality has one cause. The first change is
    // deep inside the optional latest, which shows that comparison goes into nested records.
    ThreadItem other = item;
    other.latest->summary = QStringLiteral("Ship it tomorrow?");
    EXPECT_NE(item, other);
    other = item;
    // youAccepted goes from false to absent. The two must differ, since "not accepted" is not the
    // same as "not said".
    other.youAccepted.reset();
    EXPECT_NE(item, other);

    Member absent{QStringLiteral("bo"), {}, {}, {}};
    Member empty{QStringLiteral("bo"), {}, {}, QStringList{}};
    EXPECT_NE(absent, empty);
    // The hash has to take in whether the list is there. Hashing only its elements would give the
    // same result for no list and an empty one.
    EXPECT_NE(qHash(absent), qHash(empty));

    // A time of negative zero equals zero and hashes like it.
    Latest zero{1, QStringLiteral("a"), {}, QStringLiteral("k"), QStringLiteral("s"), {}, 0.0};
    // 0.0 and -0.0 compare equal but have different bits, so a hash over the raw bits would break
    // the rule that equal records hash alike.
    Latest negativeZero = zero;
    negativeZero.at = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(qHash(zero), qHash(negativeZero));

    // item and again are equal and take one place. other is still item without youAccepted and
    // takes the second, hence a size of 2.
    QSet<ThreadItem> set{item, again, other};
    EXPECT_EQ(set.size(), 2);
}

// Checks the thread's own fields, then a message with all its optional keys, then one with none of
// them.
TEST(ThreadView, ARealisticReplyDecodes) {
    const ThreadView v = decoded<ThreadView>(kThreadView);
    EXPECT_EQ(v.thread.id, QStringLiteral("th-1"));
    EXPECT_EQ(v.thread.outcome, QStringLiteral("shipped"));
    EXPECT_EQ(v.thread.linkedQuestion, true);
    EXPECT_EQ(v.thread.canReturnToParent, true);
    EXPECT_EQ(v.thread.linkedFrom, QStringLiteral("th-0"));
    EXPECT_EQ(v.thread.linkedAnswerSeq, 3);
    ASSERT_EQ(v.messages.size(), 2);
    const Message& first = v.messages[0];
    // A message is identified by its seq, the same number that replaces_seq and superseded_by
    // refer to.
    EXPECT_EQ(first.identity(), 1);
    EXPECT_EQ(first.body, QStringLiteral("Ship it today? CI is green."));
    EXPECT_EQ(first.needsDecision, true);
    EXPECT_EQ(first.inPerson, true);
    EXPECT_EQ(first.links, (QList<Link>{{QStringLiteral("https://example.test/pr/1"), QStringLiteral("PR 1"),
                                         QStringLiteral("github")}}));
    // A 0 in the reply is kept as the value 0. It is not turned into an absent value.
    EXPECT_EQ(first.replacesSeq, 0);
    EXPECT_EQ(first.supersededBy, 2);
    // The optional fields left out here must be absent in the decoded message too, so this also
    // checks that nothing leaks over from the first message.
    EXPECT_EQ(v.messages[1], (Message{.seq = 2, .from = QStringLiteral("bo"), .kind = QStringLiteral("answer"),
                                      .summary = QStringLiteral("Yes"), .created = 1700000060.25}));
    // The numbers follow the order got, read, seen. Only the first differs in the sample, so a
    // mix-up of read and seen would not show here.
    EXPECT_EQ(v.receipts, (QList<Receipt>{{QStringLiteral("bo"), 2, 1, 1}}));
    EXPECT_EQ(v.me, QStringLiteral("ana"));
    EXPECT_EQ(v.seenSeq, 2);
}

TEST(ThreadView, RequiredKeysFailTheWholeReply) {
    // The url is the one required key of a link, so a link without it fails the whole view,
    // although the list of links is itself optional.
    expectRequired<ThreadView>(object(kThreadView), {
        {"thread", "th-1"},
        {"messages", Json::object()},
        {"receipts", 1},
        {"seen_seq", "2"},
        {"thread.id", 1},
        {"thread.team", 1},
        {"thread.subject", 1},
        {"thread.status", true},
        {"thread.participants", Json::object()},
        {"messages[1].seq", 2.5},
        {"messages[1].from", 1},
        {"messages[1].kind", 1},
        {"messages[1].summary", 1},
        {"messages[1].created", "yesterday"},
        {"messages[0].links[0].url", 1},
        {"receipts[0].username", 1},
        {"receipts[0].got_seq", 1.5},
        {"receipts[0].read_seq", "1"},
        {"receipts[0].seen_seq", false},
    });
}

TEST(ThreadView, OptionalKeysMayBeMissingOrNull) {
    // The numbers with a fraction, 3.5 and 2.5, stand at keys that hold a message's seq, where
    // only whole numbers fit.
    expectOptional<ThreadView>(object(kThreadView), {
        {"me", 1},
        {"thread.outcome", 1},
        {"thread.linked_question", "yes"},
        {"thread.can_return_to_parent", 1},
        {"thread.linked_from", 1},
        {"thread.linked_answer_seq", 3.5},
        {"messages[0].body", 1},
        {"messages[0].needs_decision", 1},
        {"messages[0].for_person", 1},
        {"messages[0].in_person", 0},
        {"messages[0].links", "https://example.test"},
        {"messages[0].links[0].title", 1},
        {"messages[0].links[0].where", 1},
        {"messages[0].linked_answer", "no"},
        {"messages[0].replaces_seq", "0"},
        {"messages[0].superseded_by", 2.5},
    });
    // A null body and no links key: both absent.
    const Json reply = withValue(withValue(object(kThreadView), QStringLiteral("messages[0].body"), nullptr),
                                 QStringLiteral("messages[0].links"), std::nullopt);
    // Copies the message out of the temporary view, so it can be looked at after this line.
    const Message m = decoded<ThreadView>(reply).messages[0];
    EXPECT_FALSE(m.body);
    EXPECT_FALSE(m.links);
}

// A reload read against the view held before it: what keepUnchanged marks
// and hands back from the held view.
TEST(ThreadView, AReloadKeepsTheHeldMessagesThatDidNotChange) {
    // The time follows from the seq: m(4, "four") gets 1700000004 wherever it stands in a list.
    // Two calls with the same arguments therefore give equal messages, yet each call makes a
    // summary string of its own, which the sharing check below depends on.
    const auto m = [](qint64 seq, const char* text) {
        return Message{.seq = seq, .from = QStringLiteral("bo"), .kind = QStringLiteral("note"),
                       .summary = QString::fromUtf8(text), .created = 1700000000.0 + double(seq)};
    };
    ThreadView held;
    held.thread.id = QStringLiteral("th-1");
    held.messages = {m(1, "one"), m(2, "two"), m(3, "three"), m(4, "four")};
    // Messages are paired by seq, not by place. In the second case 4 now stands before 3 and both
    // still count as unchanged, while 2 is found but has another text, so the result is true,
    // false, true, true.
    const struct {
        const char* what;
        const char* thread;
        QList<Message> fresh;
        QList<bool> unchanged;  // empty: nothing compared
    } cases[] = {
        {"the same messages and one more", "th-1",
         {m(1, "one"), m(2, "two"), m(3, "three"), m(4, "four"), m(5, "five")},
         {true, true, true, true, false}},
        {"an edit, a removal and a move", "th-1", {m(1, "one"), m(2, "two, edited"), m(4, "four"), m(3, "three")},
         {true, false, true, true}},
        {"a field that is not a text", "th-1", {[&] { Message x = m(1, "one"); x.supersededBy = 2; return x; }()},
         {false}},
        // Held twice, a seq stands for its last message, as the rows do.
        {"a repeated seq", "th-1", {m(3, "three"), m(3, "three")}, {true, true}},
        {"another thread", "th-2", {m(1, "one"), m(2, "two")}, {}},
        {"nothing new", "th-1", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadView fresh;
        fresh.thread.id = QString::fromUtf8(c.thread);
        // The two lists share their data until one is written to. When keepUnchanged puts held
        // messages into fresh, the list detaches, and c.fresh stays as it was for the comparison
        // below.
        fresh.messages = c.fresh;
        keepUnchanged(fresh, held);
        // Swapping in held messages must not be visible in the values: the view still equals what
        // was loaded.
        EXPECT_EQ(fresh.messages, c.fresh);
        EXPECT_EQ(fresh.unchanged, c.unchanged);
        // The basis is the held list itself, sharing its data, when both views are of one thread.
        // This includes the case with no fresh messages, where unchanged is empty but the basis is
        // still set.
        EXPECT_EQ(fresh.basis.isSharedWith(held.messages), fresh.thread.id == held.thread.id);
        // Runs over the marks rather than the messages, because another thread has messages but no
        // marks.
        for (qsizetype i = 0; i < fresh.unchanged.size(); ++i) {
            // An unchanged message is the held one, its texts shared; a
            // changed one keeps its own.
            bool shared = false;
            // Equal texts are not enough here: isSharedWith asks for the same string data. In the
            // supersededBy case the summary is still "one", yet it must not be shared, since that
            // message counts as changed.
            for (const Message& h : held.messages)
                shared = shared || fresh.messages[i].summary.isSharedWith(h.summary);
            EXPECT_EQ(shared, bool(fresh.unchanged[i])) << i;
        }
    }

    // A held view that repeats a seq with different messages: only the
    // last one counts as held.
    held.messages = {m(1, "first"), m(1, "second")};
    ThreadView fresh;
    fresh.thread.id = QStringLiteral("th-1");
    fresh.messages = {m(1, "first"), m(1, "second")};
    keepUnchanged(fresh, held);
    // Both fresh messages are compared with the held "second": "first" differs from it and
    // "second" is equal.
    EXPECT_EQ(fresh.unchanged, (QList<bool>{false, true}));
}

// Compares each value with the sample, including the flags and the one session as a whole.
TEST(Status, ARealisticReplyDecodes) {
    const Status s = decoded<Status>(kStatus);
    EXPECT_TRUE(s.signedIn);
    EXPECT_EQ(s.server, QStringLiteral("https://team.example.test"));
    // An empty problem is present and empty, not absent.
    EXPECT_EQ(s.problem, QString());
    EXPECT_TRUE(s.problem.has_value());
    EXPECT_EQ(s.receiving, QStringLiteral("on"));
    EXPECT_EQ(s.receiver, 4242);
    EXPECT_EQ(s.sessions, (QList<Session>{{4242, QStringLiteral("ombrel"), QStringLiteral("/home/ana/ombrel"),
                                           1700000000.5, true, true}}));
    // A session is identified by its pid, the number that receiver also holds.
    EXPECT_EQ(s.sessions[0].identity(), 4242);
    EXPECT_EQ(s.pending, 3);
    EXPECT_EQ(s.version, QStringLiteral("2.6.0"));
    EXPECT_EQ(s.codexIdleDelivery, false);
}

TEST(Status, RequiredAndOptionalKeys) {
    // "receiver" and "pending" are required even when there is nothing to report: the reply then
    // has to say 0, as the edge cases below do for the receiver.
    expectRequired<Status>(object(kStatus), {
        {"signed_in", "true"},
        {"server", 1},
        {"connected", 1},
        {"receiving", true},
        {"receiver", "4242"},
        {"pinned", 0},
        {"sessions", Json::object()},
        {"pending", 3.5},
        {"sessions[0].pid", 42.5},
        {"sessions[0].name", 1},
        {"sessions[0].last_prompt", "now"},
        {"sessions[0].active", 1},
        {"sessions[0].receiving", "yes"},
    });
    // The version is a text, so the number 2.6 is the wrong type for it. Of a session's keys, only
    // the folder may be missing.
    expectOptional<Status>(object(kStatus), {
        {"problem", 1},
        {"version", 2.6},
        {"codex_idle_delivery", "false"},
        {"sessions[0].cwd", 1},
    });
}

TEST(Status, EdgeCases) {
    const Json reply = object(kStatus);
    // No sessions and nobody receiving is a normal status.
    const Status idle = decoded<Status>(withValue(withValue(reply, QStringLiteral("receiver"), 0),
                                                  QStringLiteral("sessions"), Json::array()));
    EXPECT_EQ(idle.receiver, 0);
    EXPECT_TRUE(idle.sessions.isEmpty());
    // The app does not read idle_after: any value there changes nothing.
    for (const Json& v : {Json("soon"), Json(nullptr), Json::array(), Json(1.5)})
        EXPECT_TRUE(decodeJson<Status>(withValue(reply, QStringLiteral("idle_after"), v)).ok());
    // Sessions without a folder compare equal when all else is.
    Session a = decoded<Status>(withValue(reply, QStringLiteral("sessions[0].cwd"), std::nullopt)).sessions[0];
    // The copy has no folder either. Two absent folders are equal and hash alike, so such sessions
    // do not look changed.
    Session b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // Sets a folder that is present but empty, which differs from having none.
    b.cwd = QString();
    EXPECT_NE(a, b);
}

// None of an item's texts may be missing, so a decoded item can be used without checking for
// absent values.
TEST(Continuations, DecodeWithEveryTextRequired) {
    const AnswerContinuations c = decoded<AnswerContinuations>(kContinuations);
    ASSERT_EQ(c.items.size(), 1);
    const AnswerContinuation& item = c.items[0];
    EXPECT_EQ(item.identity(), QStringLiteral("wa-1"));
    // Puts the six texts side by side in one list, so a single comparison shows which of them were
    // swapped.
    EXPECT_EQ(QStringList({item.thread, item.subject, item.question, item.blocking, item.answer, item.from}),
              QStringList({QStringLiteral("th-1"), QStringLiteral("Ship 2.6?"), QStringLiteral("Which branch?"),
                           QStringLiteral("the release"), QStringLiteral("main"), QStringLiteral("bo")}));
    expectRequired<AnswerContinuations>(object(kContinuations), {
        {"items", Json::object()},
        {"items[0].id", 1},
        {"items[0].thread", 1},
        {"items[0].subject", 1},
        {"items[0].question", 1},
        {"items[0].blocking", 1},
        {"items[0].answer", 1},
        {"items[0].from", 1},
    });
    // An empty list of items is a valid reply. Only a missing or mistyped "items" fails.
    EXPECT_TRUE(decoded<AnswerContinuations>(R"({"items": []})").items.isEmpty());
    // `at` is not read, so any value there changes nothing.
    EXPECT_TRUE(decodeJson<AnswerContinuations>(withValue(object(kContinuations), QStringLiteral("items[0].at"), "x")).ok());
}

TEST(Transfers, ARealisticReplyDecodes) {
    const TransfersReply r = decoded<TransfersReply>(kTransfers);
    EXPECT_EQ(r.active, 1);
    ASSERT_EQ(r.transfers.size(), 1);
    // The values stand in the order of the record's fields: size 1048576 comes before done 524288.
    // Swapping them would still compile, as both are numbers.
    EXPECT_EQ(r.transfers[0], (Transfer{QStringLiteral("tr-1"), QStringLiteral("upload"), QStringLiteral("core"),
                                        QStringLiteral("notes.pdf"), QStringLiteral("/home/ana/notes.pdf"), 1048576,
                                        524288, QStringLiteral("sending"), QStringLiteral("stalled"),
                                        QStringLiteral("f-1"), 1700000000.5}));
    EXPECT_EQ(r.transfers[0].identity(), QStringLiteral("tr-1"));
}

TEST(Transfers, RequiredAndOptionalKeys) {
    // Both byte counts must be whole numbers in the reply: neither 1048576.5 nor the text "524288"
    // passes.
    expectRequired<TransfersReply>(object(kTransfers), {
        {"transfers", Json::object()},
        {"active", 1.5},
        {"transfers[0].id", 1},
        {"transfers[0].kind", 1},
        {"transfers[0].team", 1},
        {"transfers[0].name", 1},
        {"transfers[0].size", 1048576.5},
        {"transfers[0].done", "524288"},
        {"transfers[0].state", 1},
        {"transfers[0].started", "now"},
    });
    // These three keep an absent value when their key is missing, so code that shows a transfer
    // has to allow for one without path, error or file.
    expectOptional<TransfersReply>(object(kTransfers), {
        {"transfers[0].path", 1},
        {"transfers[0].error", 1},
        {"transfers[0].file", 1},
    });
    const TransfersReply empty = decoded<TransfersReply>(R"({"transfers": [], "active": 0})");
    EXPECT_TRUE(empty.transfers.isEmpty());
    EXPECT_EQ(empty.active, 0);
    // Unknown kinds and states are kept as they are.
    EXPECT_EQ(decoded<TransfersReply>(withValue(object(kTransfers), QStringLiteral("transfers[0].state"), "paused"))
                  .transfers[0].state,
              QStringLiteral("paused"));
}

// Comparing two lists is enough to notice progress: moving done from 524288 to 1048576 makes them
// differ, while decoding the same reply twice gives equal lists.
TEST(Transfers, AListWithOneChangedValueDiffers) {
    const QList<Transfer> before = decoded<TransfersReply>(kTransfers).transfers;
    const QList<Transfer> after =
        decoded<TransfersReply>(withValue(object(kTransfers), QStringLiteral("transfers[0].done"), 1048576)).transfers;
    EXPECT_NE(before, after);
    EXPECT_EQ(before, decoded<TransfersReply>(kTransfers).transfers);
}

// Identity says which reply it is, equality whether anything about it changed. Two replies with
// the same thread, text and time are still two, because queued() gives each an id of its own.
TEST(Outgoing, QueuedRepliesAndTheirIdentity) {
    const Outgoing a = Outgoing::queued(QStringLiteral("th-1"), QStringLiteral("On it"), 1700000000);
    const Outgoing b = Outgoing::queued(QStringLiteral("th-1"), QStringLiteral("On it"), 1700000000);
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.identity(), b.identity());
    EXPECT_FALSE(a.failed);

    // Marking a reply as failed changes its value and hash but not its identity, so the failed
    // reply can still be matched to the queued one.
    Outgoing failed = a;
    failed.failed = true;
    EXPECT_NE(a, failed);
    EXPECT_EQ(a.identity(), failed.identity());
    EXPECT_NE(qHash(a), qHash(failed));
}

// The whole objects are compared, so a key too many fails as well. The id, the time and the failed
// flag are not part of the body.
TEST(Outgoing, TheReplyBodyLeavesOutWhatDoesNotApply) {
    const Outgoing plain = Outgoing::queued(QStringLiteral("th-1"), QStringLiteral("On it"), 1);
    EXPECT_EQ(plain.replyBody(), (QJsonObject{{QStringLiteral("thread"), QStringLiteral("th-1")},
                                              {QStringLiteral("text"), QStringLiteral("On it")}}));
    // With someone to ask and the return flag set, both keys appear. In the plain reply they are
    // left out rather than sent as an empty list and false.
    const Outgoing asking = Outgoing::queued(QStringLiteral("th-1"), QStringLiteral("Bo?"), 1,
                                             QStringList{QStringLiteral("bo")}, true);
    EXPECT_EQ(asking.replyBody(), (QJsonObject{{QStringLiteral("thread"), QStringLiteral("th-1")},
                                               {QStringLiteral("text"), QStringLiteral("Bo?")},
                                               {QStringLiteral("ask"), QJsonArray{QStringLiteral("bo")}},
                                               {QStringLiteral("return_to_parent"), true}}));
}
