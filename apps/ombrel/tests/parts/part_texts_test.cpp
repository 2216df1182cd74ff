// What the parts pane says about a part: owner, stage badge, the plan card
// per plan and owner, references to other parts, the place of a ready part
// and its links, related parts and shared files.
#include "part_texts.h"
#include "texts.h"

#include "chat_display.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// These tests build parts in memory, hand them to the functions that word the parts pane, and
// compare the full strings and records that come back. Team members are ana and bo and the user is
// me, so a name or a "yours" mark decides between "You" and somebody's name. Most tests loop over
// a table of inputs and expected texts. The plan card test instead edits one part step by step, so
// there the order of the edits matters. Time enters only through kNow, which keeps the ages the
// same on every run.
const People kPeople({s("ana"), s("bo")}, s("me"));
// 2023-11-14 22:13:20 UTC; every time below is an offset from it.
constexpr double kNow = 1700000000;

// Only the id and summary are set, so a test sees every other field in its default state until it
// sets it.
Part workPart(const char* id, const char* summary = "work") {
    return Part{.id = s(id), .summary = s(summary)};
}

// A stage of nullopt leaves the stage absent, which is a different input from "building" even
// though both can lead to the same badge.
Part staged(const char* id, std::optional<QString> stage, std::optional<QString> user = std::nullopt) {
    Part p = workPart(id);
    p.stage = std::move(stage);
    p.username = std::move(user);
    return p;
}

}  // namespace

// The mark and the name each suffice to make a part the user's own: ana's name with yours set to
// true still reads "You". Matching a name ignores a leading @, letter case and outer spaces, so
// "@Me " is the user. The text of someone else's name is not tidied in the same way.
TEST(PartOwner, TextPerNameAndMark) {
    struct Case {
        std::optional<QString> username;
        std::optional<bool> yours;
        QString owner;
        bool mine;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, s(""), false},
        {s(""), true, s(""), true},  // an empty name shows nothing, even for the user's own part
        {std::nullopt, true, s(""), true},
        {s("ana"), std::nullopt, s("ana"), false},
        {s("ana"), false, s("ana"), false},
        {s("ana"), true, s("You"), true},
        {s("@Me "), std::nullopt, s("You"), true},
        {s("@ana"), std::nullopt, s("@ana"), false},  // verbatim
    };
    for (const Case& c : cases) {
        Part p = workPart("p");
        p.username = c.username;
        p.yours = c.yours;
        // The user name is optional, so the failure message needs a stand-by text for the rows
        // that have none.
        EXPECT_EQ(ownerText(p, kPeople), c.owner) << c.username.value_or(s("<none>")).toStdString();
        EXPECT_EQ(partIsMine(p, kPeople), c.mine) << c.username.value_or(s("<none>")).toStdString();
    }
}

// The rows fix the order of precedence: joined, then joining, then ready, then waiting, then
// building. A part with stage "joined" and a join record is therefore Joined, and a ready part
// that still lists "x" to wait for is Ready. An unknown stage falls through to the last two, where
// a non-empty waiting list makes the difference.
TEST(PartOwner, StageBadgeFirstMatchingRowWins) {
    struct Case {
        std::optional<QString> stage;
        bool joining;
        std::optional<QStringList> waitsFor;
        StageBadge badge;
    };
    const StageBadge joining{s("Joining"), s("arrow.triangle.merge"), true};
    const StageBadge ready{s("Ready"), {}, true};
    const StageBadge joined{s("Joined"), s("checkmark"), false};
    const StageBadge waiting{s("Waiting"), {}, false};
    const StageBadge building{s("Building"), {}, false};
    const Case cases[] = {
        {s("ready"), true, std::nullopt, joining},
        {std::nullopt, true, std::nullopt, joining},
        {s("building"), true, QStringList{s("x")}, joining},
        {s("joined"), true, std::nullopt, joined},
        {s("ready"), false, QStringList{s("x")}, ready},
        {s("joined"), false, std::nullopt, joined},
        {std::nullopt, false, std::nullopt, building},
        {std::nullopt, false, QStringList{}, building},
        {std::nullopt, false, QStringList{s("x")}, waiting},
        {s("building"), false, QStringList{s("x")}, waiting},
        {s("Ready"), false, std::nullopt, building},  // stages compare exactly
        {s("Ready"), false, QStringList{s("x")}, waiting},
        {s(" joined"), false, std::nullopt, building},
        {s("shipping"), false, std::nullopt, building},
    };
    for (const Case& c : cases) {
        Part p = staged("p", c.stage);
        // Only the presence of the record counts for the badge, so one fixed name serves all the
        // rows.
        if (c.joining)
            p.joining = Joining{.by = s("bo")};
        // An absent list and an empty list are both tried because neither may turn Building into
        // Waiting.
        p.waitsFor = c.waitsFor;
        EXPECT_EQ(stageBadge(p), c.badge) << c.stage.value_or(s("<none>")).toStdString() << " " << c.joining;
    }
}

