// The team place's model on a Store that is not connected, its replies set
// by hand: the rows a place shows for a team, its level, sharing and
// conversation list; the header's meter and members line; the place's own
// states (new note, edited note, the note for the next files, drags) and
// what a drop or the chooser hands to sharing.
#include "environment/place_model.h"
#include "environment/place_values.h"
#include "hub_process.h"
#include "people.h"
#include "service_standins.h"
#include "space_meter.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// One call of the model's sharer. The fields are filled by position in model(), so their order
// must stay that of the sharer's arguments.
struct SharedFiles {
    QList<QUrl> urls;
    QString team;
    QString note;
};

// Tests change team and reply freely; the store, and with it a model, sees nothing of it until
// setEnvironment() or store.setEnvironment() hands the reply over.
class PlaceModels : public ::testing::Test {
protected:
    // The starting point is a member with sharing on, who may add but not manage, and a team with
    // no notes and no files.
    PlaceModels() {
        team.id = s("core");
        team.label = s("Core");
        team.level = s("member");
        reply.filesOn = true;
        reply.me = s("local");
    }

    void setEnvironment() {
        // Replaces the whole list with a copy of team. A test with two teams must therefore fill
        // reply.david itself and call the store directly, or its second team is lost.
        reply.david = {team};
        store.setEnvironment(reply);
    }

    // The conversation list's team "core" with these members.
    void setThreads(QList<Member> members, std::optional<bool> responsibilities = true,
                    std::optional<QString> me = s("local")) {
        Threads threads;
        // me and members are moved from in this function, so the lines further down read them back
        // from threads.
        threads.me = std::move(me);
        threads.responsibilitiesEnabled = responsibilities;
        Team t;
        t.id = s("core");
        t.label = s("Core");
        t.members = std::move(members);
        threads.david = {t};
        store.setThreads(threads);
        // As the Store's refresh makes them from the list.
        QStringList names;
        for (const Member& m : threads.david[0].members)
            names.append(m.username);
        // An unknown user becomes an empty name here, which the cases with empty member names rely
        // on: such a member must still not count as the user.
        store.setPeople(People(names, threads.me.value_or(QString())));
    }

    // The sharer captures the fixture and the model refers to the store, so a model must not
    // outlive the test body. Each call gives fresh place states; a test that keeps one model also
    // tests its updates.
    std::unique_ptr<PlaceModel> model() {
        auto m = std::make_unique<PlaceModel>(store);
        m->setTeam(s("core"));
        m->setSharer([this](const QList<QUrl>& urls, const QString& to, const QString& note) {
            shared.append({urls, to, note});
        });
        return m;
    }

    // The text follows from the id: "n2" gives "text of n2", so a record read back can be matched
    // to its note.
    static Note note(const char* id) {
        Note n;
        n.id = s(id);
        n.kind = s("fact");
        n.text = s("text of ") + s(id);
        return n;
    }
    // "f1" becomes the file "f1.txt" of 10 bytes.
    static TeamFile file(const char* id) {
        TeamFile f;
        f.id = s(id);
        f.name = s(id) + s(".txt");
        f.bytes = 10;
        return f;
    }
    // The team is "core", the one the model shows, unless a test passes another to check that the
    // row is left out.
    static Transfer transfer(const char* id, const char* kind, const char* state, const char* team = "core") {
        Transfer t;
        t.id = s(id);
        t.kind = s(kind);
        t.state = s(state);
        t.team = s(team);
        t.name = s(id);
        return t;
    }

    // Declared before store, so it is set up before the store is built and outlives it.
    testing_support::HubPlace place;
    Store store;
    EnvironmentTeam team;
    EnvironmentReply reply;
    // Collects over the whole test; a test that loops over cases has to clear it itself.
    QList<SharedFiles> shared;
};

// A row's first value is its kind. The order is kept, so a test can compare the layout of the
// whole place from top to bottom.
QStringList kinds(const PlaceModel& m) {
    QStringList out;
    for (const IdListModel::Row& row : m.rows()->rows())
        out.append(row.values.value(0).toString());
    return out;
}

// The ids carry a prefix for what the row shows: "n:" a note, "f:" a file, "t:" a transfer.
QStringList ids(const IdListModel& list) {
    QStringList out;
    for (const IdListModel::Row& row : list.rows())
        out.append(row.id);
    return out;
}

