// Brief records and the brief's text rules: markdown of the named fields, the
// line diff, and whether a draft changed or conflicts with a newer revision.
#include "brief.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace ombrel;
using namespace testing_support;

namespace {

// The record tests decode this payload whole, and the two tables of wrong values below name its
// keys by path, such as brief.hold.source or trust[0].level. A key renamed or dropped here has to
// change in those tables too. The one history entry keeps to three keys so that a sparse revision
// is decoded as well.
const char* kDetails = R"({
  "brief": {"revision": 7, "fields": {"scope": "Only the app", "purpose": "Ship Ombrel", "notes": "kept"},
            "document": "# Ombrel\nShip it.", "editor": "ana", "updated": 1700000000, "source": "agent",
            "reason": "after the review", "hold": {"editor": "bo", "source": "agent", "expires": 1700000300},
            "acceptance_work": "w-9", "acceptance_completed": true},
  "history": [{"revision": 6, "fields": {}, "acceptance_completed": false}],
  "proposals": [{"id": "pr-1", "author": "bo", "reason": "clearer", "proposed_document": "# Ombrel\nShip it now."}],
  "trust": [{"member": "bo", "level": "admin"}]
})";

// The fields stay empty, so the text of such a snapshot can only come from its document. The draft
// tests use it where the revision number and the text are all that matter.
BriefSnapshot snapshot(qint64 revision, const char* document) {
    return BriefSnapshot{.revision = revision, .document = s(document)};
}

QList<BriefDiffLine> lines(std::initializer_list<std::pair<BriefDiffLine::Kind, const char*>> list) {
    QList<BriefDiffLine> out;
    for (const auto& [kind, text] : list)
        out.append({kind, s(text)});
    return out;
}

constexpr auto same = BriefDiffLine::Kind::same;
constexpr auto added = BriefDiffLine::Kind::added;
constexpr auto removed = BriefDiffLine::Kind::removed;

}  // namespace

