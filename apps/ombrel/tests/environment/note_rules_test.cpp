// A team note's rules: the kinds' presentation, whose note it is (an absent
// author is nobody's), the row's menu rights and meta line, and the editor's
// count, limit and what it sends.
#include "note_rules.h"
#include "text_rules.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ombrel;

namespace {

// These tests drive the note rules as plain functions over tables of inputs, with no window or
// store. The helper here builds the note that the rights, meta and editor tests start from, so a
// case varies only the author and the kind. Its fixed values matter further down: the creation
// second 1000 is the base of the age check, and the id n-1 must come back when a note is replaced.
// The kinds are checked first, since the later tests lean on an unknown kind being treated as a
// fact.
Note noteBy(std::optional<QString> author, const char* kind = "fact") {
    Note n;
    n.id = s("n-1");
    n.kind = s(kind);
    n.text = s("Staging is on box 3");
    n.author = std::move(author);
    n.created = 1000;
    return n;
}

}  // namespace

TEST(NoteKinds, EachKindsSymbolLabelAndPromptAndUnknownKindsAreFacts) {
    const struct {
        NoteKind kind;
        const char* symbol;
        const char* label;
        const char* prompt;
    } table[] = {
        {NoteKind::fact, "info.circle", "Fact", "Something true about the work, such as where the staging server is"},
        {NoteKind::decision, "checkmark.seal", "Decision", "What the team decided, and why"},
        {NoteKind::goal, "flag", "Goal", "What the team is aiming for"},
        {NoteKind::rule, "list.bullet.rectangle", "Rule", "How the team works, such as tests pass before a release"},
        {NoteKind::preference, "heart", "Preference", "How you like things done"},
    };
    // An assertion rather than an expectation, because the loop below indexes both the list and
    // the table up to 4 and a shorter list would be read past its end.
    ASSERT_EQ(allNoteKinds().size(), 5);
    for (qsizetype i = 0; i < 5; ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(allNoteKinds()[i], row.kind) << "the table's order";
        EXPECT_EQ(noteSymbol(row.kind), s(row.symbol));
        EXPECT_EQ(noteLabel(row.kind), s(row.label));
        EXPECT_EQ(notePrompt(row.kind), s(row.prompt));
        // The round trip: the kind's stored text must read back as the same kind.
        EXPECT_EQ(shownNoteKind(text(row.kind)), row.kind);
    }
    // Kinds match exactly, without trimming or case folding: a capital D or one leading space is
    // enough to turn a decision or a goal into a fact. Authors' names are compared far more
    // loosely.
    for (const char* unknown : {"", "Decision", "warning", " goal"})
        EXPECT_EQ(shownNoteKind(s(unknown)), NoteKind::fact) << unknown;
}

// Author (own, other, absent, empty, only "@") × the user's name known or
// not × adds × manages × preference or another kind.
TEST(NoteRights, EditForgetAndTheMenuForEveryCombination) {
    // The last column says whether the note is the user's once their name is known as ann. "@Ann "
    // counts as ann, so the at sign, letter case and outer space are ignored. An empty author and
    // "@ " have no name left after that, and must not match a user whose name is empty too.
    const struct {
        const char* name;
        std::optional<QString> author;
        bool mineWhenKnown;
    } authors[] = {
        {"own", s("@Ann "), true},
        {"other", s("bo"), false},
        {"absent", std::nullopt, false},
        {"empty", s(""), false},
        {"only an at sign", s("@ "), false},
    };
    // Five authors, two users, two values each for adding and managing, and three kinds make 120
    // combinations. The expected rights are worked out from the inputs inside the loop.
    for (const auto& author : authors)
        for (const QString& me : {s("ann"), QString()})
            for (const bool adds : {false, true})
                for (const bool manages : {false, true})
                    for (const char* kind : {"preference", "rule", "mystery"}) {
                        SCOPED_TRACE(testing::Message() << author.name << " me=" << me.toStdString() << " adds=" << adds
                                                        << " manages=" << manages << " kind=" << kind);
                        const Note note = noteBy(author.author, kind);
                        // Nobody's note is the user's while the user's name is unknown.
                        const bool mine = author.mineWhenKnown && !me.isEmpty();
                        EXPECT_EQ(noteIsMine(note, me), mine);
                        const NoteRights rights = noteRights(note, me, adds, manages);
                        const bool preference = QByteArray(kind) == "preference";
                        // Adding is needed for any edit, and being the author is needed on top
                        // only for a preference. The kind "mystery" falls on the other side, like
                        // a rule, so anyone who adds may edit it.
                        EXPECT_EQ(rights.edit, adds && (mine || !preference));
                        // Forgetting does not depend on adding: an author with neither right, as
                        // in own, ann, false, false, may still forget the note but not edit it.
                        EXPECT_EQ(rights.forget, mine || manages);
                        EXPECT_EQ(rights.menu(), rights.edit || rights.forget);
                    }
}

