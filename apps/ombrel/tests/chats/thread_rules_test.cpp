// The open conversation's rules: who the other participants are and when a
// reply owner can be named, teammates outside the conversation, the rows
// with queued replies at the end and their pending numbers, each row's
// ticker, the reply Send makes, the unpin button and the actions menu.
#include "test_support.h"
#include "texts.h"
#include "thread_rules.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace ombrel;

namespace {

// Keeps spaces, capitals and "@" as given, since the cases depend on odd spellings reaching the
// rules unchanged.
QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out.append(s(n));
    return out;
}

// The id "t-1" and the default team "core" fit what list() builds. The optional fields for the
// parent, the linked answer and the original stay unset, so a test sets just those it is about.
ThreadHead head(std::initializer_list<const char*> participants, const char* team = "core") {
    ThreadHead h;
    h.id = s("t-1");
    h.team = s(team);
    h.subject = s("Plans");
    h.participants = names(participants);
    return h;
}

// One team, "core", with the user "local". The workflows flag is passed on as it is, because an
// absent flag and a false one are separate cases below.
Threads list(std::optional<bool> workflows, std::initializer_list<const char*> members = {}) {
    Threads t;
    t.me = s("local");
    t.requestWorkflows = workflows;
    Team core{.id = s("core"), .label = s("Core")};
    for (const char* m : members)
        core.members.append(Member{.username = s(m)});
    t.david = {core};
    return t;
}

// The numbers are the highest seq the participant has got, read or seen, so a message counts as
// reached when its seq is not above them. 0 means none yet.
Receipt receipt(const char* who, qint64 got, qint64 read, qint64 seen = 0) {
    return Receipt{.username = s(who), .gotSeq = got, .readSeq = read, .seenSeq = seen};
}

}  // namespace

// Names are compared in normalised form but handed back as spelled: with me as "@LOCAL ", "local"
// goes and " @Ann " stays with its spaces. Only the ends are trimmed, so "lo cal" remains another
// person.
TEST(ThreadRules, OtherParticipantsLeaveOutTheUserInAnySpelling) {
    const struct {
        std::initializer_list<const char*> participants;
        std::optional<const char*> me;
        QStringList others;
    } cases[] = {
        {{"local", "ann", "bo"}, "local", names({"ann", "bo"})},
        // "@", spaces at either end and capitals do not hide the user.
        {{" @Local ", "ann"}, "local", names({"ann"})},
        {{"local", " @Ann "}, "@LOCAL ", names({" @Ann "})},
        // Inside a name they count: "lo cal" is someone else.
        {{"lo cal", "ann"}, "local", names({"lo cal", "ann"})},
        // An absent me is the empty name: only an empty participant goes.
        {{"local", "", "ann"}, std::nullopt, names({"local", "ann"})},
        {{}, "local", {}},
    };
    for (const auto& c : cases) {
        // An absent name has to reach the rule as an absent optional, not as an empty string made
        // here, or the case would not test how the rule treats it.
        const std::optional<QString> me = c.me ? std::optional(s(*c.me)) : std::nullopt;
        EXPECT_EQ(otherParticipants(head(c.participants), me), c.others) << c.others.join(u',').toStdString();
    }
}

// Naming an owner needs a thread list, the workflows flag present and true, and at least two
// others. If one of these is missing the answer is no.
TEST(ThreadRules, AnOwnerCanBeNamedWithWorkflowsAndTwoOthers) {
    const struct {
        // The inner optional is the flag as the list carries it, so
        // std::optional<bool>(std::nullopt) means a list without the flag, while the outer
        // std::nullopt means no list at all.
        std::optional<std::optional<bool>> workflows;  // outer none: no thread list
        QStringList others;
        bool can;
    } cases[] = {
        {std::optional<bool>(true), names({"ann", "bo"}), true},
        {std::optional<bool>(true), names({"ann", "bo", "cy"}), true},
        {std::optional<bool>(true), names({"ann"}), false},
        {std::optional<bool>(false), names({"ann", "bo"}), false},
        {std::optional<bool>(std::nullopt), names({"ann", "bo"}), false},
        {std::nullopt, names({"ann", "bo"}), false},
    };
    for (const auto& c : cases) {
        const std::optional<Threads> threads =
            c.workflows ? std::optional(list(*c.workflows)) : std::optional<Threads>();
        EXPECT_EQ(canNameOwner(threads, c.others), c.can) << c.others.size();
    }
}

