// The parts pane on a Store without a hub: the list model's rows, folds,
// selection and arrow keys, the detail model per part, and the QML files
// offscreen, links reaching only the engine's opener.
#include "chat_display.h"
#include "hub_process.h"
#include "parts/part_detail_model.h"
#include "parts/parts_model.h"
#include "pieces/link_opener.h"
#include "pieces/ombrel_ui.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;

namespace {

// A null stage or user leaves that field unset, which gives the nameless and stageless parts the
// tests rely on. The summary is built from the id, so c1 reads "Summary of c1" and can be checked
// without a table.
Part part(const char* id, const char* stage = nullptr, const char* user = nullptr) {
    Part p{.id = s(id), .summary = s("Summary of ") + s(id)};
    if (stage)
        p.stage = s(stage);
    if (user)
        p.username = s(user);
    return p;
}

// The label differs from the id on purpose of checking: team "core" is labelled "Team core", so a
// test can tell which of the two a row shows.
PartsTeam team(const char* id, QList<Part> parts) {
    return PartsTeam{.id = s(id), .label = s("Team ") + s(id), .parts = std::move(parts)};
}

// The row ids of the list, short: "#core" a header, "core/p1" a part,
// "-core" the empty line.
QStringList shortRows(const PartsModel& model) {
    QStringList out;
    // The cast lets the helper take a const model; the loop only reads the rows.
    for (const IdListModel::Row& row : const_cast<PartsModel&>(model).rows()->rows()) {
        // Values are read by position: 0 is the kind, 1 the team id and 4 the part id. Reordering
        // the values of a row breaks this helper, while role() below looks them up by name.
        const QString kind = row.values[0].toString();
        const QString teamId = row.values[1].toString();
        if (kind == s("header"))
            out.append(u'#' + teamId);
        else if (kind == s("empty"))
            out.append(u'-' + teamId);
        else
            out.append(teamId + u'/' + row.values[4].toString());
    }
    return out;
}

// Reads one named value of the row with this id, so a check does not depend on where the row
// currently stands in the list.
QVariant role(PartsModel& model, const QString& rowId, const char* name) {
    return model.rows()->value(rowId, s(name));
}

class PartsPane : public ::testing::Test {
protected:
    // Sets up the state each test starts from. The signed-in user is "me", so c3 belongs to the
    // user and its owner reads "You", while c1 has no owner at all. Tests index the parts in this
    // reply order, c1, c2, c3, although the list shows them as c3, c2, c1.
    PartsPane() {
        // Reply order: core, web, docs; web holds two parts, docs none.
        store.setParts({team("core", {part("c1", "joined"), part("c2", nullptr, "ana"), part("c3", "ready", "me")}),
                        team("web", {part("w1", "building", "bo")}), team("docs", {})});
        Threads threads;
        threads.me = s("me");
        store.setThreads(threads);
        store.setPeople(People({s("ana"), s("bo")}, s("me")));
    }

