// Team environments: the reply's records with the fallback for invitations,
// the levels and note kinds, who may add things, and the space caption.
#include "environment.h"
#include "space_meter.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ombrel;
using namespace testing_support;

namespace {

// The full reply that most tests here start from, changing single values by paths such as
// "david[0].invited". It holds both invited and invited_emails, and the member "bo" has neither
// "you" nor "areas", so defaults and fallbacks are covered as well. Renaming or moving a key
// breaks the paths used below.
const char* kEnvironment = R"({
  "me": "ana", "files_on": true, "file_limit": 104857600, "can_create": true,
  "storage": {"plan": "team", "name": "Team plan", "used": 1536, "total": 10737418240},
  "david": [{
    "id": "core", "label": "Core", "lead": true,
    "notes": [{"id": "n1", "kind": "decision", "text": "Ship on Fridays", "author": "ana", "created": 1700000000.5,
               "area": "release", "stale": false}],
    "files": [{"id": "f1", "name": "roadmap.pdf", "bytes": 2048, "by": "bo", "created": 1700000000,
               "keep": "first_download", "note": "v2", "to": ["ana"], "until": 1700600000, "yours": false}],
    "space": {"used": 2048, "total": 1073741824},
    "brief": {"revision": 3, "fields": {"purpose": "Ship it"}, "acceptance_completed": false},
    "level": "lead",
    "members": [{"username": "ana", "level": "lead", "you": true, "areas": ["release"]},
                {"username": "bo", "level": "owner"}],
    "invited": [{"email": "cy@example.test", "level": "member"}],
    "invited_emails": ["old@example.test"]
  }]
})";


}  // namespace

TEST(Environment, ARealisticReplyDecodes) {
    const EnvironmentReply r = decoded<EnvironmentReply>(kEnvironment);
    EXPECT_EQ(r.me, s("ana"));
    EXPECT_TRUE(r.filesOn);
    EXPECT_EQ(r.fileLimit, 104857600);
    EXPECT_EQ(r.canCreate, true);
    EXPECT_EQ(r.storage, (Storage{s("team"), s("Team plan"), 1536, 10737418240}));
    ASSERT_EQ(r.david.size(), 1);
    const EnvironmentTeam& t = r.david[0];
    EXPECT_EQ(t.identity(), s("core"));
    EXPECT_TRUE(t.lead);
    // Records are compared whole, with their fields in declaration order. The half second in
    // created must survive, so the time is not cut to whole seconds.
    EXPECT_EQ(t.notes, (QList<Note>{{s("n1"), s("decision"), s("Ship on Fridays"), s("ana"), 1700000000.5,
                                     s("release"), false}}));
    EXPECT_EQ(t.notes[0].identity(), s("n1"));
    EXPECT_EQ(t.files, (QList<TeamFile>{{s("f1"), s("roadmap.pdf"), 2048, s("bo"), 1700000000, s("first_download"),
                                         s("v2"), QStringList{s("ana")}, 1700600000, false}}));
    EXPECT_EQ(t.files[0].identity(), s("f1"));
    EXPECT_EQ(t.space, (Space{2048, 1073741824}));
    ASSERT_TRUE(t.brief);
    EXPECT_EQ(t.brief->revision, 3);
    EXPECT_EQ(t.level, s("lead"));
    // "bo" came without "you" and "areas", which stay unset instead of becoming false and an empty
    // list.
    EXPECT_EQ(t.members, (QList<TeamMember>{{s("ana"), s("lead"), true, QStringList{s("release")}},
                                            {s("bo"), s("owner"), {}, {}}}));
    EXPECT_EQ(t.invited, (QList<TeamInvite>{{s("cy@example.test"), s("member")}}));
}