// The answer is yes when the conversation's own team has a member who is not a participant. For
// {local, ann, bo} against {local, ann} that is bo. A participant from outside the team, or a team
// id not in the list, gives no.
TEST(ThreadRules, OtherTeammatesAreMembersOutsideTheConversation) {
    const struct {
        std::initializer_list<const char*> members;
        std::initializer_list<const char*> participants;
        const char* team;
        bool has;
    } cases[] = {
        {{"local", "ann", "bo"}, {"local", "ann"}, "core", true},
        // Spelled differently, still the same people.
        {{"@Local", " ANN "}, {" @local ", "@ann"}, "core", false},
        {{"local", "ann"}, {"local", "ann", "outsider"}, "core", false},
        {{}, {"local"}, "core", false},
        {{"local", "ann", "bo"}, {"local"}, "elsewhere", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hasOtherTeammates(list(true, c.members), head(c.participants, c.team)), c.has) << c.team;
    EXPECT_FALSE(hasOtherTeammates(std::nullopt, head({"local"})));
    // The first team with the id counts.
    Threads twice = list(true, {"local"});
    // The second "core" holds bo, who is not in the conversation. If both teams were searched the
    // answer would turn to true.
    twice.david.append(Team{.id = s("core"), .members = {Member{.username = s("bo")}}});
    EXPECT_FALSE(hasOtherTeammates(twice, head({"local"})));
}

// A sender of "@" normalises to the empty name, which is also what an absent user counts as, so
// the two match. A sender with a real name does not match an absent user.
TEST(ThreadRules, IsMineComparesNormalizedNames) {
    Message m{.seq = 1, .from = s(" @Local ")};
    EXPECT_TRUE(isMine(m, s("local")));
    EXPECT_FALSE(isMine(m, s("ann")));
    EXPECT_FALSE(isMine(m, std::nullopt));
    m.from = s("@");
    EXPECT_TRUE(isMine(m, std::nullopt));
}

// pendingIn keeps one thread's replies in queue order, so a and b stay in turn although the other
// thread's reply sits between them. threadRows then puts them after the hub's messages, here as
// rows 1 and 2 behind seq 7.
TEST(ThreadRules, QueuedRepliesBecomeRowsWithNegativeNumbersAfterTheHubsMessages) {
    const Outgoing a = Outgoing::queued(s("t-1"), s("first"), 100);
    Outgoing b = Outgoing::queued(s("t-1"), s("second"), 101, QStringList{s("ann")}, true);
    const Outgoing other = Outgoing::queued(s("t-2"), s("elsewhere"), 102);
    const QList<Outgoing> pending = pendingIn({a, other, b}, s("t-1"));
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0].text, s("first"));
    EXPECT_EQ(pending[1].text, s("second"));

    const Message hub{.seq = 7, .from = s("ann"), .kind = s("note"), .summary = s("hi"), .created = 50};
    const QList<Message> rows = threadRows({hub}, pending, s("Local"));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], hub);
    // A queued reply borrows the shape of a hub message: the user's name as passed in, the queue
    // time as created, and the last argument of queued() as inPerson. Its seq comes from its id,
    // which is how the row is traced back to the queue.
    const Message expected{.seq = pendingNumber(b.id), .from = s("Local"), .kind = s("update"),
                           .summary = s("second"), .created = 101, .inPerson = true};
    EXPECT_EQ(rows[2], expected);
    EXPECT_EQ(rows[1].seq, pendingNumber(a.id));
    EXPECT_TRUE(isMine(rows[1], s("local")));
    // Without a known user the row's sender is empty, which isMine still takes as the user's own.
    EXPECT_EQ(threadRows({}, pending, std::nullopt)[0].from, QString());

    // Always between -1,000,000,000 and -1, and the same each time.
    QSet<qint64> seen;
    // The number is derived from the id alone, so the same reply keeps its row number through each
    // rebuild of the rows.
    for (int i = 0; i < 2000; ++i) {
        const QUuid id = QUuid::createUuid();
        const qint64 n = pendingNumber(id);
        EXPECT_GE(n, -1000000000);
        EXPECT_LE(n, -1);
        EXPECT_EQ(pendingNumber(id), n);
        seen.insert(n);
    }
    // Evenly spread over a billion numbers, 2000 ids would give about 2000 * 2000 / 2 /
    // 1,000,000,000 = 0.002 clashes. The bound leaves room for chance but fails if the numbers
    // bunch up.
    EXPECT_GT(seen.size(), 1990);
    // Even the null id must give a number below 0, so that it can't be taken for a hub message's
    // seq.
    EXPECT_LE(pendingNumber(QUuid()), -1);
}