// The first value of a member's row is the chip's text, "You" for the user.
QStringList memberNames(const PlaceModel& m) {
    QStringList out;
    for (const IdListModel::Row& row : m.members()->rows())
        out.append(row.values.value(0).toString());
    return out;
}

}  // namespace

// ---- header: members line and responsibilities

TEST_F(PlaceModels, MembersAndResponsibilitiesComeFromTheConversationList) {
    setEnvironment();
    auto m = model();
    // No conversation list yet: no members line, no responsibilities.
    EXPECT_EQ(m->members()->count(), 0);
    EXPECT_FALSE(m->responsibilitiesShown());
    EXPECT_FALSE(kinds(*m).contains(s("responsibilities")));

    // chips, section, button and areas are the expected results; the fields before them are the
    // input.
    const struct {
        const char* what;
        QList<Member> members;
        std::optional<bool> enabled;
        std::optional<QString> me;
        QStringList chips;
        bool section;
        const char* button;
        const char* areas;
    } cases[] = {
        {"user among members with areas",
         {{.username = s("@Ann "), .workingOn = s("the parser")},
          {.username = s("LOCAL"), .areas = QStringList{s("code-review"), s("ci")}}},
         true, s("local"), {s("@ann"), s("You")}, true, "Edit", "code review, ci"},
        {"user not among members", {{.username = s("ann")}}, true, s("local"), {s("@ann")}, true,
         "Add responsibilities", ""},
        {"responsibilities off", {{.username = s("local"), .areas = QStringList{s("ci")}}}, false, s("local"),
         {s("You")}, false, "Edit", "ci"},
        {"responsibilities not said", {{.username = s("ann")}}, std::nullopt, s("local"), {s("@ann")}, false,
         "Add responsibilities", ""},
        // An empty name is nobody, however the user's own name stands.
        {"empty name, me unknown", {{.username = s(""), .areas = QStringList{s("ops")}}}, true, std::nullopt,
         {s("@")}, true, "Add responsibilities", ""},
        {"empty name, me known", {{.username = s(" @ "), .areas = QStringList{s("ops")}}}, true, s("local"),
         {s("@")}, true, "Add responsibilities", ""},
    };
    // One model lives through all cases, so each also checks that nothing of the case before
    // remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The environment reply and the conversation list both name the user; they are kept the
        // same here.
        reply.me = c.me;
        setEnvironment();
        setThreads(c.members, c.enabled, c.me);
        // Names are trimmed, lowercased and given a single @: "@Ann " shows as "@ann". "LOCAL"
        // matches the user "local" regardless of case and shows as "You".
        EXPECT_EQ(memberNames(*m), c.chips);
        // The section needs a clear yes: both false and an absent answer hide it.
        EXPECT_EQ(m->responsibilitiesShown(), c.section);
        EXPECT_EQ(kinds(*m).contains(s("responsibilities")), c.section);
        // "Edit" appears once the user is a member with areas. It does not depend on the section
        // being shown, as the case with responsibilities off has it too.
        EXPECT_EQ(m->responsibilitiesButton(), s(c.button));
        // Hyphens become spaces and the areas are joined with commas: "code-review" and "ci" give
        // "code review, ci". The areas of a member with an empty name are not taken for the
        // user's.
        EXPECT_EQ(m->areasText(), s(c.areas));
    }
    // A chip's tip is what the member works on.
    setThreads({{.username = s("@Ann "), .workingOn = s("the parser")}, {.username = s("bo")}});
    // Members are keyed by the cleaned name, so "@Ann " is found under "ann".
    EXPECT_EQ(m->members()->value(s("ann"), s("tip")).toString(), s("the parser"));
    EXPECT_EQ(m->members()->value(s("bo"), s("tip")).toString(), s(""));
}