// The number stays a digit and only the noun changes: 1 takes "part", while 2 and 3 take "parts".
TEST(PartOwner, GoesInWithHelpCountsInWords) {
    EXPECT_EQ(goesInWithHelp(1), s("Goes in with 1 other part"));
    EXPECT_EQ(goesInWithHelp(2), s("Goes in with 2 other parts"));
    EXPECT_EQ(goesInWithHelp(3), s("Goes in with 3 other parts"));
}

// The two functions share the wording for the owner. The longer one adds the summary in quotes,
// but only for an id found in the team, since an unknown id has no summary to quote.
TEST(PartReferences, WhoseAndNamedForZeroToThreeIdsAndAnUnknownOne) {
    Part mine = staged("a", std::nullopt, s("me"));
    mine.summary = s("Parser");
    Part anas = staged("b", std::nullopt, s("ana"));
    anas.summary = s("Lexer");
    // This owner is not the user, so "your part" for id c can come only from the mark set on the
    // next line.
    Part marked = staged("c", std::nullopt, s("zed"));
    marked.yours = true;
    marked.summary = s("Docs");
    Part nameless = workPart("d", "Tests");
    const QList<Part> team{mine, anas, marked, nameless};

    EXPECT_EQ(whose(team, s("a"), kPeople), s("your part"));
    EXPECT_EQ(whose(team, s("b"), kPeople), s("ana's part"));
    EXPECT_EQ(whose(team, s("c"), kPeople), s("your part"));
    EXPECT_EQ(whose(team, s("d"), kPeople), s("'s part"));
    EXPECT_EQ(whose(team, s("zz"), kPeople), s("another part"));
    EXPECT_EQ(whose(team, s("B"), kPeople), s("another part"));  // ids compare exactly

    // Two entries are joined by "and"; three take a comma first and then "and" without a comma
    // before it. Repeated ids are not merged, so b, b, c names ana's part twice. An empty list
    // gives empty text.
    const struct {
        QStringList ids;
        QString text;
    } cases[] = {
        {{}, s("")},
        {{s("b")}, s("ana's part \"Lexer\"")},
        {{s("zz")}, s("another part")},
        {{s("a"), s("b")}, s("your part \"Parser\" and ana's part \"Lexer\"")},
        {{s("a"), s("b"), s("zz")}, s("your part \"Parser\", ana's part \"Lexer\" and another part")},
        {{s("b"), s("b"), s("c")}, s("ana's part \"Lexer\", ana's part \"Lexer\" and your part \"Docs\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(named(team, c.ids, kPeople), c.text) << c.ids.join(s(",")).toStdString();
}

TEST(PartPlace, NameAddressAndPlainEnding) {
    // The expected place holds a name, an address and a plain ending. The ending is filled only
    // when there is no usable address, so a place never carries both a link and its plain wording.
    struct Case {
        Ready ready;
        PlaceText place;
    };
    // A given "where" replaces the default name and has its first letter lowered, even in "PR #12"
    // and for a letter outside ASCII. An empty "where" still counts as given. Any route other than
    // "github" gets the Kelvra name, but only "kelvra" itself adds "as a bundle", which is why
    // "gitlab" ends in plain "in Kelvra.". For a bundle the ending ignores "where": "Bundle 4"
    // changes the name alone.
    const Case cases[] = {
        {{.via = s("kelvra")}, {s("in Kelvra"), {}, s("in Kelvra as a bundle.")}},
        {{.via = s("kelvra"), .where = s("Bundle 4")}, {s("bundle 4"), {}, s("in Kelvra as a bundle.")}},
        {{.via = s("github")}, {s("on GitHub"), {}, s("on GitHub.")}},
        {{.via = s("gitlab")}, {s("in Kelvra"), {}, s("in Kelvra.")}},
        {{.via = s("github"), .where = s("PR #12")}, {s("pR #12"), {}, s("pR #12.")}},
        {{.via = s("github"), .where = s("")}, {s(""), {}, s(".")}},
        {{.via = s("github"), .where = s("Ärger")}, {s("ärger"), {}, s("ärger.")}},
        {{.via = s("github"), .url = s("https://example.test/pr/1")},
         {s("on GitHub"), s("https://example.test/pr/1"), {}}},
        {{.via = s("kelvra"), .url = s("HTTP://example.test/b")}, {s("in Kelvra"), s("HTTP://example.test/b"), {}}},
        // Addresses the link rule refuses are the no-address case.
        {{.via = s("github"), .url = s("file:///etc/passwd")}, {s("on GitHub"), {}, s("on GitHub.")}},
        {{.via = s("github"), .url = s("javascript:alert(1)")}, {s("on GitHub"), {}, s("on GitHub.")}},
        {{.via = s("kelvra"), .url = s("file:///tmp/x")}, {s("in Kelvra"), {}, s("in Kelvra as a bundle.")}},
        {{.via = s("github"), .url = s("not a url")}, {s("on GitHub"), {}, s("on GitHub.")}},
        {{.via = s("github"), .url = s("")}, {s("on GitHub"), {}, s("on GitHub.")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placeText(c.ready), c.place) << c.ready.url.value_or(s("<none>")).toStdString();
}

// Every plan case for the user's own part, another person's and one without
// a name: the card's title, symbol and sentences.
TEST(PartPlanCard, EveryPlanCaseForEachOwner) {
    struct Owner {
        std::optional<QString> username;
        std::optional<bool> yours;
        QString phrase;  // how the sentences name the owner's AI
    };
    // The first two rows reach "Your AI" by different routes, the first by name and the second by
    // the mark on a part that carries ana's name.
    const Owner owners[] = {
        {s("me"), std::nullopt, s("Your AI")},
        {s("ana"), true, s("Your AI")},
        {s("ana"), std::nullopt, s("ana's AI")},
        {std::nullopt, std::nullopt, s("'s AI")},
    };
    // This part is not const because the ready case below changes its stage for one call.
    Part lexer = staged("lex", s("building"), s("bo"));
    lexer.summary = s("Lexer");
    Part docs = staged("docs", s("ready"), s("ana"));
    docs.summary = s("Docs");

    for (const Owner& o : owners) {
        // The part is taken by value and given the current owner, so each plan below runs once for
        // each of the four owners without carrying edits from one to the next.
        const auto with = [&](Part p) {
            p.username = o.username;
            p.yours = o.yours;
            return p;
        };
        const std::string who = o.phrase.toStdString();

        // Building, with and without a branch.
        {
            Part p = with(staged("p", s("building")));
            p.branch = s("ana/parser");
            // The team passed in contains the part itself, as a real team would.
            const PlanCard card = planCard(p, {p}, kPeople, kNow);
            EXPECT_EQ(card.kind, s("building")) << who;
            EXPECT_EQ(card.title, s("Building"));
            EXPECT_EQ(card.symbol, s("hammer"));
            EXPECT_EQ(card.sentences, QStringList{o.phrase + s(" is building this on ana/parser. When it is done, "
                                                               "it marks the part ready.")});
            // Without a branch name the sentence falls back to "on its branch".
            p.branch.reset();
            // An empty waiting list must count as nothing to wait for; otherwise the card would
            // turn to Waiting.
            p.waitsFor = QStringList{};
            EXPECT_EQ(planCard(p, {p}, kPeople, kNow).sentences,
                      QStringList{o.phrase + s(" is building this on its branch. When it is done, it marks the "
                                               "part ready.")});
        }
        // Waiting on two parts of the team and an unknown one.
        {
            Part p = with(staged("p", std::nullopt));
            // All three ids are named in the sentence, including docs, which is already ready: the
            // list is not narrowed to the parts still being built. The id "gone" is not in the
            // team and becomes "another part".
            p.waitsFor = QStringList{s("lex"), s("docs"), s("gone")};
            const PlanCard card = planCard(p, {p, lexer, docs}, kPeople, kNow);
            EXPECT_EQ(card.title, s("Waiting")) << who;
            EXPECT_EQ(card.symbol, s("hourglass"));
            // This check has to stop the test on failure, because the next line reads the second
            // sentence by index.
            ASSERT_EQ(card.sentences.size(), 2);
            EXPECT_EQ(card.sentences[1], s("It builds on bo's part \"Lexer\", ana's part \"Docs\" and another part, so "
                                           "it waits for that to be ready first."));
        }
        // Joining: by the user, by someone else; group of 0, 1, 3; into or not.
        {
            Part p = with(staged("p", s("ready")));
            // The sentence names whoever runs the join, not the owner, so it reads "Your AI" in
            // all four rounds. "@ME" is matched to the user just as an owner's name is.
            p.joining = Joining{.by = s("@ME"), .at = kNow - 300, .into = s("main")};
            p.joinsWith = QStringList{s("lex")};
            PlanCard card = planCard(p, {p, lexer}, kPeople, kNow);
            EXPECT_EQ(card.kind, s("joining")) << who;
            EXPECT_EQ(card.title, s("Joining"));
            EXPECT_EQ(card.symbol, s("arrow.triangle.merge"));
            EXPECT_EQ(card.sentences,
                      QStringList{s("Your AI is joining it with the part it goes in with into main: it merges them, "
                                    "runs the tests and opens one pull request for you to review.")});
            EXPECT_EQ(card.started, s("Started ") + ago(kNow - 300, kNow));
            // Assigning a new record also drops the earlier time and target. That is why the
            // "started" text is empty and the sentence has no "into".
            p.joining = Joining{.by = s("bo")};
            // The count comes from the list of ids, not from the parts found: the team passed in
            // holds only p and lexer, yet the text says 3 parts.
            p.joinsWith = QStringList{s("lex"), s("docs"), s("x")};
            card = planCard(p, {p, lexer}, kPeople, kNow);
            EXPECT_EQ(card.sentences, QStringList{s("bo's AI is joining it with the 3 parts it goes in with: it merges "
                                                    "them, runs the tests and opens one pull request for you to "
                                                    "review.")});
            EXPECT_EQ(card.started, s(""));
            // With no group the phrase "with the parts it goes in with" disappears altogether,
            // leaving "joining it into release".
            p.joinsWith.reset();
            p.joining->into = s("release");
            EXPECT_EQ(planCard(p, {p}, kPeople, kNow).sentences,
                      QStringList{s("bo's AI is joining it into release: it merges them, runs the tests and opens "
                                    "one pull request for you to review.")});
        }
        // Joined with and without a record; the owner plays no part here.
        {
            Part p = with(staged("p", s("joined")));
            p.joining = Joining{.by = s("bo")};  // a joined part is joined, whatever else it says
            PlanCard card = planCard(p, {p}, kPeople, kNow);
            EXPECT_EQ(card.kind, s("joined")) << who;
            EXPECT_EQ(card.title, s("Joined"));
            EXPECT_EQ(card.symbol, s("checkmark.circle"));
            EXPECT_EQ(card.sentences, QStringList{s("This part is in the team's code.")});
            // A record with nothing in it differs from no record: the first gives "Someone joined
            // it.", the second the general sentence checked above.
            p.joined = Joined{};
            EXPECT_EQ(planCard(p, {p}, kPeople, kNow).sentences, QStringList{s("Someone joined it.")});
            // The time lies 60 seconds after kNow, as clocks that disagree can produce. It must
            // read "just now" and not a negative age.
            p.joined = Joined{.by = s("me"), .at = kNow + 60, .into = s("main")};
            EXPECT_EQ(planCard(p, {p}, kPeople, kNow).sentences,
                      QStringList{s("You joined it into main, ") + ago(kNow + 60, kNow) + s(".")});
            EXPECT_EQ(ago(kNow + 60, kNow), s("just now"));
            // With no target the "into" phrase is left out and the age follows directly: 7200
            // seconds, so two hours back.
            p.joined = Joined{.by = s("bo"), .at = kNow - 7200};
            EXPECT_EQ(planCard(p, {p}, kPeople, kNow).sentences,
                      QStringList{s("bo joined it, ") + ago(kNow - 7200, kNow) + s(".")});
        }
        // Ready: each of the four ready plans, with and without a ready record.
        {
            Part p = with(staged("p", s("ready")));
            // Both parts are in the group, but docs is ready, so only lexer is named as still
            // being built.
            p.joinsWith = QStringList{s("lex"), s("docs")};
            PlanCard card = planCard(p, {p, lexer, docs}, kPeople, kNow);
            EXPECT_EQ(card.kind, s("ready")) << who;
            EXPECT_EQ(card.title, s("Ready"));
            EXPECT_EQ(card.symbol, s("flag.checkered"));
            // The lead and the place both come from the ready record, and this part has none yet.
            EXPECT_EQ(card.readyLead, s(""));
            EXPECT_EQ(card.place, std::nullopt);
            EXPECT_EQ(card.sentences,
                      QStringList{s("It goes in with bo's part \"Lexer\", still being built. The AI whose part is "
                                    "ready last joins them all, so there is nothing to do here.")});
            // The stage is raised for a single call and put back straight after. Lexer is shared
            // by all four rounds, so leaving it ready would make the next owner's first ready case
            // report a finished group.
            lexer.stage = s("ready");
            card = planCard(p, {p, lexer, docs}, kPeople, kNow);
            lexer.stage = s("building");
            EXPECT_EQ(card.sentences, QStringList{s("Every part it goes in with is ready. The AI whose part was "
                                                    "ready last joins them next, and you review the one pull "
                                                    "request.")});
            // Clearing the group moves the card to the plans for a part that goes in alone, where
            // the route in the ready record picks the sentence.
            p.joinsWith.reset();
            p.ready = Ready{.via = s("kelvra")};
            card = planCard(p, {p}, kPeople, kNow);
            EXPECT_EQ(card.readyLead, o.phrase + s(" finished it and put it"));
            EXPECT_EQ(card.place, (PlaceText{s("in Kelvra"), {}, s("in Kelvra as a bundle.")}));
            EXPECT_EQ(card.sentences, QStringList{s("Nothing else on the team goes with it. It is a bundle, so the AIs "
                                                    "agree in a conversation which one brings it into the code.")});
            // The address is usable here, so the plain ending is empty, and the route "github"
            // turns the bundle sentence into the pull request one.
            p.ready = Ready{.via = s("github"), .url = s("https://example.test/pr/9")};
            card = planCard(p, {p}, kPeople, kNow);
            EXPECT_EQ(card.place, (PlaceText{s("on GitHub"), s("https://example.test/pr/9"), {}}));
            EXPECT_EQ(card.sentences, QStringList{s("Nothing else on the team goes with it, so its pull request is how "
                                                    "it goes in. No join is needed.")});
        }
    }
}

TEST(PartPlanCard, PullRequestOnlyForAnAddressTheLinkRuleAccepts) {
    const struct {
        std::optional<QString> link;
        QString shown;
    } cases[] = {
        {std::nullopt, s("")},
        {s("https://example.test/pull/3"), s("https://example.test/pull/3")},
        {s("http://example.test/pull/3"), s("http://example.test/pull/3")},
        {s("file:///etc/passwd"), s("")},
        {s("javascript:alert(1)"), s("")},
        {s("ombrel-team:core"), s("")},
        {s("/relative/path"), s("")},
        {s("https://"), s("")},
        {s(""), s("")},
    };
    for (const auto& c : cases) {
        Part p = staged("p", s("joined"));
        // The stage and the joiner stay fixed, so the link is the only thing that varies between
        // rows.
        p.joined = Joined{.by = s("bo"), .link = c.link};
        EXPECT_EQ(planCard(p, {p}, kPeople, kNow).pullRequest, c.shown) << c.link.value_or(s("<none>")).toStdString();
    }
}

TEST(PartRelated, GoesWithThenJoinedIdsWithTheirReasons) {
    Part mine = staged("m", s("ready"), s("me"));
    // This entry exists so that x, which p lists only as a join partner, can be traced to the
    // user's part.
    mine.goesWith = QList<GoesWith>{{.id = s("x"), .needs = true}};
    Part other = staged("o", s("building"), s("ana"));
    other.goesWith = QList<GoesWith>{{.id = s("j2")}};
    Part p = staged("p", s("ready"), s("bo"));
    p.goesWith = QList<GoesWith>{
        {.id = s("gone")},                      // names no part: still a pair, its row shows nothing
        {.id = s("o"), .files = QStringList{s("a.cpp"), s("b.cpp")}},
        {.id = s("m"), .neededBy = true},
        {.id = s("j1"), .files = QStringList{s("a.cpp")}},
    };
    // j1 also appears among the goes-with entries, and j3 stands here twice on purpose.
    p.joinsWith = QStringList{s("j1"), s("x"), s("j2"), s("j3"), s("j3")};
    const QList<Part> team{p, mine, other};
    // Goes-with entries come first, in their own order, followed by the join ids not already among
    // them. A join id that another part lists is explained through that part's owner; j3 is listed
    // by none, so it gets the general reason. Repeats within the join list are kept, hence two
    // rows for j3.
    const QList<RelatedPart> expected{
        {s("gone"), s("")},
        {s("o"), s("Both change 2 of the same files")},
        {s("m"), s("Builds on this part")},
        {s("j1"), s("Both change a.cpp")},
        // j1 is a goes-with entry already; x is listed by my part, j2 by ana's.
        {s("x"), s("Through your part")},
        {s("j2"), s("Through ana's part")},
        {s("j3"), s("In the same join")},
        {s("j3"), s("In the same join")},
    };
    EXPECT_EQ(relatedParts(p, team, kPeople), expected);

    // Absent lists and empty lists must both give no rows, so each is tried separately.
    EXPECT_TRUE(relatedParts(staged("q", s("ready")), team, kPeople).isEmpty());
    Part bare = staged("q", s("ready"));
    bare.goesWith = QList<GoesWith>{};
    bare.joinsWith = QStringList{};
    EXPECT_TRUE(relatedParts(bare, team, kPeople).isEmpty());
}

TEST(PartRelated, FilesSharedWithGoesWithParts) {
    Part mine = staged("m", std::nullopt, s("me"));
    Part anas = staged("a", std::nullopt, s("ana"));
    Part p = staged("p", std::nullopt, s("bo"));
    p.paths = QStringList{s("src/x.cpp"), s("src/y.cpp"), s("README")};
    // Each entry's own file list is what gets searched, so n, which has none, adds nothing. The id
    // "gone" has no part in the team but does list a file, so it still counts, as "another part".
    p.goesWith = QList<GoesWith>{
        {.id = s("m"), .files = QStringList{s("src/x.cpp")}},
        {.id = s("a"), .files = QStringList{s("src/x.cpp"), s("src/y.cpp")}},
        {.id = s("gone"), .files = QStringList{s("src/x.cpp")}},
        {.id = s("n")},
    };
    const QList<Part> team{p, mine, anas};
    // Owners are joined with "and" throughout, even for three, unlike the comma form used when
    // parts are named with their summaries.
    EXPECT_EQ(alsoChangedIn(p, s("src/x.cpp"), team, kPeople),
              s("also changed in your part and ana's part and another part"));
    EXPECT_EQ(alsoChangedIn(p, s("src/y.cpp"), team, kPeople), s("also changed in ana's part"));
    // README is one of the part's own paths, but no goes-with entry lists it, so there is nothing
    // to say. The next check shows that paths compare by exact letter case.
    EXPECT_EQ(alsoChangedIn(p, s("README"), team, kPeople), s(""));
    EXPECT_EQ(alsoChangedIn(p, s("src/X.cpp"), team, kPeople), s(""));
}