    // Declared before the store, so it is constructed first and destroyed after it.
    testing_support::HubPlace place;
    Store store;
};

TEST_F(PartsPane, RowsFollowTheTeamOrderThePinsAndTheFolds) {
    PartsModel model(store);
    // Watches the row model during the changes below and logs a warning when its signals and its
    // contents disagree, instead of aborting the program.
    QAbstractItemModelTester tester(model.rows(), QAbstractItemModelTester::FailureReportingMode::Warning);
    // Within core the ready c3 comes first, then c2 without a stage, then the joined c1. Teams
    // absent from the order follow the ones it names, as core does in the second case. A pin beats
    // the order: core leads in the third case though the order names docs and web. A folded team
    // keeps its header but loses its part rows and its empty line, so "#docs" stands there without
    // "-docs".
    const struct {
        QStringList order;
        QSet<QString> pinned;
        QSet<QString> collapsed;
        QStringList rows;
    } cases[] = {
        {{}, {}, {}, {s("#core"), s("core/c3"), s("core/c2"), s("core/c1"), s("#web"), s("web/w1"), s("#docs"),
                      s("-docs")}},
        {{s("docs"), s("web")}, {}, {}, {s("#docs"), s("-docs"), s("#web"), s("web/w1"), s("#core"), s("core/c3"),
                                        s("core/c2"), s("core/c1")}},
        {{s("docs"), s("web")}, {s("core")}, {s("parts:docs")},
         {s("#core"), s("core/c3"), s("core/c2"), s("core/c1"), s("#docs"), s("#web"), s("web/w1")}},
        // The chat list's bare keys fold nothing here.
        {{}, {}, {s("core"), s("web"), s("parts:web")},
         {s("#core"), s("core/c3"), s("core/c2"), s("core/c1"), s("#web"), s("#docs"), s("-docs")}},
    };
    // One model lives through all cases, so each result must come from updates to existing rows
    // and not from a fresh build. The three settings are replaced in full per case and the rows
    // are compared after the last of them.
    for (const auto& c : cases) {
        store.setTeamOrder(c.order);
        store.setPinned(c.pinned);
        store.setCollapsed(c.collapsed);
        EXPECT_EQ(shortRows(model), c.rows) << c.order.join(u',').toStdString();
        QStringList teams;
        // The headers among the expected rows give the expected team ids, so teamIds() has to
        // include folded and empty teams, in display order.
        for (const QString& row : c.rows)
            if (row.startsWith(u'#'))
                teams.append(row.mid(1));
        EXPECT_EQ(model.teamIds(), teams);
    }
    // The last case left no pins, so core starts unpinned here. It also left docs unfolded, which
    // the check of the empty line's label needs, since a folded team has no such row.
    EXPECT_EQ(role(model, PartsModel::headerId(s("core")), "pinned"), false);
    store.setPinned({s("core")});
    EXPECT_EQ(role(model, PartsModel::headerId(s("core")), "pinned"), true);
    EXPECT_EQ(role(model, PartsModel::headerId(s("core")), "label"), s("Team core"));
    EXPECT_EQ(role(model, PartsModel::emptyId(s("docs")), "label"), s("No parts yet"));
}

TEST_F(PartsPane, APartRowShowsItsSummaryOwnerLinksAndBadge) {
    // This is a copy; the edits reach the store and the model when setParts hands it back.
    QList<PartsTeam> teams = store.parts();
    teams[0].parts[2].joinsWith = QStringList{s("c2")};
    teams[0].parts[2].yours = true;
    // "x" names no part in the store and still counts, which is why c2 shows 3 links. Together
    // with waitsFor this makes c2, a part without a stage of its own, read "Waiting".
    teams[0].parts[1].joinsWith = QStringList{s("c1"), s("c3"), s("x")};
    teams[0].parts[1].waitsFor = QStringList{s("c3")};
    teams[0].parts[0].joinsWith = QStringList{};
    store.setParts(teams);
    PartsModel model(store);
    // The help text changes with the count: 1 gives "1 other part", 3 gives "3 other parts" and 0
    // gives no text. The strong rendering goes to c3, the user's part, and the checkmark to c1,
    // the joined one.
    const struct {
        const char* id;
        bool strong;
        const char* owner;
        int links;
        const char* help;
        const char* stage;
        const char* symbol;
    } cases[] = {
        {"c3", true, "You", 1, "Goes in with 1 other part", "Ready", ""},
        {"c2", false, "ana", 3, "Goes in with 3 other parts", "Waiting", ""},
        {"c1", false, "", 0, "", "Joined", "checkmark"},
    };
    for (const auto& c : cases) {
        const QString id = PartsModel::partId(s("core"), s(c.id));
        EXPECT_EQ(role(model, id, "summary"), s("Summary of ") + s(c.id));
        EXPECT_EQ(role(model, id, "strong"), c.strong) << c.id;
        EXPECT_EQ(role(model, id, "owner"), s(c.owner)) << c.id;
        EXPECT_EQ(role(model, id, "links"), c.links) << c.id;
        EXPECT_EQ(role(model, id, "linkHelp"), s(c.help)) << c.id;
        EXPECT_EQ(role(model, id, "stage"), s(c.stage)) << c.id;
        EXPECT_EQ(role(model, id, "stageSymbol"), s(c.symbol)) << c.id;
    }
}

TEST_F(PartsPane, ARefreshChangesRowsInPlaceAndKeepsTheSelection) {
    PartsModel model(store);
    // The list brings the selected row into view only when the selection
    // moves, never for a refresh around it.
    QSignalSpy moved(&model, &PartsModel::selectionMoved);
    store.setSelectedPart(s("w1"));
    EXPECT_EQ(moved.count(), 1);
    EXPECT_TRUE(model.hasPicked());
    EXPECT_EQ(model.pickedRow(), model.rows()->indexOf(PartsModel::partId(s("web"), s("w1"))));
    // These spies start after the selection was made, so the row changes that picking w1 caused
    // are not in their counts. The count of exactly one change below depends on that.
    QSignalSpy resets(model.rows(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(model.rows(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changedRows(model.rows(), &QAbstractItemModel::dataChanged);

    // The owner of w1 changes: one row's values, nothing removed.
    QList<PartsTeam> teams = store.parts();
    teams[1].parts[0].username = s("ana");
    store.setParts(teams);
    EXPECT_EQ(role(model, PartsModel::partId(s("web"), s("w1")), "owner"), s("ana"));
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(changedRows.count(), 1);

    // The part leaves the reply: no row is highlighted, the selection stays
    // and comes back with the part.
    teams[1].parts.clear();
    store.setParts(teams);
    EXPECT_EQ(store.selectedPart(), s("w1"));
    EXPECT_FALSE(model.hasPicked());
    EXPECT_EQ(model.pickedRow(), -1);
    EXPECT_EQ(model.emptyTitle(), s("Pick a part"));
    EXPECT_EQ(model.emptyText(), s(""));
    // Core's header and its three parts fill rows 0 to 3, so web's header is row 4 and its empty
    // line, now in place of w1, is row 5.
    EXPECT_EQ(shortRows(model).mid(4, 2), (QStringList{s("#web"), s("-web")}));
    teams[1].parts.append(part("w1", "building", "bo"));
    store.setParts(teams);
    EXPECT_TRUE(model.hasPicked());
    EXPECT_EQ(role(model, PartsModel::partId(s("web"), s("w1")), "picked"), true);
    // Neither the owner change nor the part leaving and returning may reset the model.
    EXPECT_EQ(resets.count(), 0);
    store.setCollapsed({s("parts:core")});
    EXPECT_EQ(moved.count(), 1) << "the rows changed around the same selection";
    // With core folded, w1 is the first visible part, so a step up has nowhere to go and the
    // selection holds.
    model.step(-1);
    EXPECT_EQ(store.selectedPart(), s("w1")) << "the first visible part";
    // c2 sits in the folded core team, yet picking it by id moves the selection: the second move
    // after the one to w1.
    model.pick(s("c2"));
    EXPECT_EQ(moved.count(), 2);
}

TEST_F(PartsPane, ThePartIdUnderTwoTeamsHighlightsBothAndTheDetailShowsTheFirst) {
    QList<PartsTeam> teams = store.parts();
    // The same part id now exists in core, owned by ana, and in web, owned by bo. Row ids include
    // the team, so both rows can stand side by side, while the highlight compares the part id
    // alone.
    teams[1].parts.append(part("c2", "ready", "bo"));
    store.setParts(teams);
    store.setSelectedPart(s("c2"));
    PartsModel model(store);
    EXPECT_EQ(role(model, PartsModel::partId(s("core"), s("c2")), "picked"), true);
    EXPECT_EQ(role(model, PartsModel::partId(s("web"), s("c2")), "picked"), true);
    EXPECT_EQ(role(model, PartsModel::partId(s("web"), s("w1")), "picked"), false);
    // The detail is given a part id without a team, so it has to choose: it takes core, the first
    // team in the store that holds c2, and so ana as owner.
    PartDetailModel detail(store);
    detail.setPart(s("c2"));
    EXPECT_EQ(detail.team(), s("core"));
    EXPECT_EQ(detail.owner(), s("ana"));
}

TEST_F(PartsPane, TheDetailsEmptyState) {
    PartsModel model(store);
    EXPECT_FALSE(model.hasPicked());
    EXPECT_EQ(model.emptyTitle(), s("Pick a part"));
    EXPECT_EQ(model.emptyText(), s(""));
    const QString explain = s("A part is work an AI claimed on a branch. The AIs work out which parts go in together "
                              "and join them; you review the pull request.");
    // Teams without parts count as no parts: the title changes from "Pick a part" to "No parts
    // yet", though each team still has its header and empty line in the list. With no teams at all
    // the text is the same and the list has no rows.
    store.setParts({team("core", {}), team("web", {})});
    EXPECT_EQ(model.emptyTitle(), s("No parts yet"));
    EXPECT_EQ(model.emptyText(), explain);
    EXPECT_EQ(shortRows(model), (QStringList{s("#core"), s("-core"), s("#web"), s("-web")}));
    store.setParts({});
    EXPECT_EQ(model.emptyTitle(), s("No parts yet"));
    EXPECT_EQ(model.emptyText(), explain);
    EXPECT_EQ(model.rows()->count(), 0);
}

// The arrow keys walk the visible parts in the list's order: folded teams
// are skipped, both ends hold, and a selection that is not visible starts
// from the first (down) or the last (up).
TEST_F(PartsPane, TheArrowKeysStepOverFoldedTeams) {
    PartsModel model(store);
    store.setTeamOrder({s("web"), s("docs"), s("core")});
    // With this order the visible parts are w1, c3, c2, c1, docs adding none. Folding web leaves
    // c3, c2, c1; the selected w1 is then not visible, so a step down lands on c3 and a step up on
    // c1. An empty "from" means nothing is selected.
    const struct {
        QSet<QString> collapsed;
        std::optional<QString> from;
        int by;
        std::optional<QString> to;
    } cases[] = {
        {{}, std::nullopt, 1, s("w1")},
        {{}, std::nullopt, -1, s("c1")},
        {{}, s("w1"), 1, s("c3")},  // docs has no parts
        {{}, s("c3"), 1, s("c2")},
        {{}, s("c1"), 1, s("c1")},
        {{}, s("w1"), -1, s("w1")},
        {{s("parts:web")}, std::nullopt, 1, s("c3")},
        {{s("parts:web")}, s("c3"), -1, s("c3")},
        {{s("parts:web")}, s("w1"), 1, s("c3")},  // selected in a folded team
        {{s("parts:web")}, s("w1"), -1, s("c1")},
        {{s("parts:core")}, s("w1"), 1, s("w1")},
        {{s("web")}, s("w1"), 1, s("c3")},  // the chat list's fold of web changes nothing
        {{}, s("gone"), 1, s("w1")},
        {{s("parts:web"), s("parts:core")}, s("c2"), 1, s("c2")},  // nothing visible: no change
        {{s("parts:web"), s("parts:core")}, std::nullopt, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        // The fold and the selection are both set anew, so a case does not depend on where the one
        // before it ended.
        store.setCollapsed(c.collapsed);
        store.setSelectedPart(c.from);
        model.step(c.by);
        EXPECT_EQ(store.selectedPart(), c.to) << c.from.value_or(s("<none>")).toStdString() << " " << c.by;
    }
}

TEST_F(PartsPane, CollapseAllFoldsEveryTeamOfThePaneAndLeavesTheChatListsKeysAlone) {
    PartsModel model(store);
    // The starting keys cover what must survive: bare chat list keys, and a pane key for "gone", a
    // team the pane does not show. Collapsing adds the keys of core, web and docs; expanding takes
    // away just those three.
    store.setCollapsed({s("core"), s("zeta"), s("parts:gone")});
    model.collapseAll();
    EXPECT_EQ(store.collapsed(), (QSet<QString>{s("core"), s("zeta"), s("parts:gone"), s("parts:core"),
                                                s("parts:web"), s("parts:docs")}));
    EXPECT_EQ(shortRows(model), (QStringList{s("#core"), s("#web"), s("#docs")}));
    model.expandAll();
    EXPECT_EQ(store.collapsed(), (QSet<QString>{s("core"), s("zeta"), s("parts:gone")}));
    // foldKeys() gives the keys of the teams shown, whether folded or not: nothing is folded at
    // this point and all three are listed.
    EXPECT_EQ(model.foldKeys(), (QStringList{s("parts:core"), s("parts:web"), s("parts:docs")}));
}

TEST_F(PartsPane, TheHeaderMenuOpensTheTeamsEnvironment) {
    PartsModel model(store);
    // The title is made from the label passed in; "Core" is not the label of any team in the
    // fixture.
    EXPECT_EQ(model.openTitle(s("Core")), s("Open Core's environment"));
    EXPECT_EQ(model.collapseAllTitle(), s("Collapse all teams"));
    EXPECT_EQ(model.expandAllTitle(), s("Expand all teams"));
    // Starting on the parts pane makes the switch to the environment pane visible in the check
    // below.
    store.setPane(Pane::parts);
    model.openEnvironment(s("web"));
    EXPECT_EQ(store.place(), s("web"));
    EXPECT_EQ(store.pane(), Pane::environment);
    model.pick(s("c2"));
    EXPECT_EQ(store.selectedPart(), s("c2"));
}

// The head of the detail per owner: the ask button only for another
// person's named part; the start read against the given clock.
TEST_F(PartsPane, TheDetailHeadPerOwner) {
    // A fixed time in seconds keeps the "started" texts stable: now - 600 is 10 minutes ago. Being
    // constexpr, it can be read in the clock lambda without a capture.
    constexpr double now = 1700000000;
    QList<PartsTeam> teams = store.parts();
    teams[0].parts[1].branch = s("ana/lexer");
    teams[0].parts[1].since = now - 600;
    // w1 keeps bo as its username, so "You" here comes from the mark alone; c3 reaches the same
    // result through its username "me".
    teams[1].parts[0].yours = true;
    teams[1].parts[0].since = now + 100;
    store.setParts(teams);
    PartDetailModel detail(store, [] { return now; });
    const struct {
        const char* id;
        const char* owner;
        bool canAsk;
        const char* ask;
        const char* tip;
        const char* branch;
        const char* started;
    } cases[] = {
        {"c2", "ana", true, "Ask ana's AI", "Write to ana's AI about this part", "ana/lexer", "started 10 min ago"},
        {"c3", "You", false, "", "", "", ""},
        {"w1", "You", false, "", "", "", "started just now"},  // marked yours; the future reads "just now"
        {"c1", "", false, "", "", "", ""},  // nameless
        {"nope", "", false, "", "", "", ""},
    };
    // One detail model goes through all parts, so values of the part before must not linger: c2
    // has a branch and a start, and c3 right after it must show neither. An unknown id gives
    // found() false and empty texts.
    for (const auto& c : cases) {
        detail.setPart(s(c.id));
        EXPECT_EQ(detail.found(), s(c.id) != s("nope")) << c.id;
        EXPECT_EQ(detail.owner(), s(c.owner)) << c.id;
        EXPECT_EQ(detail.canAsk(), c.canAsk) << c.id;
        EXPECT_EQ(detail.askTitle(), s(c.ask)) << c.id;
        EXPECT_EQ(detail.askTip(), s(c.tip)) << c.id;
        EXPECT_EQ(detail.branch(), s(c.branch)) << c.id;
        EXPECT_EQ(detail.started(), s(c.started)) << c.id;
    }
    EXPECT_EQ(ago(now - 600, now), s("10 min ago"));
}

TEST_F(PartsPane, TheDetailListsRelatedPartsAndFilesAndOpensOne) {
    QList<PartsTeam> teams = store.parts();
    // The reference points into the local copy, so all edits through it come before setParts.
    Part& c2 = teams[0].parts[1];
    c2.goesWith = QList<GoesWith>{{.id = s("c3"), .needs = true, .files = QStringList{s("a.cpp")}},
                                  {.id = s("gone"), .files = QStringList{s("a.cpp")}}};
    c2.joinsWith = QStringList{s("c1")};
    c2.paths = QStringList{s("a.cpp"), s("b.cpp")};
    // c2 joins with c1 but has no goesWith entry for it; the user's own part c3 does. That is the
    // link behind the reason "Through your part" expected for c1.
    teams[0].parts[2].goesWith = QList<GoesWith>{{.id = s("c1")}};
    store.setParts(teams);
    PartDetailModel detail(store);
    detail.setPart(s("c2"));
    const QVariantList related = detail.related();
    // The two goesWith entries come first in their order, then c1 from joinsWith. c3 is in both
    // the needs and the shared file case, so its reason joins two clauses. "gone" matches no part
    // and is still listed, with found false.
    ASSERT_EQ(related.size(), 3);
    const QVariantMap first = related[0].toMap();
    EXPECT_EQ(first[s("id")], s("c3"));
    EXPECT_EQ(first[s("found")], true);
    EXPECT_EQ(first[s("owner")], s("You"));
    EXPECT_EQ(first[s("why")], s("This part builds on it, and both change a.cpp"));
    EXPECT_EQ(first[s("stage")], s("Ready"));
    EXPECT_EQ(related[1].toMap()[s("found")], false);
    EXPECT_EQ(related[2].toMap()[s("why")], s("Through your part"));
    EXPECT_EQ(related[2].toMap()[s("stage")], s("Joined"));
    EXPECT_EQ(related[2].toMap()[s("stageSymbol")], s("checkmark"));
    const QVariantList files = detail.files();
    ASSERT_EQ(files.size(), 2);
    // a.cpp is shared with c3, the user's part, and with "gone", hence "your part and another
    // part". b.cpp is in neither entry, so its note is empty.
    EXPECT_EQ(files[0].toMap()[s("also")], s("also changed in your part and another part"));
    EXPECT_EQ(files[1].toMap()[s("also")], s(""));

    // open() moves the store's selection; the test then points the detail at the new part itself.
    detail.open(s("c3"));
    EXPECT_EQ(store.selectedPart(), s("c3"));
    detail.setPart(s("c3"));
    // Relations run one way: c3 lists c1, which it names, but not c2, which names c3. Its file
    // list is empty because c3 has no paths of its own.
    EXPECT_EQ(detail.related().size(), 1);
    EXPECT_TRUE(detail.files().isEmpty());
}

TEST_F(PartsPane, AskOpensTheComposerPresetForTheOwner) {
    // This replaces the fixture's threads as a whole, so the user's name has to be set again.
    Threads threads;
    threads.me = s("me");
    threads.david = {Team{.id = s("core"), .label = s("Core"), .members = {Member{.username = s("@Ana")}}}};
    store.setThreads(threads);
    PartDetailModel detail(store);
    detail.setPart(s("c2"));
    detail.ask();
    EXPECT_TRUE(store.composing());
    EXPECT_EQ(store.composeTeam(), s("core"));
    // The part's owner is "ana" and the member is "@Ana": they match in spite of the sign and the
    // capital, and the composer receives the member's spelling.
    EXPECT_EQ(store.composeTo(), QStringList{s("@Ana")});
    EXPECT_EQ(store.composeSubject(), s("Summary of c2"));
}

// The pane's QML offscreen on a real engine with a recording opener.
class PartsPaneQml : public PartsPane {
protected:
    PartsPaneQml() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
    }
    // Makes any warning trapped during a test of this class fail it. A window held in the test
    // body is already gone by now, so warnings from closing it count too, and the trap itself is
    // still alive because members are destroyed after this body.
    ~PartsPaneQml() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // Wraps the given QML in a window and returns it to the caller, who owns it. If the QML does
    // not load, the failure is recorded with the engine's error text and null is returned, so
    // callers assert on the result first.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n" + qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/PartsPane.qml")));
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->resize(820, 560);
            window->show();
            // Simulated keys and clicks need a window that is on screen, so the tests get it only
            // after this wait.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // Gives null when nothing matches the name or the match is not a T. The tests search again
    // after a change rather than keep a pointer, since rows and details can be replaced.
    template <class T = QQuickItem>
    T* find(QObject* root, const QString& name) {
        return qobject_cast<T*>(testing_support::searchByName(root, name));
    }

    // The engine is declared last and so destroyed first, while the trap and the opener it was
    // given still exist.
    testing_support::WarningTrap trap;
    testing_support::RecordingLinkOpener opener;
    QQmlEngine engine;
};

TEST_F(PartsPaneQml, TheListStepsWithTheArrowKeysAndShowsTheDetail) {
    auto window = show("PartsView { anchors.fill: parent }");
    ASSERT_TRUE(window);
    auto* list = find(window.get(), s("partsList"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(find(window.get(), s("partsEmpty"))->isVisible());
    EXPECT_EQ(find(window.get(), s("partsEmptyTitle"))->property("text").toString(), s("Pick a part"));
    // Keys sent to the window go to the item with the focus, so the list needs it before the first
    // press.
    list->forceActiveFocus();
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.selectedPart(), s("c3"));
    // The detail follows the first change at once, not one change late.
    EXPECT_FALSE(find(window.get(), s("partsEmpty"))->isVisible());
    ASSERT_TRUE(find(window.get(), s("partTitle")));
    EXPECT_EQ(find(window.get(), s("partTitle"))->property("text").toString(), s("Summary of c3"));
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.selectedPart(), s("c2"));
    QTest::keyClick(window.get(), Qt::Key_Up);
    EXPECT_EQ(store.selectedPart(), s("c3"));
    auto* detail = find(window.get(), s("partDetail"));
    // Searches afresh on each round, for up to two seconds, and leaves the item found in detail
    // for the checks that follow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (detail = find(window.get(), s("partDetail"))) != nullptr; }, 2000));
    EXPECT_EQ(detail->property("part"), s("c3"));
    EXPECT_EQ(find(window.get(), s("partTitle"))->property("text"), s("Summary of c3"));
    EXPECT_FALSE(find(window.get(), s("partsEmpty"))->isVisible());
    EXPECT_EQ(find(window.get(), s("planTitle"))->property("text"), s("Ready"));
    // A refresh reaches the card at once.
    QList<PartsTeam> teams = store.parts();
    // Index 2 is c3, the selected part, so the card on show is the one that has to change.
    teams[0].parts[2].stage = s("joined");
    store.setParts(teams);
    EXPECT_EQ(find(window.get(), s("planTitle"))->property("text").toString(), s("Joined"));
    teams[0].parts[2].stage = s("ready");
    store.setParts(teams);
    EXPECT_EQ(find(window.get(), s("planTitle"))->property("text").toString(), s("Ready"));

    // A click on a row picks its part, and the detail is a new one.
    auto* row = find(window.get(), PartsModel::partId(s("web"), s("w1")));
    ASSERT_TRUE(row);
    // Row items carry the row id as their object name. The click takes window coordinates, so a
    // point inside the row is mapped to the scene first.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, row->mapToScene(QPointF(60, 10)).toPoint());
    EXPECT_EQ(store.selectedPart(), s("w1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(window.get(), s("partDetail"))->property("part") == s("w1"); }));
    EXPECT_EQ(find(window.get(), s("planTitle"))->property("text"), s("Building"));

    // Folding a team by its header hides its rows, and the keys skip them.
    auto* webHeader = find(window.get(), PartsModel::headerId(s("web")));
    ASSERT_TRUE(webHeader);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, webHeader->mapToScene(QPointF(60, 10)).toPoint());
    EXPECT_TRUE(store.collapsed().contains(s("parts:web")));
    // The fold is in the store at once, but the row's item may go a little later, so its
    // disappearance is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(window.get(), PartsModel::partId(s("web"), s("w1"))); }));
    list->forceActiveFocus();
    // w1 is still selected but now lies in a folded team, so a step down starts from the first
    // visible part, c3.
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(store.selectedPart(), s("c3"));
}

// The links of the card: an https address is a button that reaches the
// opener; file: and javascript: addresses show the plain place text and no
// pull-request button.
TEST_F(PartsPaneQml, OnlyAddressesTheLinkRuleAcceptsBecomeButtons) {
    QList<PartsTeam> teams = store.parts();
    teams[0].parts[2].ready = Ready{.via = s("github"), .url = s("https://example.test/pr/7")};
    teams[0].parts[0].joined = Joined{.by = s("bo"), .link = s("https://example.test/pr/8")};
    store.setParts(teams);
    store.setSelectedPart(s("c3"));
    auto window = show("PartsView { anchors.fill: parent }");
    ASSERT_TRUE(window);
    QQuickItem* placeLink = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (placeLink = find(window.get(), s("placeLink"))) != nullptr; }, 2000));
    EXPECT_TRUE(placeLink->isVisible());
    EXPECT_FALSE(find(window.get(), s("placeText"))->isVisible());
    EXPECT_EQ(find(window.get(), s("readyLead"))->property("text"), s("Your AI finished it and put it"));
    // Emits the button's signal directly, which checks what the button is wired to without
    // depending on where it is drawn.
    QMetaObject::invokeMethod(placeLink, "clicked");
    // The size is asserted before the entry is read, so an opener that was not called ends the
    // test here rather than in an index out of range.
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_EQ(opener.opened[0], QUrl(s("https://example.test/pr/7")));

    store.setSelectedPart(s("c1"));
    QQuickItem* pull = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (pull = find(window.get(), s("pullRequestLink"))) != nullptr && pull->isVisible(); }, 2000));
    QMetaObject::invokeMethod(pull, "clicked");
    ASSERT_EQ(opener.opened.size(), 2);
    EXPECT_EQ(opener.opened[1], QUrl(s("https://example.test/pr/8")));

    // Each pass visits c3 for its place link and then c1 for its pull-request link. Ending on c1
    // means the next pass has to switch the detail again.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)"}) {
        teams[0].parts[2].ready->url = s(bad);
        teams[0].parts[0].joined->link = s(bad);
        store.setParts(teams);
        store.setSelectedPart(s("c3"));
        // Waiting for the detail's part keeps the checks below from reading the card of the part
        // shown before.
        ASSERT_TRUE(QTest::qWaitFor([&] { return find(window.get(), s("partDetail"))->property("part") == s("c3"); }));
        EXPECT_FALSE(find(window.get(), s("placeLink"))->isVisible()) << bad;
        EXPECT_TRUE(find(window.get(), s("placeText"))->isVisible()) << bad;
        EXPECT_EQ(find(window.get(), s("placeText"))->property("text"), s("on GitHub.")) << bad;
        store.setSelectedPart(s("c1"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return find(window.get(), s("partDetail"))->property("part") == s("c1"); }));
        EXPECT_FALSE(find(window.get(), s("pullRequestLink"))->isVisible()) << bad;
    }
    // Still the two https addresses from above: the file: and javascript: ones did not reach the
    // opener.
    EXPECT_EQ(opener.opened.size(), 2);
}

}  // namespace