// A storage in the reply wins even when its total is 0: the meter is then hidden and does not fall
// back to the team's space. Only a reply without storage lets the team's space decide, and that
// too needs a total above 0.
TEST_F(PlaceModels, TheMeterFollowsStorageAloneWhenTheReplyHasIt) {
    const struct {
        const char* what;
        std::optional<Storage> storage;
        std::optional<Space> space;
        bool shown;
        SpaceMeter meter;
        double value;
        const char* tip;
    } cases[] = {
        {"storage decides", Storage{.name = s("Team"), .used = 512, .total = 2048}, Space{1, 4}, true,
         {512, 2048, s("Team")}, 0.25, "Your file space across all your teams"},
        {"storage total 0 hides the team's space", Storage{.used = 0, .total = 0}, Space{10, 100}, false, {}, 0,
         ""},
        {"no storage: the team's space", std::nullopt, Space{25, 100}, true, {25, 100, std::nullopt}, 0.25,
         "The team's file space in use"},
        {"no storage, empty team space", std::nullopt, Space{0, 0}, false, {}, 0, ""},
        {"nothing at all", std::nullopt, std::nullopt, false, {}, 0, ""},
        {"used above the total: a full bar", Storage{.used = 3000, .total = 1024}, std::nullopt, true,
         {3000, 1024, std::nullopt}, 1.0, "Your file space across all your teams"},
    };
    auto m = model();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Storage belongs to the reply and space to the team; setEnvironment() below sends both in
        // one go.
        reply.storage = c.storage;
        team.space = c.space;
        setEnvironment();
        EXPECT_EQ(m->meterShown(), c.shown);
        // The expected text comes from SpaceMeter itself, so this checks which numbers and name
        // reach the meter, not the wording.
        EXPECT_EQ(m->meterText(), c.shown ? c.meter.text() : QString());
        // The share of the total, at most 1: 512 of 2048 is 0.25, while 3000 of 1024 would be 2.93
        // and is held at 1.0.
        EXPECT_DOUBLE_EQ(m->meterValue(), c.value);
        EXPECT_EQ(m->meterTip(), s(c.tip));
    }
}

TEST_F(PlaceModels, TheFilesDetailNamesTheTeamAndTheLimit) {
    // Without a limit in the reply the model uses its default, 26,214,400 bytes.
    reply.fileLimit.reset();
    setEnvironment();
    auto m = model();
    EXPECT_EQ(m->filesDetail(), s("Shared with everyone on Core; up to ") + byteCount(26'214'400) + s(" each"));
    // A literal check beside the one above, which formats its expectation with byteCount:
    // 26,214,400 / 1,048,576 = 25.0.
    EXPECT_TRUE(m->filesDetail().contains(s("25.0"))) << m->filesDetail().toStdString();
    reply.fileLimit = 1024;
    // A label may hold "%1" and "&". Both must come out as typed, so the limit must not be filled
    // in at the label's "%1".
    team.label = s("Core %1 &");
    setEnvironment();
    EXPECT_EQ(m->filesDetail(), s("Shared with everyone on Core %1 &; up to ") + byteCount(1024) + s(" each"));
}

// ---- levels, guests and sharing