TEST(BriefRecords, DetailsDecode) {
    const BriefDetails d = decoded<BriefDetails>(kDetails);
    const BriefSnapshot& b = d.brief;
    // A snapshot is identified by its revision number, while a proposal further down is identified
    // by its id text.
    EXPECT_EQ(b.identity(), 7);
    // "notes" is no field that the markdown prints, yet decoding keeps it. The map is ordered by
    // key, so the order of the pairs written here doesn't matter.
    EXPECT_EQ(b.fields, (QMap<QString, QString>{
                            {s("purpose"), s("Ship Ombrel")}, {s("scope"), s("Only the app")}, {s("notes"), s("kept")}}));
    EXPECT_EQ(b.document, s("# Ombrel\nShip it."));
    EXPECT_EQ(b.editor, s("ana"));
    EXPECT_EQ(b.updated, 1700000000.0);
    EXPECT_EQ(b.source, s("agent"));
    EXPECT_EQ(b.reason, s("after the review"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments; the other braced values in these tests need them for the same reason.
    EXPECT_EQ(b.hold, (BriefHold{s("bo"), s("agent"), 1700000300}));
    EXPECT_EQ(b.acceptanceWork, s("w-9"));
    EXPECT_TRUE(b.acceptanceCompleted);
    // Only revision, fields and acceptance_completed: everything else absent.
    EXPECT_EQ(d.history, (QList<BriefSnapshot>{{.revision = 6}}));
    EXPECT_EQ(d.proposals,
              (QList<BriefDetails::Proposal>{{s("pr-1"), s("bo"), s("clearer"), s("# Ombrel\nShip it now.")}}));
    EXPECT_EQ(d.proposals[0].identity(), s("pr-1"));
    EXPECT_EQ(d.trust, (QList<BriefDetails::Trust>{{s("bo"), s("admin")}}));
}

TEST(BriefRecords, RequiredAndOptionalKeys) {
    // Each row puts a value of the wrong type at a path. 7.5 is a number but not a whole one, and
    // "6" is a text although it reads as a number. A key can be required inside a part that may
    // itself be missing: hold and trust are in the optional table, but a hold needs its source and
    // expires, and a trust entry its member and level.
    expectRequired<BriefDetails>(object(kDetails), {
        {"brief", "text"},
        {"history", Json::object()},
        {"proposals", Json::object()},
        {"brief.revision", 7.5},
        {"brief.fields", Json::array()},
        {"brief.acceptance_completed", "yes"},
        {"brief.hold.source", 1},
        {"brief.hold.expires", "soon"},
        {"history[0].revision", "6"},
        {"proposals[0].id", 1},
        {"trust[0].member", 1},
        {"trust[0].level", 1},
    });
    // Any key may stand in the fields, but each value must be a text.
    EXPECT_EQ(failurePath<BriefDetails>(withValue(object(kDetails), s("brief.fields.purpose"), nullptr)),
              s("brief.fields.purpose"));
    // A number fails at the same path as the null above: it is neither turned into a text nor
    // dropped from the map.
    EXPECT_EQ(failurePath<BriefDetails>(withValue(object(kDetails), s("brief.fields.purpose"), 1)),
              s("brief.fields.purpose"));
    // These keys may be missing. Inside a hold only the editor is optional, and inside a proposal
    // everything but the id.
    expectOptional<BriefDetails>(object(kDetails), {
        {"trust", Json::object()},
        {"brief.document", 1},
        {"brief.editor", 1},
        {"brief.updated", "now"},
        {"brief.source", 1},
        {"brief.reason", 1},
        {"brief.hold", "bo"},
        {"brief.hold.editor", 1},
        {"brief.acceptance_work", 1},
        {"proposals[0].author", 1},
        {"proposals[0].reason", 1},
        {"proposals[0].proposed_document", 1},
    });
}

TEST(BriefRecords, Workspaces) {
    const BriefWorkspaces w = decoded<BriefWorkspaces>(R"({"workspaces": {"/home/ana/ombrel": "core"}})");
    EXPECT_EQ(w.workspaces, (QMap<QString, QString>{{s("/home/ana/ombrel"), s("core")}}));
    // An empty map is a valid reply, but a missing one fails at "workspaces", as the next line
    // expects.
    EXPECT_TRUE(decoded<BriefWorkspaces>(R"({"workspaces": {}})").workspaces.isEmpty());
    EXPECT_EQ(failurePath<BriefWorkspaces>(Json::object()), s("workspaces"));
    // The map's key goes into the failure path as it stands, slash included.
    EXPECT_EQ(failurePath<BriefWorkspaces>(object(R"({"workspaces": {"/a": 1}})")), s("workspaces./a"));
}

TEST(BriefRecords, EqualityAndHashing) {
    const BriefSnapshot a = decoded<BriefDetails>(kDetails).brief;
    BriefSnapshot b = a;
    // The hold is now the only difference between the two, so both equality and the hash have to
    // take it in.
    b.hold.reset();
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
    // The same pairs in another JSON order: equal, and hashed alike.
    const auto fields = [](const char* json) {
        // Workspaces are a plain map of texts, so their decoder serves here to turn a JSON object
        // into the type that the brief's fields have.
        return decoded<BriefWorkspaces>(Json{{"workspaces", Json::parse(json)}}).workspaces;
    };
    BriefSnapshot x{.revision = 1, .fields = fields(R"({"purpose": "p", "scope": "s"})")};
    BriefSnapshot y{.revision = 1, .fields = fields(R"({"scope": "s", "purpose": "p"})")};
    EXPECT_EQ(x, y);
    EXPECT_EQ(qHash(x), qHash(y));
    // A time of negative zero equals zero and hashes like it.
    x.updated = 0.0;
    // The two zeros compare equal but differ in their sign bit. A hash taken over the raw bits
    // would tell them apart and break the rule that equal values hash alike.
    y.updated = -0.0;
    EXPECT_EQ(x, y);
    EXPECT_EQ(qHash(x), qHash(y));
    // Present-or-absent is part of the hash: an absent editor is not an empty one.
    BriefSnapshot absent{.revision = 1};
    // The optional holds a value here, though that value is a null text; in the snapshot above it
    // holds nothing.
    BriefSnapshot empty{.revision = 1, .editor = QString()};
    EXPECT_NE(qHash(absent), qHash(empty));
}

TEST(BriefStamp, PartsInOrder) {
    // Locale, calendar and time zone are fixed so that the stamp doesn't depend on the machine
    // running the test.
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const Calendar utc{s("gregorian"), s("UTC")};
    // 1700000000 is 22:13:20 UTC on that day; the stamp drops the seconds. A narrow no-break
    // space, not a plain one, stands before PM.
    const QString time = s("Nov 14, 2023, 10:13\u202fPM");
    // A stamp is the revision, then who, then when, and an absent part takes its separator with
    // it. The AI suffix needs both an editor and a source of exactly "agent": "Agent" gives plain
    // ana, and "agent" without an editor adds nothing. The reason stays out of the stamp.
    const struct {
        BriefSnapshot snapshot;
        QString stamp;
    } cases[] = {
        {{.revision = 7}, s("Revision 7")},
        {{.revision = -2}, s("Revision -2")},
        {{.revision = 7, .editor = s("ana"), .source = s("agent")}, s("Revision 7 · ana’s AI")},
        {{.revision = 7, .editor = s("ana")}, s("Revision 7 · ana")},
        {{.revision = 7, .editor = s("ana"), .source = s("Agent")}, s("Revision 7 · ana")},
        {{.revision = 7, .source = s("agent")}, s("Revision 7")},
        {{.revision = 7, .editor = s("ana"), .updated = 1700000000, .source = s("agent"), .reason = s("why")},
         s("Revision 7 · ana’s AI · ") + time},
        {{.revision = 7, .updated = 1700000000}, s("Revision 7 · ") + time},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.snapshot.stamp(us, utc), c.stamp);
}

TEST(BriefMarkdown, NamedFieldsInTheirOrder) {
    using Fields = QMap<QString, QString>;
    // Each named field gives a heading and its value untrimmed, with an empty line between
    // sections. An empty value drops its section, while a single space is enough to keep it. Keys
    // without a heading, such as notes, are passed over, so a map holding only those gives the
    // empty text.
    const struct {
        Fields fields;
        const char* markdown;
    } cases[] = {
        {{{s("scope"), s("Only the app")}, {s("purpose"), s("Ship Ombrel")}},
         "## Purpose\nShip Ombrel\n\n## Scope and decisions\nOnly the app"},
        {{{s("references"), s("docs/")}, {s("current_outcome"), s("Beta")}},
         "## Current outcome\nBeta\n\n## Where to look\ndocs/"},
        {{{s("purpose"), s("")}, {s("scope"), s(" ")}}, "## Scope and decisions\n "},
        {{{s("notes"), s("left out")}}, ""},
        {{}, ""},
        {{{s("purpose"), s("  two\nlines\n")}}, "## Purpose\n  two\nlines\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(briefMarkdown(c.fields), s(c.markdown));
}

TEST(BriefText, TheDocumentWinsEvenWhenEmpty) {
    BriefSnapshot b{.revision = 1, .fields = {{s("purpose"), s("Ship")}}};
    EXPECT_EQ(b.text(), s("## Purpose\nShip"));
    // The document is now present but empty, which is a brief someone cleared, so the purpose must
    // not come back through the fields.
    b.document = QString();
    EXPECT_EQ(b.text(), QString());
}

TEST(BriefDiff, Cases) {
    // Texts are split at line feeds, so even the empty text has one line, which is why going from
    // "" to "x" removes an empty line. For "a\nb" against "b\na" either line could be kept; taking
    // the removal first drops a, keeps b and then adds a.
    const struct {
        const char* name;
        const char* before;
        const char* after;
        QList<BriefDiffLine> diff;
    } cases[] = {
        {"equal texts", "a\nb", "a\nb", lines({{same, "a"}, {same, "b"}})},
        {"one line changed", "old", "new", lines({{removed, "old"}, {added, "new"}})},
        {"swapped lines", "a\nb", "b\na", lines({{removed, "a"}, {same, "b"}, {added, "a"}})},
        {"from the empty text", "", "x", lines({{removed, ""}, {added, "x"}})},
        {"a line feed at the end is an empty last line", "a\n", "a", lines({{same, "a"}, {removed, ""}})},
        {"a carriage return stays in its line", "a\r\nb", "a\nb", lines({{removed, "a\r"}, {added, "a"}, {same, "b"}})},
        {"a line inserted", "a\nc", "a\nb\nc", lines({{same, "a"}, {added, "b"}, {same, "c"}})},
        {"a line dropped", "a\nb\nc", "a\nc", lines({{same, "a"}, {removed, "b"}, {same, "c"}})},
        {"a tie puts the removed line first", "x\ny", "y\nx", lines({{removed, "x"}, {same, "y"}, {added, "x"}})},
        {"repeated lines", "a\na", "a", lines({{same, "a"}, {removed, "a"}})},
        // The same line in composed and decomposed form is one line; the
        // first text's form is shown.
        {"canonically equivalent lines", "Caf\u00e9\nend", "Cafe\u0301\nend!",
         lines({{same, "Caf\u00e9"}, {removed, "end"}, {added, "end!"}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(briefDiff(s(c.before), s(c.after)), c.diff) << c.name;
}

TEST(BriefDiff, AHugeTextStillGivesAValidDiff) {
    // Far beyond any brief: every line of each text appears once, in order.
    QStringList before, after;
    // Odd lines stay and even ones change, so 2500 kept lines alternate with 2500 replaced ones.
    for (int i = 0; i < 5000; ++i) {
        before.append(QString::number(i));
        after.append(i % 2 ? QString::number(i) : QStringLiteral("changed %1").arg(i));
    }
    const QList<BriefDiffLine> diff = briefDiff(before.join(u'\n'), after.join(u'\n'));
    QStringList first, second;
    for (const BriefDiffLine& line : diff) {
        // Kept and removed lines together must rebuild the first text, kept and added ones the
        // second. Nothing here asks for the shortest diff: one that removed every old line and
        // added every new one would pass too.
        if (line.kind != added)
            first.append(line.text);
        if (line.kind != removed)
            second.append(line.text);
    }
    EXPECT_EQ(first, before);
    EXPECT_EQ(second, after);
}

TEST(BriefDraft, Changed) {
    const BriefSnapshot base = snapshot(3, "Ship Ombrel.\nCaf\u00e9");
    // White space at either end is ignored, including no-break spaces, tabs and carriage returns,
    // and composed and decomposed letters count as equal. Otherwise the texts are compared
    // exactly.
    const struct {
        const char* text;
        bool changed;
    } cases[] = {
        {"Ship Ombrel.\nCaf\u00e9", false},
        {"Ship Ombrel.\nCaf\u00e9\n   \n", false},  // only white space added at the end
        {"\u00a0\tShip Ombrel.\nCaf\u00e9\r\n", false},
        {"Ship Ombrel.\nCafe\u0301", false},  // the same text, decomposed
        {"Ship Ombrel!\nCaf\u00e9", true},
        {"Ship  Ombrel.\nCaf\u00e9", true},  // inside the text white space counts
    };
    for (const auto& c : cases)
        EXPECT_EQ((BriefDraft{base, s(c.text)}.changed()), c.changed) << c.text;
    // A base without a document is its fields' markdown.
    const BriefSnapshot fields{.revision = 1, .fields = {{s("purpose"), s("Ship")}}};
    EXPECT_FALSE((BriefDraft{fields, s("## Purpose\nShip\n")}.changed()));
}

TEST(BriefDraft, Conflicts) {
    const BriefSnapshot base = snapshot(3, "Ship Ombrel.");
    const BriefDraft draft{base, s("Ship Ombrel on Friday.")};
    // A conflict needs four things at once: the draft changed, the latest revision isn't the base,
    // its text differs from the base's, and it differs from the draft's. Each of the first rows
    // takes one of these away; only in the last do Friday and Monday both depart from the base.
    const struct {
        const char* name;
        BriefDraft draft;
        BriefSnapshot latest;
        bool conflicts;
    } cases[] = {
        {"an unchanged draft", BriefDraft{base, s("Ship Ombrel.\n")}, snapshot(4, "Something else."), false},
        {"the base revision itself, whatever its text", draft, snapshot(3, "Something else."), false},
        {"a newer revision that kept the text", draft, snapshot(4, "  Ship Ombrel.\n"), false},
        {"a newer revision that kept the text, decomposed", BriefDraft{snapshot(3, "Caf\u00e9"), s("Tea")},
         snapshot(4, "Cafe\u0301"), false},
        {"a newer revision that says what the draft says", draft, snapshot(4, "Ship Ombrel on Friday.\n"), false},
        {"a newer revision that says something else", draft, snapshot(4, "Ship Ombrel on Monday."), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.draft.conflicts(c.latest), c.conflicts) << c.name;
}

TEST(BriefProblem, ItsDescriptionIsTheMessage) {
    EXPECT_EQ((BriefProblem{s("The brief is held by bo.")}.description()), s("The brief is held by bo."));
}
