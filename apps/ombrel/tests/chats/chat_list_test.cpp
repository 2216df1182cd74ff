// The chat list's rules: the sender line of a row's latest message, the
// request row's team line, the pin and unpin menus, the header menu texts,
// the folded badge's count and the order of the list's rows.
#include "chat_list.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace ombrel;
using namespace testing_support;

namespace {

// The id doubles as the subject. Without latestSeq the item has no latest message at all, which
// the dismissal rules treat differently from a low sequence number, and a null state leaves
// requestState absent.
ThreadItem item(const char* id, std::optional<qint64> latestSeq = std::nullopt, const char* state = nullptr,
                qint64 unseen = 0) {
    ThreadItem t{.id = s(id), .subject = s(id), .status = s("open"), .unseen = unseen, .requestState = opt(state)};
    if (latestSeq)
        t.latest = Latest{.seq = *latestSeq, .from = s("ann"), .summary = s("hi")};
    return t;
}

}  // namespace

TEST(ChatListSender, WhoWroteItAndWhatItSays) {
    // The four senders, each in plain mode and not, with the text for a
    // person absent, empty and set: only a set one stands in for the summary,
    // and only in plain mode.
    const struct {
        const char* from;
        // Three-valued on purpose: absent must give the same result as false, so only an explicit
        // true yields "You" or a bare name.
        std::optional<bool> byPerson;
        const char* sender;
        Shade shade;
    } senders[] = {
        {" @Me ", true, "You", Shade::person},
        {"me", false, "Your AI", Shade::ai},
        {"@Me", std::nullopt, "Your AI", Shade::ai},  // absent counts as an AI
        {"Ann", true, "Ann", Shade::person},
        {"Ann", false, "Ann's AI", Shade::ai},
        {"@Ann", std::nullopt, "@Ann's AI", Shade::ai},  // the name as received
    };
    const struct {
        bool plain;
        const char* forPerson;
        const char* text;
    } texts[] = {
        {false, nullptr, "the summary"}, {false, "", "the summary"}, {false, "for you", "the summary"},
        {true, nullptr, "the summary"},  {true, "", "the summary"},  {true, "for you", "for you"},
    };
    // Every sender meets every text, 36 combinations in all, so a sender rule that leaked into the
    // choice of text, or the reverse, would show up here.
    for (const auto& who : senders)
        for (const auto& what : texts) {
            // The quotes keep an empty forPerson apart from an absent one in a failure message.
            SCOPED_TRACE(std::string(who.from) + " plain=" + std::to_string(what.plain) + " forPerson=" +
                         (what.forPerson ? std::string("\"") + what.forPerson + "\"" : "absent"));
            const Latest latest{.seq = 3, .from = s(who.from), .byPerson = who.byPerson, .summary = s("the summary"),
                                .forPerson = opt(what.forPerson)};
            // The user is given as plain "me", so " @Me " matches only if spaces, the leading @
            // and letter case are all ignored in the comparison.
            const SenderLine line = senderLine(latest, s("me"), what.plain);
            EXPECT_EQ(line.sender, s(who.sender));
            EXPECT_EQ(line.shade, who.shade);
            // Holds even for rows whose sender reads "You": from still carries " @Me " with its
            // spaces and @.
            EXPECT_EQ(line.from, s(who.from)) << "the colour is looked up by the name as received";
            EXPECT_EQ(line.text, s(what.text));
            EXPECT_FALSE(line.text.isEmpty()) << "never \"You: \" and nothing";
        }
}

TEST(ChatListSender, AnUnknownUserIsNobody) {
    // Without a name for the user, a sender that trims to nothing is not the
    // user.
    const Latest latest{.from = s("@ "), .byPerson = true, .summary = s("x")};
    // "@ " and the missing user name both reduce to an empty string. Comparing those alone would
    // call them equal and give "You", so an empty user has to be ruled out first.
    EXPECT_EQ(senderLine(latest, QString(), false).sender, s("@ "));
    EXPECT_EQ(senderLine(latest, QString(), false).shade, Shade::person);
}