// tickerFor looks for the row's number in the queue first. A hit gives sending or failed with no
// deliveries, and only failed offers a retry. Otherwise each receipt yields a delivery, and the
// row shows the least advanced one, or sent when there are no receipts.
TEST(ThreadRules, TheTickerOfARowFollowsTheQueueOrTheReceipts) {
    Outgoing sending = Outgoing::queued(s("t-1"), s("on its way"), 1);
    Outgoing failed = Outgoing::queued(s("t-1"), s("fell over"), 2);
    failed.failed = true;
    const QList<Outgoing> pending{sending, failed};
    // For seq 5, ann has got 5 but read only 4 (delivered), bo has seen 5 (read) and cy has got
    // only 3 (sent), so the row shows sent. For seq 4, ann and bo both count as read, and a cy who
    // has got 4 holds the row at delivered.
    const QList<Receipt> receipts{receipt("ann", 5, 4), receipt("bo", 5, 0, 5), receipt("cy", 3, 0)};
    const auto row = [](qint64 seq) { return Message{.seq = seq, .from = s("local")}; };

    const struct {
        const char* name;
        qint64 seq;
        QList<Receipt> receipts;
        Tick tick;
        bool retry;
        qsizetype deliveries;
    } cases[] = {
        {"sending", pendingNumber(sending.id), receipts, Tick::sending, false, 0},
        {"failed", pendingNumber(failed.id), receipts, Tick::failed, true, 0},
        {"nobody yet", 3, {}, Tick::sent, false, 0},
        {"all read or seen", 4, {receipt("ann", 5, 4), receipt("bo", 5, 0, 5)}, Tick::read, false, 2},
        {"one still delivered", 4, receipts.mid(0, 2) + QList<Receipt>{receipt("cy", 4, 0)}, Tick::delivered, false, 3},
        {"one still sent", 5, receipts, Tick::sent, false, 3},
        // A negative seq that is no queued reply reads the receipts.
        {"gone from the queue", -5, {receipt("ann", 0, 0)}, Tick::read, false, 1},
    };
    // The row is looked up by its seq alone. In the last case -5 is not in the queue, so the
    // receipts decide, and as ann's 0 is not below -5 she counts as having read it.
    for (const auto& c : cases) {
        const Ticker t = tickerFor(row(c.seq), pending, c.receipts);
        EXPECT_EQ(t.tick, c.tick) << c.name;
        EXPECT_EQ(t.retry, c.retry) << c.name;
        EXPECT_EQ(t.deliveries.size(), c.deliveries) << c.name;
    }
    EXPECT_EQ(tickerFor(row(4), pending, {receipt("ann", 5, 0)}).deliveries,
              (QList<Delivery>{{s("ann"), Tick::delivered, false, false}}));
    // pendingOf is the way back from a row's number to its queued reply. A hub message's seq finds
    // nothing.
    EXPECT_EQ(pendingOf(pendingNumber(failed.id), pending), failed);
    EXPECT_FALSE(pendingOf(4, pending));
}