TEST(Environment, RequiredAndOptionalKeys) {
    // Each row pairs a path in kEnvironment with a value that does not suit the field, such as
    // 2048.5 for a whole number of bytes. Keys inside an optional object can still be required:
    // storage may be missing, but a storage object needs used and total.
    expectRequired<EnvironmentReply>(object(kEnvironment), {
        {"files_on", "yes"},
        {"david", Json::object()},
        {"storage.used", 1.5},
        {"storage.total", "10"},
        {"david[0].id", 1},
        {"david[0].label", 1},
        {"david[0].lead", 1},
        {"david[0].notes", Json::object()},
        {"david[0].files", "f1"},
        {"david[0].notes[0].id", 1},
        {"david[0].notes[0].kind", 1},
        {"david[0].notes[0].text", 1},
        {"david[0].notes[0].created", "now"},
        {"david[0].files[0].id", 1},
        {"david[0].files[0].name", 1},
        {"david[0].files[0].bytes", 2048.5},
        {"david[0].files[0].created", "now"},
        {"david[0].space.used", 1.5},
        {"david[0].space.total", "1"},
        {"david[0].brief.revision", 3.5},
        {"david[0].members[0].username", 1},
        {"david[0].members[0].level", 1},
    });
    // invited and invited_emails are in neither table, since their fallback has a test of its own.
    expectOptional<EnvironmentReply>(object(kEnvironment), {
        {"me", 1},
        {"file_limit", 1.5},
        {"can_create", "true"},
        {"storage", Json::array()},
        {"storage.plan", 1},
        {"storage.name", 1},
        {"david[0].space", 1},
        {"david[0].brief", "Ship it"},
        {"david[0].level", 1},
        {"david[0].members", Json::object()},
        {"david[0].members[0].you", 1},
        {"david[0].members[0].areas", "release"},
        {"david[0].notes[0].author", 1},
        {"david[0].notes[0].area", 1},
        {"david[0].notes[0].stale", "no"},
        {"david[0].files[0].by", 1},
        {"david[0].files[0].keep", 1},
        {"david[0].files[0].note", 1},
        {"david[0].files[0].to", "ana"},
        {"david[0].files[0].until", "later"},
        {"david[0].files[0].yours", 0},
    });
    // Only the required keys are given, so this also pins down the smallest reply the app accepts.
    const EnvironmentReply minimal = decoded<EnvironmentReply>(
        R"({"files_on": false, "david": [{"id": "c", "label": "C", "lead": false, "notes": [], "files": []}]})");
    // Each operand tests whether a value is present, not what it is: canCreate set to false would
    // fail here too.
    EXPECT_FALSE(minimal.me || minimal.fileLimit || minimal.canCreate || minimal.storage);
    // The fields not named keep their defaults, so this one comparison also shows that level,
    // space, brief and the member and invitation lists stayed at theirs.
    EXPECT_EQ(minimal.david[0], (EnvironmentTeam{.id = s("c"), .label = s("C")}));
    EXPECT_TRUE(decoded<EnvironmentReply>(R"({"files_on": true, "david": []})").david.isEmpty());
}