TEST_F(PlaceModels, TheLevelDecidesWhatThePlaceOffers) {
    // One note and one file, so their rows can be seen in the layout instead of the empty card.
    team.notes = {note("n1")};
    team.files = {file("f1")};
    const struct {
        const char* what;
        std::optional<QString> level;
        bool lead;
        const char* badge;
        bool manages;
        bool adds;
    } cases[] = {
        {"lead", s("lead"), false, "lead", true, true},
        {"admin", s("admin"), false, "admin", true, true},
        {"member", s("member"), false, "member", false, true},
        {"guest", s("guest"), false, "guest", false, false},
        {"unknown level text", s("chief"), false, "member", false, true},
        {"no level, leads", std::nullopt, true, "lead", true, true},
        {"no level", std::nullopt, false, "member", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A level text decides when there is one, and an unknown one such as "chief" counts as
        // member. Without a level, the lead flag makes the difference between lead and member.
        team.level = c.level;
        team.lead = c.lead;
        setEnvironment();
        // A new model for each case, as the file note or an open new-note editor would otherwise
        // carry over into the next.
        auto m = model();
        EXPECT_EQ(m->level(), s(c.badge));
        EXPECT_EQ(m->manages(), c.manages);
        EXPECT_EQ(m->adds(), c.adds);
        // True for a guest as well: this follows sharing being on, not the level. That a guest's
        // choose() asks nothing is checked in the chooser test.
        EXPECT_TRUE(m->chooseEnabled());
        // The notes and files are listed for everyone; the drop zone only
        // for those who add.
        const QStringList expected =
            c.adds ? QStringList{s("header"), s("notesTitle"), s("note"), s("filesTitle"), s("dropZone"), s("file"),
                                 s("people")}
                   : QStringList{s("header"), s("notesTitle"), s("note"), s("filesTitle"), s("file"), s("people")};
        EXPECT_EQ(kinds(*m), expected);
        // A guest's Add note opens nothing.
        m->addNote();
        EXPECT_EQ(kinds(*m).contains(s("newNote")), c.adds);
        // A guest's drag shows no overlay and the drop is refused.
        m->setFileNote(s("for the batch"));
        m->dragOver(true);
        EXPECT_EQ(m->dropping(), c.adds);
        // The cases before have left their batches here, and the size below counts this drop
        // alone.
        shared.clear();
        EXPECT_EQ(m->drop({QUrl::fromLocalFile(s("/tmp/a.txt"))}), c.adds);
        // The overlay is gone after the drop, whether it was taken or refused.
        EXPECT_FALSE(m->dropping());
        EXPECT_EQ(shared.size(), c.adds ? 1 : 0);
        // Only a drop that is taken uses up the note; a refused one leaves it in place.
        EXPECT_EQ(m->fileNote(), c.adds ? s("") : s("for the batch"));
    }
}

// The user may still add notes here: adds() follows the level, while choosing, dragging and
// dropping also need sharing to be on.
TEST_F(PlaceModels, WithSharingOffTheFilesSectionSaysSoAndNothingElse) {
    team.files = {file("f1")};
    team.notes = {note("n1")};
    reply.filesOn = false;
    setEnvironment();
    // The finished download would bring up the Clear button if sharing were on, so clearShown()
    // below is a real check.
    store.setTransfers({transfer("t1", "download", "receiving"), transfer("t2", "download", "done")});
    auto m = model();
    // Neither the file nor the two transfers are listed; the row filesOff stands in for them and
    // the drop zone.
    EXPECT_EQ(kinds(*m), (QStringList{s("header"), s("notesTitle"), s("note"), s("filesTitle"), s("filesOff"),
                                      s("people")}));
    EXPECT_TRUE(m->adds());
    EXPECT_FALSE(m->chooseEnabled());
    EXPECT_FALSE(m->clearShown());
    m->dragOver(true);
    EXPECT_FALSE(m->dropping());
    m->setFileNote(s("kept"));
    EXPECT_FALSE(m->drop({QUrl::fromLocalFile(s("/tmp/a.txt"))}));
    EXPECT_EQ(m->fileNote(), s("kept"));
    EXPECT_TRUE(shared.isEmpty());
    // No environment reply at all: the same.
    store.setEnvironment(std::nullopt);
    // With the reply gone the team can no longer be found, and the model must answer as it does
    // with sharing off.
    EXPECT_FALSE(m->found());
    EXPECT_FALSE(m->chooseEnabled());
    EXPECT_FALSE(m->drop({QUrl::fromLocalFile(s("/tmp/a.txt"))}));
}

// ---- transfers

TEST_F(PlaceModels, TheTransferListLeavesOutFinishedUploadsAndOtherTeams) {
    setEnvironment();
    auto m = model();
    const struct {
        const char* what;
        QList<Transfer> transfers;
        QStringList listed;
        bool clear;
    } cases[] = {
        {"running", {transfer("u1", "upload", "sending"), transfer("d1", "download", "receiving")},
         {s("t:u1"), s("t:d1")}, false},
        {"a finished upload leaves, a finished download stays",
         {transfer("u1", "upload", "done"), transfer("d1", "download", "done")}, {s("t:d1")}, true},
        {"a failed upload stays", {transfer("u1", "upload", "failed")}, {s("t:u1")}, true},
        {"only finished uploads: nothing listed, no Clear", {transfer("u1", "upload", "done")}, {}, false},
        {"another team's finished download", {transfer("x1", "download", "done", "other")}, {}, false},
        {"an unknown state", {transfer("u1", "upload", "thinking")}, {s("t:u1")}, false},
    };
    // The same model takes one list after another, so rows of the case before must go as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.setTransfers(c.transfers);
        QStringList listed;
        // Takes the transfer rows alone, so the title and drop zone do not matter to the
        // comparison.
        for (const QString& id : ids(*m->rows()))
            if (id.startsWith(u"t:"))
                listed.append(id);
        // Two things are left out: uploads that are done and transfers of another team. A state
        // the app does not know keeps its row.
        EXPECT_EQ(listed, c.listed);
        // Clear needs a listed transfer that has ended, done or failed. A finished upload is not
        // listed and so does not count, and "thinking" is not an end.
        EXPECT_EQ(m->clearShown(), c.clear);
    }
}

