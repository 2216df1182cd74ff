// Parts of work: the reply's records, a part's plan, the display order and
// the reason two parts go together.
#include "parts.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace ombrel;
using namespace testing_support;

namespace {

// The code decodes a sample reply into teams and parts, then derives from parts built by hand the
// plan, the display order and the reason two parts go together. The sample is shared by the reply
// tests, which decode it afresh or change one value at a time. Its first part fills every optional
// field and its second only the required ones, so both extremes are covered. The keys "weight" and
// "generated" have no matching field, and the reply must decode despite them.
const char* kParts = R"({"david": [{"id": "core", "label": "Core", "parts": [
  {"id": "p1", "username": "ana", "summary": "Parser rewrite", "branch": "ana/parser",
   "paths": ["src/parse.cpp", "src/parse.h"], "since": 1700000000, "stage": "ready", "yours": true,
   "ready": {"via": "github", "at": 1700003600.5, "url": "https://example.test/pr/1", "title": "PR 1", "where": "GitHub"},
   "joined": {"by": "bo", "at": 1700007200, "into": "main", "link": "https://example.test/c/1"},
   "goes_with": [{"id": "p2", "needs": true, "needed_by": false, "files": ["src/parse.h"], "weight": 3}],
   "joins_with": ["p2"],
   "joining": {"by": "bo", "at": 1700005000, "into": "main"},
   "waits_for": ["p3"]},
  {"id": "p2", "summary": "Lexer"}
]}], "generated": "2023-11-14"})";

// The summary is fixed because the plan and order tests depend on the id and the stage, plus
// whatever a case adds.
Part part(const char* id, std::optional<QString> stage = std::nullopt) {
    return Part{.id = s(id), .summary = s("work"), .stage = std::move(stage)};
}

}  // namespace

TEST(PartsReply, ARealisticReplyDecodes) {
    const PartsReply r = decoded<PartsReply>(kParts);
    // A wrong size must stop the test here, since the lines below index into the list.
    ASSERT_EQ(r.david.size(), 1);
    EXPECT_EQ(r.david[0].identity(), s("core"));
    EXPECT_EQ(r.david[0].label, s("Core"));
    const Part& p = r.david[0].parts[0];
    EXPECT_EQ(p.identity(), s("p1"));
    EXPECT_EQ(p.username, s("ana"));
    EXPECT_EQ(p.branch, s("ana/parser"));
    EXPECT_EQ(p.paths, (QStringList{s("src/parse.cpp"), s("src/parse.h")}));
    // The sample writes this time as a whole number, while the field holds a floating value. The
    // ready time below, ending in .5, shows that fractions survive too.
    EXPECT_EQ(p.since, 1700000000.0);
    EXPECT_EQ(p.stage, s("ready"));
    EXPECT_EQ(p.yours, true);
    EXPECT_EQ(p.ready, (Ready{s("github"), 1700003600.5, s("https://example.test/pr/1"), s("PR 1"), s("GitHub")}));
    EXPECT_EQ(p.joined, (Joined{s("bo"), 1700007200, s("main"), s("https://example.test/c/1")}));
    EXPECT_EQ(p.goesWith, (QList<GoesWith>{{s("p2"), true, false, QStringList{s("src/parse.h")}}}));
    EXPECT_EQ(p.joinsWith, QStringList{s("p2")});
    EXPECT_EQ(p.joining, (Joining{s("bo"), 1700005000, s("main")}));
    EXPECT_EQ(p.waitsFor, QStringList{s("p3")});
    // A part with only id and summary has every other field absent.
    EXPECT_EQ(r.david[0].parts[1], (Part{.id = s("p2"), .summary = s("Lexer")}));
}