// The asked list has three forms: absent when no owner can be named, even if one is passed; empty
// for no one; and one name for a chosen owner. Blank text gives no request at all, whatever else
// is set.
TEST(ThreadRules, TheReplySendCarriesTheTrimmedTextTheAskedListAndTheShare) {
    ThreadHead shared = head({"local", "ann", "bo"});
    shared.canReturnToParent = true;
    ThreadHead unshared = head({"local", "ann", "bo"});
    ThreadHead refused = unshared;
    // The allowance to share can be true, absent or false, and the three heads cover one each.
    // Only true lets a ticked box share the reply.
    refused.canReturnToParent = false;
    // The owner must match one of these exactly as spelled. " @Bo " is found, but "bo" is not and
    // falls back to an empty asked list, although both normalise to the same name.
    const QStringList others = names({"ann", " @Bo "});
    const struct {
        const char* name;
        const char* draft;
        bool canName;
        const char* owner;
        const ThreadHead* thread;
        bool share;
        std::optional<ReplyRequest> request;
    } cases[] = {
        {"no owner choice: no ask at all", "  hello \n", false, "ann", &unshared, false,
         ReplyRequest{s("hello"), std::nullopt, false}},
        {"No one", "hi", true, "", &unshared, false, ReplyRequest{s("hi"), QStringList(), false}},
        {"a named owner as spelled", "hi", true, " @Bo ", &unshared, false,
         ReplyRequest{s("hi"), QStringList{s(" @Bo ")}, false}},
        {"an owner no longer among the others", "hi", true, "bo", &unshared, false,
         ReplyRequest{s("hi"), QStringList(), false}},
        {"shared where allowed", "hi", false, "", &shared, true, ReplyRequest{s("hi"), std::nullopt, true}},
        {"not ticked", "hi", false, "", &shared, false, ReplyRequest{s("hi"), std::nullopt, false}},
        {"ticked where not allowed", "hi", false, "", &refused, true, ReplyRequest{s("hi"), std::nullopt, false}},
        {"ticked, allowance absent", "hi", false, "", &unshared, true, ReplyRequest{s("hi"), std::nullopt, false}},
        {"inner lines kept", "\t a\n\nb \n", false, "", &unshared, false,
         ReplyRequest{s("a\n\nb"), std::nullopt, false}},
        {"blank", " \n\t ", true, "ann", &shared, true, std::nullopt},
        {"empty", "", false, "", &unshared, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replyRequest(s(c.draft), c.canName, others, s(c.owner), *c.thread, c.share), c.request) << c.name;

    // A reply is ready when its trimmed text is not empty and the second argument is false.
    EXPECT_TRUE(replyReady(s(" x "), false));
    EXPECT_FALSE(replyReady(s(" x "), true));
    EXPECT_FALSE(replyReady(s(" \n "), false));
    EXPECT_TRUE(sharesReply(shared, true));
    EXPECT_FALSE(sharesReply(shared, false));
    EXPECT_FALSE(sharesReply(unshared, true));
}

// The button needs a listed thread with a known request state that was not dismissed at its latest
// message. A dismissal is kept by thread id and holds a seq: one at 4 hides the button while the
// latest is 4, and message 5 brings it back.
TEST(ThreadRules, TheUnpinButtonShowsForAnUndismissedRequest) {
    // Leaves the state or the latest message unset when it is not given, since an absent latest is
    // a case of its own: it counts as seq 0, so a dismissal at 0 covers it.
    const auto item = [](std::optional<const char*> state, std::optional<qint64> latest) {
        ThreadItem i{.id = s("t-1")};
        if (state)
            i.requestState = s(*state);
        if (latest)
            i.latest = Latest{.seq = *latest};
        return std::optional<ThreadItem>(i);
    };
    using Map = QMap<QString, qint64>;
    const struct {
        const char* name;
        std::optional<ThreadItem> listed;
        Map dismissed;
        std::optional<RequestState> state;
    } cases[] = {
        {"needs a decision", item("needs_decision", 4), {}, RequestState::needsDecision},
        {"handled", item("ai_handling", 4), {}, RequestState::aiHandling},
        {"waiting", item("waiting_on_teammate", 4), {}, RequestState::waiting},
        {"not a request", item(std::nullopt, 4), {}, std::nullopt},
        {"an unknown state", item("snoozed", 4), {}, std::nullopt},
        {"not listed", std::nullopt, {}, std::nullopt},
        {"dismissed at its latest", item("needs_decision", 4), Map{{s("t-1"), 4}}, std::nullopt},
        {"a newer message came", item("needs_decision", 5), Map{{s("t-1"), 4}}, RequestState::needsDecision},
        {"another thread dismissed", item("needs_decision", 4), Map{{s("t-9"), 9}}, RequestState::needsDecision},
        {"no latest counts as 0", item("needs_decision", std::nullopt), Map{{s("t-1"), 0}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unpinState(c.listed, c.dismissed), c.state) << c.name;

    EXPECT_EQ(requestSectionTitle(RequestState::needsDecision), s("Needs your decision"));
    EXPECT_EQ(requestSectionTitle(RequestState::aiHandling), s("Your AI is handling"));
    EXPECT_EQ(requestSectionTitle(RequestState::waiting), s("Waiting on a teammate"));

    // "t-1" is in two teams, and the subjects tell which was found: the search goes through the
    // teams in order and stops at the first match. "t-0" stands before it, so simply taking a
    // team's first thread would fail.
    Threads threads = list(true);
    threads.david.append(Team{.id = s("side"), .threads = {ThreadItem{.id = s("t-1"), .subject = s("second")}}});
    threads.david[0].threads = {ThreadItem{.id = s("t-0")}, ThreadItem{.id = s("t-1"), .subject = s("first")}};
    EXPECT_EQ(listedThread(threads, s("t-1"))->subject, s("first"));
    EXPECT_FALSE(listedThread(threads, s("t-5")));
    EXPECT_FALSE(listedThread(std::nullopt, s("t-1")));
}

// The first three flags follow the linked answer, the original and the other teammates one for
// one, whatever the workflows flag says. The last is true for a linked answer, or when workflows
// are on and there is an original or another teammate. So teammates with workflows off give
// {false, false, true, false}, and an absent flag works like off.
TEST(ThreadRules, TheActionsMenuAndItsItemsHaveSeparateConditions) {
    const struct {
        const char* name;
        std::optional<bool> workflows;
        bool linkedAnswer;
        bool linkedFrom;
        bool teammates;
        ThreadActions actions;
    } cases[] = {
        {"nothing to offer", true, false, false, false, {false, false, false, false}},
        {"other teammates", true, false, false, true, {false, false, true, true}},
        {"an original", true, false, true, false, {false, true, false, true}},
        {"a linked answer", true, true, false, false, {true, false, false, true}},
        {"workflows off, teammates", false, false, false, true, {false, false, true, false}},
        {"workflows off, original", false, false, true, false, {false, true, false, false}},
        // The menu for the answer brings the hand-off items along.
        {"workflows off, answer", false, true, false, true, {true, false, true, true}},
        {"workflows absent, answer", std::nullopt, true, true, false, {true, true, false, true}},
    };
    for (const auto& c : cases) {
        Threads threads = list(c.workflows, {"local", "ann", "bo"});
        // The team is the same in each case; leaving bo out of the conversation is what makes him
        // another teammate. A braced list can't stand alone as a branch of a conditional, so both
        // name their type.
        ThreadHead h = head(c.teammates ? std::initializer_list<const char*>{"local", "ann"}
                                        : std::initializer_list<const char*>{"local", "ann", "bo"});
        if (c.linkedAnswer)
            h.linkedAnswerSeq = 3;
        if (c.linkedFrom)
            h.linkedFrom = s("t-0");
        EXPECT_EQ(threadActions(threads, h), c.actions) << c.name;
    }
    ThreadHead h = head({"local"});
    EXPECT_EQ(threadActions(std::nullopt, h), ThreadActions{});
    // The presence of the number counts, not its value: a linked answer at seq 0 still opens the
    // menu, and does so without a thread list.
    h.linkedAnswerSeq = 0;
    EXPECT_TRUE(threadActions(std::nullopt, h).menu);
}