// Polls come often and the list may be long, so a change must reach the view as single rows; the
// spies count the signals to prove it.
TEST_F(PlaceModels, ATransferPollTouchesOnlyTheTransferRows) {
    // Ids "0" to "49", so an index in team.files is also the file's id.
    for (int i = 0; i < 50; ++i)
        team.files.append(file(QByteArray::number(i).constData()));
    team.notes = {note("n1"), note("n2")};
    setEnvironment();
    store.setTransfers({transfer("u1", "upload", "sending"), transfer("u2", "upload", "waiting")});
    auto m = model();
    // The spies start after the model has been filled, so its first rows are not counted.
    QSignalSpy changedRows(m->rows(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(m->rows(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(m->rows(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(m->rows(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(m.get(), &StoreViewModel::changed);

    QList<Transfer> next = store.transfers();
    // Only the progress of u1 differs; u2 is passed again unchanged and must cause no signal.
    next[0].done = 5;
    store.setTransfers(next);
    ASSERT_EQ(changedRows.size(), 1);
    // The first argument of dataChanged is the top left index, which gives the row that changed.
    const QModelIndex at = changedRows.first().first().value<QModelIndex>();
    EXPECT_EQ(m->rows()->rows()[at.row()].id, s("t:u1"));
    // No count can be negative, so a sum of 0 means that none of the three signals came.
    EXPECT_EQ(inserted.size() + removed.size() + reset.size(), 0);
    // The rest of the place does not even hear of it.
    EXPECT_EQ(changed.size(), 0);

    // A finished upload goes; the first row left becomes the card's first
    // and last.
    next[0].state = s("done");
    store.setTransfers(next);
    EXPECT_EQ(removed.size(), 1);
    // u2 was already the last row. With u1 gone it is the first as well, though nothing in its own
    // transfer changed.
    EXPECT_TRUE(m->rows()->value(s("t:u2"), s("first")).toBool());
    EXPECT_TRUE(m->rows()->value(s("t:u2"), s("last")).toBool());

    // A refresh that changes one file changes that file's row only.
    changedRows.clear();
    // The file at index 7 has the id "7", so its row is "f:7".
    team.files[7].bytes = 99;
    // Sends the whole reply again, all 50 files and both notes; rows that come out the same must
    // stay silent.
    setEnvironment();
    ASSERT_EQ(changedRows.size(), 1);
    EXPECT_EQ(m->rows()->rows()[changedRows.first().first().value<QModelIndex>().row()].id, s("f:7"));
    EXPECT_EQ(qvariant_cast<TeamFile>(m->rows()->value(s("f:7"), s("record"))).bytes, 99);
}

// ---- notes

TEST_F(PlaceModels, AddingAndEditingExcludeEachOther) {
    // At most one editor is open: addNote() ends an edit, and editNote() closes the new note.
    setEnvironment();
    auto m = model();
    // No notes: the empty card, and "Add note" replaces it with the editor.
    EXPECT_EQ(kinds(*m).mid(1, 2), (QStringList{s("notesTitle"), s("notesEmpty")}));
    EXPECT_EQ(m->notesEmptyText(),
              s("No notes yet. Add a goal, a rule or a decision your team's AIs should keep in mind."));
    m->addNote();
    EXPECT_TRUE(m->adding());
    // filesTitle directly after newNote shows that the empty card has left.
    EXPECT_EQ(kinds(*m).mid(1, 3), (QStringList{s("notesTitle"), s("newNote"), s("filesTitle")}));
    m->newNoteDone();
    EXPECT_EQ(kinds(*m).mid(1, 2), (QStringList{s("notesTitle"), s("notesEmpty")}));

    team.notes = {note("n1"), note("n2"), note("n3")};
    setEnvironment();
    m->addNote();
    // editNote() takes the note's own id, without the "n:" that its row carries.
    m->editNote(s("n2"));
    EXPECT_FALSE(m->adding());
    EXPECT_EQ(m->editing(), s("n2"));
    EXPECT_FALSE(kinds(*m).contains(s("newNote")));
    m->addNote();
    EXPECT_TRUE(m->adding());
    EXPECT_EQ(m->editing(), s(""));
    // Each editor's done closes only itself.
    m->editNote(s("n3"));
    // The new note's editor is not open at this point, so its late done must not touch the edit of
    // n3.
    m->newNoteDone();
    EXPECT_EQ(m->editing(), s("n3"));
    m->editDone();
    EXPECT_EQ(m->editing(), s(""));

    // A refresh keeps the editor; one that removes the edited note shows
    // none, and the note coming back opens none either.
    m->editNote(s("n2"));
    // Changes n1 while n2 is being edited, as a colleague's edit would arrive.
    team.notes[0].text = s("changed");
    setEnvironment();
    EXPECT_EQ(m->editing(), s("n2"));
    // Index 1 is n2, the note being edited.
    team.notes.removeAt(1);
    setEnvironment();
    EXPECT_EQ(m->editing(), s(""));
    // The same id again, which shows that the edit was dropped for good and not just hidden while
    // the note was away.
    team.notes.insert(1, note("n2"));
    setEnvironment();
    EXPECT_EQ(m->editing(), s(""));

    // The cards' first and last rows.
    EXPECT_TRUE(m->rows()->value(s("n:n1"), s("first")).toBool());
    EXPECT_FALSE(m->rows()->value(s("n:n1"), s("last")).toBool());
    EXPECT_FALSE(m->rows()->value(s("n:n3"), s("first")).toBool());
    // n3 ends the card of three notes: first and last go by place in the section, not in the whole
    // list.
    EXPECT_TRUE(m->rows()->value(s("n:n3"), s("last")).toBool());
    // The record role carries the whole note, so the row's delegate needs no second lookup.
    EXPECT_EQ(qvariant_cast<Note>(m->rows()->value(s("n:n2"), s("record"))).text, s("text of n2"));

    // A guest: the other empty text, and no new-note editor even if asked.
    team.level = s("guest");
    team.notes.clear();
    setEnvironment();
    EXPECT_EQ(m->notesEmptyText(), s("No notes yet."));
}

// ---- sharing: drops and the chooser

TEST_F(PlaceModels, ANoteGoesWithExactlyOneBatch) {
    setEnvironment();
    auto m = model();
    m->setFileNote(s("read me first"));
    // The text/uri-list form of a drag: one URL a line, lines ending in CRLF, a line starting with
    // # being a comment. %20 stands for a space and %23 for a # inside a name.
    const QString list = s("file:///tmp/My%20Notes.txt\r\nfile:///tmp/a%23b.txt\r\n# a comment\r\n"
                           "file:///tmp/%C3%A9t%C3%A9.txt\r\nhttps://example.org/page\r\nfile:///tmp/folder/\r\n");
    m->dragOver(true);
    EXPECT_TRUE(m->dropping());
    EXPECT_TRUE(m->dropList(list));
    EXPECT_FALSE(m->dropping());
    ASSERT_EQ(shared.size(), 1);
    QStringList paths;
    for (const QUrl& url : shared[0].urls)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    // Every URL goes on unchanged: the hub says which it refuses.
    EXPECT_EQ(paths, (QStringList{s("/tmp/My Notes.txt"), s("/tmp/a#b.txt"), s("/tmp/été.txt"),
                                  s("https://example.org/page"), s("/tmp/folder/")}));
    EXPECT_EQ(shared[0].team, s("core"));
    EXPECT_EQ(shared[0].note, s("read me first"));
    EXPECT_EQ(m->fileNote(), s(""));
    // The first batch has used up the note, so this one goes out with an empty one.
    EXPECT_TRUE(m->drop({QUrl::fromLocalFile(s("/tmp/b.txt"))}));
    ASSERT_EQ(shared.size(), 2);
    EXPECT_EQ(shared[1].note, s(""));

    // A drop of no file URL is taken, empties the note and shares nothing.
    m->setFileNote(s("lost with the links"));
    // True although nothing is shared: the drop was accepted, and the note goes with it. In the
    // list above a web link passed because files came with it.
    EXPECT_TRUE(m->dropList(s("https://example.org/a\r\nhttps://example.org/b\r\n")));
    EXPECT_EQ(m->fileNote(), s(""));
    EXPECT_EQ(shared.size(), 2);

    // A drag that carries no URI list is not taken.
    m->dragOver(false);
    // The argument tells whether the drag carries a URI list.
    EXPECT_FALSE(m->dropping());
    m->dragOver(true);
    m->dragLeft();
    EXPECT_FALSE(m->dropping());
}

TEST_F(PlaceModels, TheChooserSharesWhatIsChosenAndCancelKeepsTheNote) {
    setEnvironment();
    auto m = model();
    testing_support::AnsweringFileChooser chooser;
    m->setChooser(&chooser);
    m->setFileNote(s("with these"));
    // No paths have been set yet, so the chooser's answer is empty, which is what Cancel gives.
    m->choose();
    ASSERT_EQ(chooser.asked.size(), 1);
    EXPECT_EQ(chooser.asked[0].kind, FileChoice::Kind::files);
    EXPECT_EQ(chooser.asked[0].message, s("Share files with Core"));
    EXPECT_EQ(chooser.asked[0].accept, s("Share"));
    // Lets an answer that comes through the event loop arrive, so that an empty shared means
    // nothing was sent and not that it was too early to tell.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(m->fileNote(), s("with these"));

    chooser.paths = {s("/tmp/one.txt"), s("/tmp/two.txt")};
    m->choose();
    // The answer may come after choose() has returned, so the batch is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((shared.size()) == (1)); }, 2000));
    // The chooser answers with plain paths; the sharer gets them as file URLs in the same order.
    EXPECT_EQ(shared[0].urls,
              (QList<QUrl>{QUrl::fromLocalFile(s("/tmp/one.txt")), QUrl::fromLocalFile(s("/tmp/two.txt"))}));
    EXPECT_EQ(shared[0].note, s("with these"));
    EXPECT_EQ(m->fileNote(), s(""));

    // A guest is not asked.
    team.level = s("guest");
    setEnvironment();
    m->choose();
    // Still the two questions from before.
    EXPECT_EQ(chooser.asked.size(), 2);
}

// ---- the place's states and the team shown

TEST_F(PlaceModels, AnotherTeamStartsTheStatesOverARefreshKeepsThem) {
    team.notes = {note("n1")};
    // The copy keeps the note n1, so both teams have it. After the switch the edit can then end
    // only because of the switch, not because its note is missing.
    EnvironmentTeam other = team;
    other.id = s("other");
    other.label = s("Other");
    reply.david = {team, other};
    // Goes to the store directly, since setEnvironment() would cut the reply down to the one team.
    store.setEnvironment(reply);
    auto m = model();
    m->setFileNote(s("draft"));
    m->editNote(s("n1"));
    m->setEditingResponsibilities(true);
    m->dragOver(true);

    // Changes the reply's entry, not team: reply.david holds copies.
    reply.david[0].files = {file("f1")};
    store.setEnvironment(reply);
    // A new conversation list, even one without members, must leave the place's states alone too.
    setThreads({});
    EXPECT_EQ(m->fileNote(), s("draft"));
    EXPECT_EQ(m->editing(), s("n1"));
    EXPECT_TRUE(m->editingResponsibilities());
    EXPECT_TRUE(m->dropping());

    m->setTeam(s("other"));
    EXPECT_EQ(m->label(), s("Other"));
    EXPECT_EQ(m->fileNote(), s(""));
    EXPECT_EQ(m->editing(), s(""));
    EXPECT_FALSE(m->adding());
    EXPECT_FALSE(m->editingResponsibilities());
    EXPECT_FALSE(m->dropping());
    m->addNote();
    // The way back resets as well: a new note begun on one team does not reappear on another.
    m->setTeam(s("core"));
    EXPECT_FALSE(m->adding());
}