TEST(Environment, InvitedFallsBackToInvitedEmails) {
    // A key that is missing altogether, as opposed to Json(nullptr), which is a key present with
    // the value null. Both are tried.
    const std::optional<Json> leftOut;
    const auto invite = [](const char* email, std::optional<QString> level = std::nullopt) {
        return TeamInvite{s(email), std::move(level)};
    };
    const struct {
        const char* name;
        std::optional<Json> invited;
        std::optional<Json> invitedEmails;
        bool decodes;
        // No value means that the reply told nothing usable about invitations, which is not the
        // same as an empty list. Rows that fail to decode leave it unset and name the error's path
        // instead.
        std::optional<QList<TeamInvite>> expected;
        const char* error = "";
    } cases[] = {
        {"a valid invited wins", Json::array({{{"email", "cy@x.test"}, {"level", "guest"}}}),
         Json::array({"old@x.test"}), true, QList<TeamInvite>{invite("cy@x.test", s("guest"))}},
        {"an empty invited wins", Json::array(), Json::array({"old@x.test"}), true, QList<TeamInvite>{}},
        {"only addresses", leftOut, Json::array({"a@x.test", "b@x.test"}), true,
         QList<TeamInvite>{invite("a@x.test"), invite("b@x.test")}},
        {"an empty list of addresses", leftOut, Json::array(), true, QList<TeamInvite>{}},
        {"invited of texts falls back", Json::array({"a@x.test"}), Json::array({"b@x.test"}), true,
         QList<TeamInvite>{invite("b@x.test")}},
        {"invited without email falls back to nothing", Json::array({{{"level", "member"}}}), leftOut, true,
         std::nullopt},
        {"invited not a list, addresses null", Json("cy@x.test"), Json(nullptr), true, std::nullopt},
        {"invited null, no addresses", Json(nullptr), leftOut, true, std::nullopt},
        {"neither", leftOut, leftOut, true, std::nullopt},
        {"addresses of the wrong type", leftOut, Json(3), false, std::nullopt, "david[0].invited_emails"},
        {"an address of the wrong type", leftOut, Json::array({"a@x.test", 1}), false, std::nullopt,
         "david[0].invited_emails[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = object(kEnvironment);
        reply = withValue(reply, s("david[0].invited"), c.invited);
        reply = withValue(reply, s("david[0].invited_emails"), c.invitedEmails);
        const auto result = decodeJson<EnvironmentReply>(reply);
        // This has to be an ASSERT, as the branches below read the value or the error that the
        // result must then hold.
        ASSERT_EQ(result.ok(), c.decodes);
        if (c.decodes)
            EXPECT_EQ(result.value().david[0].invited, c.expected);
        else
            EXPECT_EQ(result.error().path, s(c.error));
    }
}

TEST(Environment, TeamsThatDifferOnlyInTheirBriefDiffer) {
    const EnvironmentTeam a = decoded<EnvironmentReply>(kEnvironment).david[0];
    EnvironmentTeam b = a;
    // b is a full copy, so the change does not reach a. It relies on kEnvironment having a brief.
    b.brief->fields[s("purpose")] = s("Ship it later");
    EXPECT_NE(a, b);
    // Unequal values may share a hash in general; this pair must not, which shows that the brief's
    // fields feed the hash.
    EXPECT_NE(qHash(a), qHash(b));
    // A second decoding gives an equal team, and equal values must hash alike for sets and hash
    // tables to work.
    EXPECT_EQ(qHash(a), qHash(decoded<EnvironmentReply>(kEnvironment).david[0]));
}

TEST(TeamLevels, TextsTitlesAndWhatTheyAllow) {
    using L = TeamLevel;
    // The order counts: Outranks uses positions in this list as the rows and columns of its table.
    EXPECT_EQ(allTeamLevels(), (QList<L>{L::lead, L::admin, L::member, L::guest}));
    const struct {
        L level;
        const char* text;
        const char* title;
        bool manages;
    } cases[] = {
        {L::lead, "lead", "Lead", true},
        {L::admin, "admin", "Admin", true},
        {L::member, "member", "Member", false},
        {L::guest, "guest", "Guest", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.level), s(c.text));
        EXPECT_EQ(teamLevelFrom(s(c.text)), c.level);
        EXPECT_EQ(title(c.level), s(c.title));
        EXPECT_EQ(manages(c.level), c.manages);
        // A level hashes exactly like its text.
        EXPECT_EQ(qHash(c.level), qHash(s(c.text)));
    }
    // Matching is case-sensitive, and an unknown text gives no level at all. "owner" is the level
    // of "bo" in kEnvironment, so a member record can hold a text that has no TeamLevel.
    EXPECT_EQ(teamLevelFrom(s("Lead")), std::nullopt);
    EXPECT_EQ(teamLevelFrom(s("owner")), std::nullopt);
}

// No level outranks itself, and a member does not outrank a guest although it comes earlier in the
// list, so comparing positions alone would be wrong.
TEST(TeamLevels, Outranks) {
    using L = TeamLevel;
    // Rows outrank columns: lead, admin, member, guest.
    const bool table[4][4] = {
        {false, true, true, true},
        {false, false, true, true},
        {false, false, false, false},
        {false, false, false, false},
    };
    const QList<L> all = allTeamLevels();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(outranks(all[i], all[j]), table[i][j]) << i << " over " << j;
}