TEST(ChatListRow, TheTeamLineOfARequest) {
    const struct {
        // An absent list and an empty one both add no names, as the first two cases show. The flag
        // in each ReplyOwner decides whether "(accepted)" follows that name.
        std::optional<QList<ReplyOwner>> waitingFor;
        // Only true adds "Accepted", and it comes after the owners; false and absent leave the
        // line unchanged.
        std::optional<bool> youAccepted;
        const char* line;
    } cases[] = {
        {std::nullopt, std::nullopt, "Core"},
        {QList<ReplyOwner>{}, false, "Core"},
        {QList<ReplyOwner>{{s("ann"), false}, {s("bob"), true}}, std::nullopt, "Core · ann · bob (accepted)"},
        {QList<ReplyOwner>{{s("ann"), true}}, true, "Core · ann (accepted) · Accepted"},
        {std::nullopt, true, "Core · Accepted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(teamLine(s("Core"), c.waitingFor, c.youAccepted), s(c.line));
    // Filling a template with chained arg() calls would break this: once the label "%1 team" is in
    // place, its own %1 would be taken for the next slot.
    EXPECT_EQ(teamLine(s("%1 team"), QList<ReplyOwner>{{s("%2"), false}}, std::nullopt), s("%1 team · %2"))
        << "names are written as they are";
}

TEST(ChatListRow, PinBackOnlyForARequestDismissedAtItsLatestMessage) {
    const struct {
        ThreadItem item;
        // The sequence number stored for the thread when it was dismissed; no value means the map
        // has no entry for it.
        std::optional<qint64> mark;
        // The section the menu offers to pin back to; no value means no such offer.
        std::optional<RequestState> pinTo;
    } cases[] = {
        {item("t", 5, "needs_decision"), 5, RequestState::needsDecision},
        {item("t", 5, "ai_handling"), 9, RequestState::aiHandling},
        {item("t", 5, "waiting_on_teammate"), 5, RequestState::waiting},
        {item("t", 6, "needs_decision"), 5, std::nullopt},                // a newer message reopened it
        {item("t", 5, "needs_decision"), std::nullopt, std::nullopt},     // never dismissed
        {item("t", std::nullopt, "needs_decision"), 0, RequestState::needsDecision},  // no latest: at or above 0
        {item("t", std::nullopt, "needs_decision"), -1, std::nullopt},
        {item("t", 5, "something_else"), 5, std::nullopt},                // another text: no menu
        {item("t", 5, nullptr), 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.requestState.value_or(s("<none>")).toStdString() + " mark " +
                     (c.mark ? std::to_string(*c.mark) : "none"));
        QMap<QString, qint64> dismissed;
        if (c.mark)
            dismissed.insert(s("t"), *c.mark);
        // A decoy above every sequence number used here. If the lookup ignored the thread id, the
        // never dismissed case would see 100 >= 5 and wrongly count as dismissed.
        dismissed.insert(s("other"), 100);
        EXPECT_EQ(pinBackState(c.item, dismissed), c.pinTo);
        // Dismissal ignores the request state: "something_else" with mark 5 at message 5 counts as
        // dismissed although pinBackState offers nothing. A missing latest message counts as 0, so
        // mark 0 passes and -1 does not.
        EXPECT_EQ(dismissedAtLatest(c.item, dismissed), c.mark && *c.mark >= (c.item.latest ? c.item.latest->seq : 0));
    }
}

TEST(ChatListRow, TitlesAndMenuTexts) {
    EXPECT_EQ(requestTitle(RequestState::needsDecision), s("Needs your decision"));
    EXPECT_EQ(requestTitle(RequestState::aiHandling), s("Your AI is handling"));
    EXPECT_EQ(requestTitle(RequestState::waiting), s("Waiting on a teammate"));
    EXPECT_EQ(unpinText(RequestState::aiHandling), s("Unpin from Your AI is handling"));
    EXPECT_EQ(pinText(RequestState::waiting), s("Pin to Waiting on a teammate"));
    EXPECT_EQ(unpinTip(RequestState::needsDecision, s("Core")), s("Unpin from Needs your decision; it stays in Core"));
    // Without a team label the sentence falls back to "its team" rather than leaving a gap.
    EXPECT_EQ(unpinTip(RequestState::needsDecision, std::nullopt),
              s("Unpin from Needs your decision; it stays in its team"));
    // A label holding "%1" stays as written.
    EXPECT_EQ(newMessageText(s("100%1")), s("New message in 100%1"));
    EXPECT_EQ(openEnvironmentText(s("%1")), s("Open %1's environment"));
    EXPECT_EQ(leaveText(s("Core")), s("Leave Core\u2026"));
}

TEST(ChatListRow, TheFoldedBadgeCountsTheTeamsOwnRows) {
    EXPECT_EQ(unseenTotal({}), 0);
    EXPECT_EQ(unseenTotal({item("a", 1, nullptr, 2), item("b", 1, nullptr, 0), item("c", 1, nullptr, 5)}), 7);
    // Each row is clamped before adding: -4 becomes 0, then 0 + 1 = 1. Clamping only the sum would
    // give 0, and no clamping -3.
    EXPECT_EQ(unseenTotal({item("a", 1, nullptr, -4), item("b", 1, nullptr, 1)}), 1) << "a negative count adds nothing";
}

namespace {

// The list as "key" strings, for comparing whole layouts.
QStringList keys(const QList<ChatListRow>& rows) {
    // Keys show order and presence only; the other fields of a row are checked in
    // RowsCarryTheirSectionTeamAndIndexes.
    QStringList out;
    for (const ChatListRow& row : rows)
        out.append(row.key);
    return out;
}

// all is every thread of the team, own just the rows listed under its header. A thread shown as a
// request is in all but not in own, and the empty line depends on all: a team with {w} and no own
// rows gets none.
ChatListTeam team(const char* id, QList<ThreadItem> all, QList<ThreadItem> own, bool folded = false) {
    return ChatListTeam{.team = Team{.id = s(id), .label = s(id), .threads = std::move(all)},
                        .rows = std::move(own),
                        .folded = folded};
}

}  // namespace

TEST(ChatListLayout, SectionsInOrder) {
    const ThreadItem d = item("d", 1, "needs_decision");
    const ThreadItem w = item("w", 1, "waiting_on_teammate");
    const ThreadItem a1 = item("a1");
    const AnswerContinuation answer{.id = s("c1"), .subject = s("Q")};
    // Only d has a known team. Keys don't include the team label, so w going without one doesn't
    // affect these cases.
    const auto teamOf = [](const QString& id) { return id == s("d") ? opt("A") : std::nullopt; };

    const struct {
        const char* name;
        // In requests the first list holds those needing a decision and the last those waiting on
        // a teammate. With hasThreads false they are ignored, even when filled.
        ChatListInput input;
        QStringList keys;
    } cases[] = {
        {"nothing yet", {}, {}},
        {"no thread list: the answers only",
         {.continuations = {answer}, .hasThreads = false, .requests = {{d}, {}, {}}},
         {s("answers"), s("answer:c1")}},
        {"every section; an empty request section is left out",
         {.continuations = {answer},
          .hasThreads = true,
          .requests = {{d}, {}, {w}},
          .teams = {team("a", {a1, d}, {a1}), team("b", {w}, {})}},
         {s("answers"), s("answer:c1"), s("requests:needs_decision"), s("thread:d"), s("requests:waiting_on_teammate"),
          s("thread:w"), s("team:a"), s("thread:a1"), s("team:b")}},
        {"a team with no threads says so; one whose threads are all requests does not",
         {.hasThreads = true, .requests = {{}, {}, {w}}, .teams = {team("e", {}, {}), team("b", {w}, {})}},
         {s("requests:waiting_on_teammate"), s("thread:w"), s("team:e"), s("empty:e"), s("team:b")}},
        {"a folded team shows its header only",
         {.hasThreads = true, .requests = {{}, {}, {}}, .teams = {team("a", {a1}, {a1}, true), team("e", {}, {}, true)}},
         {s("team:a"), s("team:e")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so an extra, missing or misplaced row fails the case.
        EXPECT_EQ(keys(chatListRows(c.input, teamOf)), c.keys);
    }
}

TEST(ChatListLayout, RowsCarryTheirSectionTeamAndIndexes) {
    const ThreadItem d = item("d", 1, "needs_decision");
    // In no team's threads and unknown to the lookup below, yet it must still get a request row.
    const ThreadItem lost = item("lost", 1, "needs_decision");
    const ChatListInput input{.continuations = {{.id = s("c0")}, {.id = s("c1")}},
                              .hasThreads = true,
                              .requests = {{d, lost}, {}, {}},
                              .teams = {team("a", {d}, {}), team("e", {}, {})}};
    const QList<ChatListRow> rows =
        chatListRows(input, [](const QString& id) { return id == s("d") ? opt("Core") : std::nullopt; });
    // The nine rows are the answers header, c0, c1, the requests header, d, lost, the header of a,
    // the header of e and e's empty line. It must be an ASSERT, since the checks below index up to
    // 8.
    ASSERT_EQ(rows.size(), 9);
    // The position within continuations, not within the rows: c1 is row 2 but answer 1.
    EXPECT_EQ(rows[2].answer, 1);
    EXPECT_EQ(rows[4].kind, ChatRowKind::request);
    EXPECT_EQ(rows[4].section, RequestState::needsDecision);
    EXPECT_EQ(rows[4].teamLabel, opt("Core"));
    EXPECT_EQ(rows[5].teamLabel, std::nullopt) << "a request whose team is unknown has no team line";
    EXPECT_EQ(rows[6].kind, ChatRowKind::teamHeader);
    // The index counts teams in the input, including a, which has a header but no rows of its own.
    EXPECT_EQ(rows[7].team, 1);
    EXPECT_EQ(rows[8].kind, ChatRowKind::teamEmpty);
    // The empty line carries the same team index as the header above it.
    EXPECT_EQ(rows[8].team, 1);
}
