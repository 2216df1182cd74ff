// The new-conversation sheet's rules: who may be chosen (never the user, in a
// hand-off nobody already in the conversation), who a search shows, how a
// switch changes the recipients, when the sheet may send, and the exact keys
// of POST /send.
#include "compose_rules.h"
#include "test_support.h"
#include "texts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// An empty areas argument leaves the member's field at its default instead of assigning an empty
// list, so a case can stand for a teammate who named no responsibilities.
Member member(const char* username, QStringList areas = {}, std::optional<QString> workingOn = std::nullopt) {
    Member m;
    m.username = s(username);
    if (!areas.isEmpty())
        m.areas = areas;
    m.workingOn = std::move(workingOn);
    return m;
}

// Keeps the order and the spelling of the members, so a comparison also checks that a rule hands
// back " @Ann " as written and not in its normalised form.
QStringList names(const QList<Member>& members) {
    QStringList out;
    for (const Member& m : members)
        out.append(m.username);
    return out;
}

// "core" is there twice on purpose: zed is only in the second one, so a lookup that took the last
// match or joined both teams would show zed in the results. " @Ann " and "Cy" are spelled unevenly
// to check that names are compared in normalised form.
QList<Team> twoTeams() {
    Team core{.id = s("core"), .label = s("Core")};
    core.members = {member("local"), member(" @Ann "), member("bob"), member("Cy")};
    Team web{.id = s("web"), .label = s("Web")};
    web.members = {member("local"), member("dee")};
    Team again{.id = s("core"), .label = s("Core again")};
    again.members = {member("zed")};
    return {core, web, again};
}

// QJsonObject keeps its keys sorted, so the text is the same on each run and a plain string
// comparison is enough. It also tells a missing key from one with an empty value.
std::string compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

// The match is exact and minds capitals: "Add" falls back to none, just as an empty text does.
TEST(ComposeRules, HandoffTexts) {
    EXPECT_EQ(handoffFrom(QString()), Handoff::none);
    EXPECT_EQ(handoffFrom(s("linked")), Handoff::linked);
    EXPECT_EQ(handoffFrom(s("add")), Handoff::add);
    EXPECT_EQ(handoffFrom(s("Add")), Handoff::none);
}