TEST(NoteRights, TheCasesPeopleMeet) {
    const QString me = s("ann");
    // A member who is neither author nor manager: only Edit; none on a
    // preference.
    EXPECT_EQ(noteRights(noteBy(s("bo"), "decision"), me, true, false), (NoteRights{true, false}));
    // Both rights are false here, so the row has no menu at all.
    EXPECT_FALSE(noteRights(noteBy(s("bo"), "preference"), me, true, false).menu());
    // A manager without adds who is not the author: only Forget.
    EXPECT_EQ(noteRights(noteBy(s("bo"), "decision"), me, false, true), (NoteRights{false, true}));
    // Before the user's name is known, an authorless preference is nobody's:
    // no Edit, no Forget.
    EXPECT_FALSE(noteRights(noteBy(std::nullopt, "preference"), QString(), true, false).menu());
    // The author edits their preference only while they may add notes.
    EXPECT_EQ(noteRights(noteBy(s("ANN"), "preference"), me, false, false), (NoteRights{false, true}));
}

TEST(NoteMeta, ByNameAgeAndStale) {
    // The note is 10810 seconds old: three full hours and ten seconds, which the age text drops.
    const double now = 1000 + 3 * 3600 + 10;
    // The author is shown as written, "@bo" with its at sign, unless the note is the user's, which
    // gives "you". With the user's name unknown, even an author ann stays "ann". An absent and an
    // empty author both hide the name.
    const struct {
        const char* name;
        std::optional<QString> author;
        QString me;
        bool byShown;
        const char* by;
        std::optional<bool> stale;
    } table[] = {
        {"no author", std::nullopt, s("ann"), false, "", std::nullopt},
        {"empty author", s(""), s(""), false, "", false},
        {"own, other spelling", s("@Ann "), s("ann"), true, "you", true},
        {"someone else", s("@bo"), s("ann"), true, "@bo", std::nullopt},
        {"unknown user", s("ann"), s(""), true, "ann", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Note note = noteBy(row.author, "goal");
        note.stale = row.stale;
        const NoteMeta meta = noteMeta(note, row.me, now);
        EXPECT_EQ(meta.label, s("Goal"));
        EXPECT_EQ(meta.byShown, row.byShown);
        EXPECT_EQ(meta.by, s(row.by));
        // The name's colour comes from the author's own text.
        EXPECT_EQ(meta.author, row.byShown ? *row.author : QString());
        EXPECT_EQ(meta.age, s("3 h ago"));
        // A note that carries no stale value counts as not stale.
        EXPECT_EQ(meta.stale, row.stale.value_or(false));
    }
    EXPECT_EQ(noteMeta(noteBy(std::nullopt, "whatever"), QString(), 1000).label, s("Fact"));
}

TEST(NoteEditorRules, CountLimitAndWhatASaveSends) {
    // Four people held together by three joiners: seven code points and eleven UTF-16 units in the
    // string, yet one character to the person typing.
    const QString family = s("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    const QString a2000 = QString(kNoteCharacters, u'a');
    // The count is taken after white space is cut from both ends, and in characters as people see
    // them. In "\na\r\n\r\nb\n" that leaves a, two line breaks and b, so 4. The row with 1998
    // letters, a CRLF and b holds 2001 units but counts 2000, so it may still be saved.
    const struct {
        const char* name;
        QString text;
        qsizetype count;
        bool savable;
        QString sent;
    } table[] = {
        {"empty", s(""), 0, false, {}},
        {"spaces and line breaks", s("  \n\r\n \t\n "), 0, false, {}},
        {"one letter among them", s(" \n x\r\n "), 1, true, s("x")},
        {"inner breaks stay", s("\na\r\n\r\nb\n"), 4, true, s("a\r\n\r\nb")},
        {"a family emoji is one", family, 1, true, family},
        {"exactly 2000 with space at the ends", s(" \n") + a2000 + s("\r\n  "), 2000, true, a2000},
        {"2001", a2000 + s("b"), 2001, false, {}},
        {"1999 letters and an emoji", QString(1999, u'a') + family, 2000, true, QString(1999, u'a') + family},
        {"CRLF inside counts once", QString(1998, u'a') + s("\r\nb"), 2000, true, QString(1998, u'a') + s("\r\nb")},
        {"no-break spaces at the ends", s("\u00a0note\u00a0"), 4, true, s("note")},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(noteCount(row.text), row.count);
        EXPECT_EQ(noteCounter(row.text), QString::number(row.count) + s(" of 2000"));
        // The limit is inclusive: 2000 is allowed and 2001 is the first count too long.
        EXPECT_EQ(noteTooLong(row.text), row.count > 2000);
        EXPECT_EQ(noteSavable(row.text), row.savable);
        const auto save = noteSave(s("core"), NoteKind::rule, row.text, std::nullopt);
        // The save exists exactly when the text is savable, so an empty or overlong text gives no
        // value instead of a save with bad text.
        ASSERT_EQ(save.has_value(), row.savable);
        if (save) {
            EXPECT_EQ(*save, (NoteSave{s("core"), NoteKind::rule, row.sent, std::nullopt}));
        }
    }
    // Replacing sends the replaced note's id.
    const auto replacing = noteSave(s("core"), NoteKind::fact, s(" new text "), noteBy(s("bo"), "mystery"));
    ASSERT_TRUE(replacing);
    // The kind sent is the one passed in, not the "mystery" of the replaced note, and the text
    // goes out trimmed.
    EXPECT_EQ(*replacing, (NoteSave{s("core"), NoteKind::fact, s("new text"), s("n-1")}));
}