TEST(PartsReply, RequiredAndOptionalKeys) {
    // Each row pairs a key with a value of the wrong type. For records that may be absent as a
    // whole, the inner key still counts as required once the record is there: a ready record needs
    // "via" and a joining record needs "by".
    expectRequired<PartsReply>(object(kParts), {
        {"david", Json::object()},
        {"david[0].id", 1},
        {"david[0].label", 1},
        {"david[0].parts", "p1"},
        {"david[0].parts[0].id", 1},
        {"david[0].parts[0].summary", 1},
        {"david[0].parts[0].ready.via", 1},
        {"david[0].parts[0].joining.by", 1},
        {"david[0].parts[0].goes_with[0].id", 2},
    });
    // The values are near misses on purpose: a time written as a string, or 1 and 0 where true or
    // false belongs. All four keys of the joined record are listed here, so that record has no
    // required key.
    expectOptional<PartsReply>(object(kParts), {
        {"david[0].parts[0].username", 1},
        {"david[0].parts[0].branch", 1},
        {"david[0].parts[0].paths", "src"},
        {"david[0].parts[0].since", "1700000000"},
        {"david[0].parts[0].stage", 1},
        {"david[0].parts[0].yours", "yes"},
        {"david[0].parts[0].ready", "github"},
        {"david[0].parts[0].ready.at", "now"},
        {"david[0].parts[0].ready.url", 1},
        {"david[0].parts[0].ready.title", 1},
        {"david[0].parts[0].ready.where", 1},
        {"david[0].parts[0].joined", Json::array()},
        {"david[0].parts[0].joined.by", 1},
        {"david[0].parts[0].joined.at", "then"},
        {"david[0].parts[0].joined.into", 1},
        {"david[0].parts[0].joined.link", 1},
        {"david[0].parts[0].goes_with", Json::object()},
        {"david[0].parts[0].goes_with[0].needs", 1},
        {"david[0].parts[0].goes_with[0].needed_by", 0},
        {"david[0].parts[0].goes_with[0].files", "src/parse.h"},
        {"david[0].parts[0].joins_with", "p2"},
        {"david[0].parts[0].joining", true},
        {"david[0].parts[0].joining.at", "now"},
        {"david[0].parts[0].joining.into", 1},
        {"david[0].parts[0].waits_for", "p3"},
    });
}

TEST(PartsReply, EdgeCases) {
    EXPECT_TRUE(decoded<PartsReply>(R"({"david": []})").david.isEmpty());
    // An empty list of teams is a valid reply, but a reply without the "david" key is an error.
    EXPECT_FALSE(decodeJson<PartsReply>(Json::object()).ok());

    const Json reply = object(kParts);
    // Each call starts from the full sample and replaces one value, so the checks below do not
    // affect each other.
    const auto first = [&](const char* path, const Json& value) {
        return decoded<PartsReply>(withValue(reply, s(path), value)).david[0].parts[0];
    };
    // An empty object must decode to a record that is present but blank, not to an absent one.
    EXPECT_EQ(first("david[0].parts[0].joined", Json::object()).joined, Joined{});
    // A stage the code does not know is kept word for word; the plan later treats it as building.
    EXPECT_EQ(first("david[0].parts[0].stage", "in review").stage, s("in review"));
    EXPECT_EQ(first("david[0].parts[0].since", 1700000000).since, 1700000000.0);

    // An empty array stays a present, empty list. The comparison below proves that this is not
    // equal to a part with no paths at all.
    const Part withEmptyPaths = first("david[0].parts[0].paths", Json::array());
    ASSERT_TRUE(withEmptyPaths.paths);
    EXPECT_TRUE(withEmptyPaths.paths->isEmpty());
    Part withoutPaths = withEmptyPaths;
    withoutPaths.paths.reset();
    EXPECT_NE(withEmptyPaths, withoutPaths);

    // The same two paths in another order make a different part, so list order is part of
    // equality.
    Part reordered = first("david[0].parts[0].paths", Json::array({"src/parse.h", "src/parse.cpp"}));
    EXPECT_NE(reordered, decoded<PartsReply>(reply).david[0].parts[0]);
    // Two separate decodes of one reply give equal parts, and equal values must hash alike for
    // Qt's hash containers to find them.
    EXPECT_EQ(qHash(decoded<PartsReply>(reply).david[0].parts[0]), qHash(decoded<PartsReply>(reply).david[0].parts[0]));
}