// The expected lists are compared in order, highest level first. An admin gives member and guest
// but not admin, because no level outranks itself.
TEST(TeamLevels, GivesOnlyLevelsItOutranksAndNeverLead) {
    using L = TeamLevel;
    const struct {
        L level;
        QList<L> gives;
    } cases[] = {
        {L::lead, {L::admin, L::member, L::guest}},
        {L::admin, {L::member, L::guest}},
        {L::member, {}},
        {L::guest, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gives(c.level), c.gives) << text(c.level).toStdString();
    // Every pair: a level gives another exactly when it manages, outranks it
    // and the other is not lead.
    for (const L giver : allTeamLevels())
        for (const L other : allTeamLevels())
            EXPECT_EQ(gives(giver).contains(other), manages(giver) && outranks(giver, other) && other != L::lead)
                << text(giver).toStdString() << " gives " << text(other).toStdString();
}

TEST(TeamLevels, BadgeTextsAndDescriptions) {
    using L = TeamLevel;
    // The badge and description are matched word for word, so a change of wording in the app has
    // to be made here as well.
    const struct {
        L level;
        const char* badge;
        const char* description;
    } cases[] = {
        {L::lead, "You lead this team", "Started the team. Does everything an admin does and makes admins."},
        {L::admin, "You are an admin",
         "Invites people, sets members' and guests' levels and reviews guests' brief changes."},
        {L::member, "You are a member",
         "Adds notes and files and edits the brief. Their AI changes the brief at once."},
        {L::guest, "You are a guest", "Reads notes, files and the brief. Their AI's brief changes wait for review."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levelBadgeText(c.level), s(c.badge));
        EXPECT_EQ(levelDescription(c.level), s(c.description));
        // Every known level must come back from its own text, so falling back to member touches
        // unknown texts only.
        EXPECT_EQ(shownLevel(text(c.level)), c.level);
    }
    // A level text the app does not know shows as a member.
    for (const char* unknown : {"", "owner", "Lead", " admin"})
        EXPECT_EQ(shownLevel(s(unknown)), L::member) << unknown;
}

TEST(NoteKinds, Texts) {
    using K = NoteKind;
    EXPECT_EQ(allNoteKinds(), (QList<K>{K::fact, K::decision, K::goal, K::rule, K::preference}));
    for (const K kind : allNoteKinds())
        EXPECT_EQ(noteKindFrom(text(kind)), kind);
    EXPECT_EQ(text(K::preference), s("preference"));
    EXPECT_EQ(noteKindFrom(s("Fact")), std::nullopt);
    // A kind the app does not know is kept on the note.
    const Note note = decoded<EnvironmentReply>(
                          withValue(object(kEnvironment), s("david[0].notes[0].kind"), "hunch"))
                          .david[0]
                          .notes[0];
    // The kind is stored as plain text, so an unknown one neither fails the decoding nor gets
    // replaced; only noteKindFrom() has no answer for it.
    EXPECT_EQ(note.kind, s("hunch"));
    EXPECT_EQ(noteKindFrom(note.kind), std::nullopt);
}

// Only the level "guest" stops adding. A given level outweighs the lead flag, so a team with lead
// set and level "guest" does not add, while a missing or unknown level does.
TEST(EnvironmentTeam, Adds) {
    const struct {
        bool lead;
        std::optional<QString> level;
        bool adds;
    } cases[] = {
        {false, std::nullopt, true},  // counts as member
        {true, std::nullopt, true},
        {true, s("guest"), false},
        {false, s("guest"), false},
        {false, s("admin"), true},
        {false, s("wizard"), true},  // a level the app does not know
    };
    for (const auto& c : cases) {
        const EnvironmentTeam team{.id = s("c"), .label = s("C"), .lead = c.lead, .level = c.level};
        EXPECT_EQ(team.adds(), c.adds) << c.lead << " " << c.level.value_or(s("-")).toStdString();
    }
}

TEST(SpaceMeter, BinaryUnitsWithTheLocalesNumbers) {
    // Below 1024 the bytes are shown as a whole number, from there on with one decimal in the
    // largest unit that fits: 1536 / 1024 gives 1.5 KiB. The largest qint64 is one byte short of 8
    // EiB and rounds to 8.0, so no larger unit is needed.
    const struct {
        qint64 bytes;
        const char* us;
        const char* german;
    } cases[] = {
        {0, "0 bytes", "0 Bytes"},
        {1023, "1,023 bytes", "1.023 Bytes"},
        {1024, "1.0 KiB", "1,0 KiB"},
        {1536, "1.5 KiB", "1,5 KiB"},
        {1048576, "1.0 MiB", "1,0 MiB"},
        {10737418240, "10.0 GiB", "10,0 GiB"},
        {std::numeric_limits<qint64>::max(), "8.0 EiB", "8,0 EiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteCount(c.bytes, kUS), s(c.us));
        // German swaps the two separators, as in 1.023 and 1,0, and writes "Bytes" with a capital,
        // while KiB and the larger units stay the same.
        EXPECT_EQ(byteCount(c.bytes, QLocale(QLocale::German, QLocale::Germany)), s(c.german));
    }
    // Without a plan name the caption ends after the total, with no comma left hanging.
    EXPECT_EQ((SpaceMeter{0, 1024, {}}.text(kUS)), s("0 bytes of 1.0 KiB"));
    EXPECT_EQ((SpaceMeter{1536, 10737418240, s("Team plan")}.text(kUS)), s("1.5 KiB of 10.0 GiB, Team plan"));
}