// composeMembers picks a team by id, then drops the user and the participants by normalised name.
// With participants "ann" and " @cy", " @Ann " and "Cy" both go and only bob is left. What remains
// keeps the team's order and spelling.
TEST(ComposeRules, MembersLeaveOutTheUserAndTheParentsParticipants) {
    const QList<Team> teams = twoTeams();
    const struct {
        const char* team;
        const char* me;
        QStringList participants;
        QStringList expected;
    } cases[] = {
        // The first team with the id; the user never, however spelled.
        {"core", "local", {}, {s(" @Ann "), s("bob"), s("Cy")}},
        {"core", "@LOCAL ", {}, {s(" @Ann "), s("bob"), s("Cy")}},
        // The parent's participants, spelled otherwise, stay out too.
        {"core", "local", {s("ann"), s(" @cy")}, {s("bob")}},
        {"core", "local", {s("@ANN")}, {s("bob"), s("Cy")}},
        {"web", "local", {}, {s("dee")}},
        // The user alone in the team, and a team nobody has.
        {"web", "local", {s("dee")}, {}},
        {"gone", "local", {}, {}},
        {"", "local", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(composeMembers(teams, s(c.team), s(c.me), c.participants)), c.expected)
            << c.team << " " << c.me;
    // With no teams the result is empty. The participants are left out of this call, as for a
    // conversation that has no parent.
    EXPECT_TRUE(composeMembers({}, s("core"), s("local")).isEmpty());
}

// A member is listed when each word of the search is found in the username or a responsibility, or
// when already chosen. For "release notes", ann has both words in "Release-Notes", while bob has
// only "release" and drops out.
TEST(ComposeRules, VisibleMembersMatchEveryWordAndKeepTheChosen) {
    // cy has the searched words only in what he works on, so he turns up in a search only when his
    // name is among the chosen.
    const QList<Member> members = {
        member("ann", {s("Release-Notes"), s("billing")}),
        member("bob", {s("release planning")}),
        member("cy", {}, s("notes on release")),
        member("Dana-Release"),
    };
    const struct {
        const char* search;
        // The usernames already ticked. They pass the filter whatever the search says, so a choice
        // can't vanish from the sheet while it still counts as a recipient.
        QSet<QString> to;
        QStringList expected;
    } cases[] = {
        {"", {}, {s("ann"), s("bob"), s("cy"), s("Dana-Release")}},
        {"   \t ", {}, {s("ann"), s("bob"), s("cy"), s("Dana-Release")}},
        // Two words joined by a hyphen in capitals: both words, in one
        // responsibility with a hyphen or a space, or in the username.
        {"RELEASE-NOTES", {}, {s("ann")}},
        {"release notes", {}, {s("ann")}},
        {"release", {}, {s("ann"), s("bob"), s("Dana-Release")}},
        // Each word somewhere: one in the username, one in a responsibility.
        {"ann billing", {}, {s("ann")}},
        // One word matching only: not listed.
        {"bob billing", {}, {}},
        // What one works on is not searched.
        {"notes", {}, {s("ann")}},
        {"dana", {}, {s("Dana-Release")}},
        // A teammate ticked before the search stays.
        {"billing", {s("cy")}, {s("ann"), s("cy")}},
        {"nobody", {s("bob")}, {s("bob")}},
        {"nobody", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(visibleMembers(members, s(c.search), c.to)), c.expected) << c.search;
}

// A hand-off holds one recipient, so ticking bob over {ann} gives {bob}; a plain message gives
// {ann, bob}. Unticking removes the name in either mode.
TEST(ComposeRules, TickingInEachMode) {
    const struct {
        const char* name;
        Handoff handoff;
        QSet<QString> to;
        const char* owner;
        const char* username;
        bool enabled;
        QSet<QString> expected;
        const char* ownerAfter;
    } cases[] = {
        {"plain adds", Handoff::none, {s("ann")}, "", "bob", true, {s("ann"), s("bob")}, ""},
        {"linked replaces", Handoff::linked, {s("ann")}, "", "bob", true, {s("bob")}, ""},
        {"add replaces", Handoff::add, {s("ann")}, "", "bob", true, {s("bob")}, ""},
        {"unticking removes", Handoff::none, {s("ann"), s("bob")}, "", "bob", false, {s("ann")}, ""},
        {"unticking the owner clears it", Handoff::none, {s("ann"), s("bob")}, "bob", "bob", false, {s("ann")}, ""},
        {"another owner stays", Handoff::none, {s("ann"), s("bob")}, "ann", "bob", false, {s("ann")}, "ann"},
        {"unticking in a hand-off", Handoff::linked, {s("ann")}, "", "ann", false, {}, ""},
    };
    for (const auto& c : cases) {
        // ticked changes the owner through its last argument, so each case needs its own variable.
        // It is read after the call: unticking bob clears the owner "bob" but leaves the owner
        // "ann".
        QString owner = s(c.owner);
        EXPECT_EQ(ticked(c.to, s(c.username), c.enabled, c.handoff, owner), c.expected) << c.name;
        EXPECT_EQ(owner, s(c.ownerAfter)) << c.name;
    }
}

// A group ask needs both the flag and two recipients: with one there is nobody to choose between.
TEST(ComposeRules, GroupAskAndReady) {
    EXPECT_FALSE(groupAsk(true, {s("ann")}));
    EXPECT_TRUE(groupAsk(true, {s("ann"), s("bob")}));
    EXPECT_FALSE(groupAsk(false, {s("ann"), s("bob")}));

    // Sending needs a recipient, text that isn't blank, and no send under way. The no-break space
    // and the line separator count as blank too, so a text made only of them can't go out.
    const struct {
        bool sending;
        QSet<QString> to;
        const char* text;
        bool ready;
    } cases[] = {
        {false, {s("ann")}, "Hi", true},
        {false, {s("ann")}, "  \n\t\u00a0\u2028 ", false},
        {false, {s("ann")}, "", false},
        {false, {}, "Hi", false},
        {true, {s("ann")}, "Hi", false},
        {false, {s("ann")}, " \n x \n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composeReady(c.sending, c.to, s(c.text)), c.ready) << c.text;
}

// A key is left out when its value doesn't apply, so "subject" and "linked_from" appear only where
// the draft sets them. "ask" follows groupAsk alone: an empty list when no owner was chosen, and
// no key at all without a group ask, even if replyOwner is still filled. Names in "to" are
// normalised but the owner in "ask" is not, so "Ann" goes out as "ann" in one and "Ann" in the
// other.
TEST(ComposeRules, SendBodyKeys) {
    const struct {
        const char* name;
        SendDraft draft;
        std::string expected;
    } cases[] = {
        {"plain, the text trimmed, recipients sorted then normalised",
         {.team = s("core"), .to = {s("bob"), s(" @Ann ")}, .text = s(" \n Hello there \n")},
         R"({"team":"core","text":"Hello there","to":["ann","bob"]})"},
        {"a subject of spaces goes as typed",
         {.team = s("core"), .to = {s("bob")}, .subject = s("   "), .text = s("x")},
         R"({"subject":"   ","team":"core","text":"x","to":["bob"]})"},
        {"no one chosen as owner: an empty ask",
         {.team = s("core"), .to = {s("ann"), s("bob")}, .text = s("x"), .groupAsk = true},
         R"({"ask":[],"team":"core","text":"x","to":["ann","bob"]})"},
        {"the owner as chosen",
         {.team = s("core"), .to = {s("Ann"), s("bob")}, .text = s("x"), .replyOwner = s("Ann"), .groupAsk = true},
         R"({"ask":["Ann"],"team":"core","text":"x","to":["ann","bob"]})"},
        {"an owner left over without a group ask sends no ask",
         {.team = s("core"), .to = {s("ann")}, .text = s("x"), .replyOwner = s("ann")},
         R"({"team":"core","text":"x","to":["ann"]})"},
        {"linked",
         {.team = s("core"), .to = {s("cy")}, .text = s("q"), .linkedFrom = s("t-1")},
         R"({"linked_from":"t-1","team":"core","text":"q","to":["cy"]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compact(sendBody(c.draft)), c.expected) << c.name;
}

// Responsibilities win over what the member works on, with hyphens shown as spaces and commas
// between them. The accessible name takes in the responsibilities but not the work: bob's detail
// is "the login page", yet his accessible name ends at "@bob's AI". The "%1" case guards the way
// the text is put together, since chained QString::arg calls would fill in a placeholder that an
// earlier argument brought along.
TEST(ComposeRules, MemberLines) {
    const struct {
        Member member;
        const char* detail;
        const char* accessible;
    } cases[] = {
        {member("ann", {s("release-notes"), s("billing")}, s("ignored")), "release notes, billing",
         "@ann's AI, release notes, billing"},
        {member(" @Bob ", {}, s("the login page")), "the login page", "@bob's AI"},
        {member("cy"), "", "@cy's AI"},
        // A name that looks like a placeholder stays as written.
        {member("%1", {s("%2-%1")}), "%2 %1", "@%1's AI, %2 %1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memberDetail(c.member), s(c.detail));
        EXPECT_EQ(memberAccessibleName(c.member), s(c.accessible));
    }
    // The handle is trimmed, put in lower case and given a single "@", even when the name already
    // had one.
    EXPECT_EQ(handle(s(" @%1X ")), s("@%1x"));
}