TEST(PartPlan, EveryCase) {
    // The id "dup" appears twice, ready first and building second, to show which one a lookup
    // takes.
    const QList<Part> team{part("b", s("building")), part("r", s("ready")), part("dup", s("ready")),
                           part("dup", s("building")), part("j", s("joined"))};
    const auto with = [](Part p, auto change) {
        change(p);
        return p;
    };
    const Joining joining{s("bo"), 1700000000, s("main")};
    // The cases fix the order of the decision: joined, then a join under way, then ready, and
    // building for everything else. For a ready part the group decides next. With b, r, gone and j
    // in the group only b is reported, because r is ready, j is joined and gone is not in the
    // team. With dup in the group the first entry is ready, so the group counts as ready.
    const struct {
        const char* name;
        Part part;
        PartPlan plan;
    } cases[] = {
        {"joined wins over a join under way", with(part("x", s("joined")), [&](Part& p) { p.joining = joining; }),
         {PartPlan::Joined{}}},
        {"a join under way wins over ready", with(part("x", s("ready")), [&](Part& p) { p.joining = joining; }),
         {PartPlan::Joining{s("bo"), s("main")}}},
        {"a join without a target", with(part("x"), [](Part& p) { p.joining = Joining{s("bo"), {}, {}}; }),
         {PartPlan::Joining{s("bo"), std::nullopt}}},
        {"no stage and nothing to wait for", part("x"), {PartPlan::Building{}}},
        {"building waits for its parts",
         with(part("x", s("building")), [](Part& p) { p.waitsFor = QStringList{s("b"), s("q")}; }),
         {PartPlan::Building{{s("b"), s("q")}}}},
        {"an unknown stage counts as building", part("x", s("in review")), {PartPlan::Building{}}},
        {"a stage in other letter case is not joined", part("x", s("Joined")), {PartPlan::Building{}}},
        {"ready, its group partly building",
         with(part("x", s("ready")), [](Part& p) { p.joinsWith = QStringList{s("b"), s("r"), s("gone"), s("j")}; }),
         {PartPlan::WaitingOnGroup{{s("b")}}}},
        {"ready, its group ready",
         with(part("x", s("ready")), [](Part& p) { p.joinsWith = QStringList{s("r"), s("gone")}; }),
         {PartPlan::GroupReady{}}},
        {"the first part of an id decides",
         with(part("x", s("ready")), [](Part& p) { p.joinsWith = QStringList{s("dup")}; }), {PartPlan::GroupReady{}}},
        {"ready alone through Kelvra",
         with(part("x", s("ready")),
              [](Part& p) {
                  // An empty group must count as being alone, just like an absent one. Only then
                  // does the route matter, and it must be exactly "kelvra": the row below with a
                  // capital K gives a pull request instead.
                  p.joinsWith = QStringList{};
                  p.ready = Ready{.via = s("kelvra")};
              }),
         {PartPlan::BundleAlone{}}},
        {"ready alone, via in other letter case",
         with(part("x", s("ready")), [](Part& p) { p.ready = Ready{.via = s("Kelvra")}; }),
         {PartPlan::OwnPullRequest{}}},
        {"ready alone through GitHub",
         with(part("x", s("ready")), [](Part& p) { p.ready = Ready{.via = s("github")}; }),
         {PartPlan::OwnPullRequest{}}},
        {"ready alone without a ready record", part("x", s("ready")), {PartPlan::OwnPullRequest{}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan(c.part, team), c.plan) << c.name;
}

TEST(PartPlan, EqualityNeedsTheSameCaseAndValues) {
    // The same joiner with and without a target makes two different plans.
    EXPECT_NE((PartPlan{PartPlan::Joining{s("bo"), {}}}), (PartPlan{PartPlan::Joining{s("bo"), s("main")}}));
    // Both sides hold an empty list of ids, so only the kind of plan tells them apart.
    EXPECT_NE((PartPlan{PartPlan::Building{}}), (PartPlan{PartPlan::WaitingOnGroup{}}));
    // The ids match but their order differs, and that is enough to make the plans unequal.
    EXPECT_NE((PartPlan{PartPlan::Building{{s("a"), s("b")}}}), (PartPlan{PartPlan::Building{{s("b"), s("a")}}}));
}

TEST(PartsTeam, OrderedPutsReadyFirstAndJoinedLast) {
    // The input is mixed so that sorting has work to do in each group. Parts of equal rank keep
    // the order they came in: ready1 stays before ready2, and the part without a stage shares the
    // middle rank with the building one and stays ahead of it.
    const PartsTeam team{s("core"), s("Core"),
                         {part("joined", s("joined")), part("none"), part("ready1", s("ready")),
                          part("building", s("building")), part("ready2", s("ready"))}};
    QStringList ids;
    for (const Part& p : team.ordered())
        ids.append(p.id);
    EXPECT_EQ(ids, (QStringList{s("ready1"), s("ready2"), s("none"), s("building"), s("joined")}));
}

TEST(GoesWith, Reason) {
    const QStringList one{s("src/parse.h")};
    const QStringList two{s("src/parse.h"), s("src/parse.cpp")};
    // Clauses come in a fixed order: what this part needs, what needs it, then shared files. The
    // first starts with a capital and later ones follow ", and " in lower case. One shared file is
    // named, while two are only counted. False flags and an empty file list say nothing, the same
    // as absent ones.
    const struct {
        GoesWith goesWith;
        const char* text;
    } cases[] = {
        {{s("p"), {}, {}, {}}, ""},
        {{s("p"), false, false, QStringList{}}, ""},
        {{s("p"), {}, true, {}}, "Builds on this part"},
        {{s("p"), true, {}, {}}, "This part builds on it"},
        {{s("p"), {}, {}, one}, "Both change src/parse.h"},
        {{s("p"), true, {}, two}, "This part builds on it, and both change 2 of the same files"},
        {{s("p"), true, true, one}, "This part builds on it, and builds on this part, and both change src/parse.h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason(c.goesWith), s(c.text));
}
