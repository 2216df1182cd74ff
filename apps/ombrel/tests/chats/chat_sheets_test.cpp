// The new-conversation sheet and the two answer sheets on a Store without a
// hub: the models' rules as tables (the teammates offered, presets against
// a team switch, the hand-off modes, the answer sheets' states and texts),
// a failing request kept inline with the text, and each QML file in a small
// host of its own, showing what its model says and taking Return and
// Shift+Return as the sheet's keys.
#include "chats/answer_sheet_models.h"
#include "chats/chat_values.h"
#include "chats/compose_model.h"
#include "chats/thread_model.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

// The areas are assigned only when some are given, so a member made from a name alone keeps the
// value Member starts with instead of receiving an empty list.
Member member(const char* username, QStringList areas = {}) {
    Member m{.username = s(username)};
    if (!areas.isEmpty())
        m.areas = areas;
    return m;
}

// Core (the user with ann, bob and cy), Solo (the user alone) and a team
// whose label holds a placeholder.
Threads threads(bool requestWorkflows = false) {
    Threads t;
    // The user is spelled with an at sign and a capital while the teams list "local". The expected
    // rows leave that member out, so the models have to match the two spellings as one person.
    t.me = s("@Local");
    t.requestWorkflows = requestWorkflows;
    Team core{.id = s("core"), .label = s("Core")};
    // Bob's capital is deliberate test data: a preset of " @bob" has to come back as "Bob" in the
    // chosen list, and the request body has to carry "bob".
    core.members = {member("local"), member("ann", {s("release-notes")}), member("Bob"), member("cy")};
    Team solo{.id = s("solo"), .label = s("Solo")};
    solo.members = {member("local")};
    // Both the label and one username hold "%1". A text built with QString::arg in the wrong order
    // would replace it, so these strings must come through unchanged.
    Team odd{.id = s("odd"), .label = s("%1 team")};
    odd.members = {member("local"), member("%1")};
    t.david = {core, solo, odd};
    return t;
}

// The id is fixed at t-1, which the tests look for as the parent of a hand-off. Tests that need a
// second conversation copy a view and change its id.
ThreadHead parentIn(const char* team, QStringList participants) {
    return ThreadHead{.id = s("t-1"), .team = s(team), .participants = std::move(participants)};
}

// The rows keep their order, so comparing the result checks the order in which teammates are
// offered as well as who is offered.
QStringList usernames(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& row : rows)
        out.append(row.toMap()[s("username")].toString());
    return out;
}

// Typed key by key, as a hand types.
void typeText(QWindow* window, const char* text) {
    // The keys go to whatever has the focus in the window, so a caller must focus the field first.
    // One char is one key, which limits the text to plain ASCII.
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// QJsonObject keeps its keys sorted, so the expected strings list them alphabetically (ask,
// linked_from, team, text, to) whatever order the model inserted them in.
std::string compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The place is declared before the store, so it is set up first and torn down last. The view tests
// below derive from this fixture and rely on the same three teams.
class ChatSheets : public ::testing::Test {
protected:
    ChatSheets() { store.setThreads(threads()); }

    testing_support::HubPlace place;
    Store store;
};

TEST_F(ChatSheets, PresetsSurviveTheFirstTeamAndASwitchEmptiesTheChoice) {
    ComposeModel model(store);
    // A team, one teammate and a subject: compose spells the member as the
    // team's list does.
    store.compose(s("core"), s(" @bob"), s("Release"));
    // A showing takes two steps: compose leaves the presets in the store, then appear fills the
    // model from them. The checks below hold only after the second step.
    model.appear();
    EXPECT_EQ(model.team(), s("core"));
    EXPECT_EQ(model.toList(), QStringList{s("Bob")});
    EXPECT_EQ(model.subject(), s("Release"));
    EXPECT_TRUE(model.teamPicker());
    EXPECT_EQ(model.teamLabels(), (QStringList{s("Core"), s("Solo"), s("%1 team")}));
    EXPECT_EQ(model.teamIndex(), 0);
    // The user's own row is left out, and the others keep the order of the team's list.
    EXPECT_EQ(usernames(model.memberRows()), (QStringList{s("ann"), s("Bob"), s("cy")}));

    // Sets a value in each field that a team switch has to clear, and a text that has to survive
    // it together with the subject.
    model.setSearch(s("ann"));
    model.setReplyOwner(s("Bob"));
    model.setText(s("kept"));
    // The same team again changes nothing.
    model.pickTeam(0);
    EXPECT_EQ(model.toList(), QStringList{s("Bob")});
    // Another team empties the recipients, the search and the owner.
    model.pickTeam(2);
    EXPECT_EQ(model.team(), s("odd"));
    EXPECT_TRUE(model.toList().isEmpty());
    EXPECT_TRUE(model.search().isEmpty());
    EXPECT_TRUE(model.replyOwner().isEmpty());
    EXPECT_EQ(model.subject(), s("Release"));
    EXPECT_EQ(model.text(), s("kept"));
    // Index 7 lies past the three teams. It has to be ignored, leaving the choice on the third
    // team, not cleared or clamped to another one.
    model.pickTeam(7);
    EXPECT_EQ(model.team(), s("odd"));

    // A new showing without presets: the first team, nothing chosen.
    store.compose(std::nullopt, std::nullopt, QString());
    // The model still stands on the third team with a text typed. With no presets, appear has to
    // go back to the first team and drop the text, the subject and the recipients.
    model.appear();
    EXPECT_EQ(model.team(), s("core"));
    EXPECT_TRUE(model.toList().isEmpty());
    EXPECT_TRUE(model.subject().isEmpty());
    EXPECT_TRUE(model.text().isEmpty());
}

TEST_F(ChatSheets, TheEmptyLineSaysWhyNoTeammateShows) {
    ComposeModel model(store);
    // Two reasons for an empty list are told apart. Solo holds nobody but the user and "gone" is
    // no known team, so nobody is available; Core has teammates, but "zzz" matches none. The last
    // two rows find someone: ann by her area whatever the case, and the member whose name is
    // literally "%1".
    const struct {
        const char* team;
        const char* search;
        const char* empty;
        QStringList shown;
    } cases[] = {
        {"solo", "", "No teammates available", {}},
        {"gone", "", "No teammates available", {}},
        {"core", "zzz", "No matching teammates", {}},
        {"core", "RELEASE-notes", "", {s("ann")}},
        {"odd", "%1", "", {s("%1")}},
    };
    for (const auto& c : cases) {
        // One model serves all the rows, so each row starts a new showing with its own team before
        // its search is typed.
        store.compose(s(c.team), std::nullopt, QString());
        model.appear();
        model.setSearch(s(c.search));
        EXPECT_EQ(model.emptyText(), s(c.empty)) << c.team << " " << c.search;
        EXPECT_EQ(usernames(model.memberRows()), c.shown) << c.team << " " << c.search;
    }
}

TEST_F(ChatSheets, EachModeHasItsTextsAndTicking) {
    ComposeModel model(store);
    const struct {
        const char* handoff;
        bool picker;
        const char* headline;
        const char* callout;
        bool subject;
        const char* prompt;
        const char* send;
    } cases[] = {
        {"", true, "", "", true, "What to tell or ask their AI", "Send"},
        {"linked", false, "Ask another teammate",
         "Share the question and the context they need. They can send their answer back here.", true,
         "Question and relevant context", "Send"},
        {"add", false, "Add to conversation",
         "They\u2019ll be able to read the full conversation, including earlier messages.", false,
         "Message to the conversation", "Add to conversation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handoff);
        // The mode and the parent are set before appear, because the team, the presets and the
        // offered teammates of the showing depend on them.
        model.setHandoffText(s(c.handoff));
        // An invalid QVariant stands for no parent. In the hand-off rows ann takes part as "
        // @ANN", so leaving her out needs the space, the at sign and the case to be ignored.
        model.setParentThread(s(c.handoff).isEmpty() ? QVariant()
                                                      : QVariant::fromValue(parentIn("core", {s(" @ANN"), s("local")})));
        // The same presets are left for the hand-off rows too, although these must not use them.
        // Finding Core and an empty subject further down shows that the parent wins over solo and
        // "preset".
        store.compose(s("solo"), std::nullopt, s("preset"));
        model.appear();
        EXPECT_EQ(model.handoffText(), s(c.handoff));
        EXPECT_EQ(model.teamPicker(), c.picker);
        EXPECT_EQ(model.headline(), s(c.headline));
        EXPECT_EQ(model.callout(), s(c.callout));
        EXPECT_EQ(model.subjectShown(), c.subject);
        EXPECT_EQ(model.prompt(), s(c.prompt));
        EXPECT_EQ(model.sendTitle(), s(c.send));
        if (c.picker) {
            // The presets.
            EXPECT_EQ(model.team(), s("solo"));
            EXPECT_EQ(model.subject(), s("preset"));
            continue;
        }
        // A hand-off: the parent's team, no presets, nobody already in it.
        EXPECT_EQ(model.team(), s("core"));
        EXPECT_TRUE(model.subject().isEmpty());
        // Core has four members: the user and ann are already in the parent, which leaves Bob and
        // cy.
        EXPECT_EQ(usernames(model.memberRows()), (QStringList{s("Bob"), s("cy")}));
        model.select(s("Bob"), true);
        // In a hand-off a second tick replaces the first: after Bob and then cy the list holds cy
        // alone. The new-conversation sheet would keep both.
        model.select(s("cy"), true);
        EXPECT_EQ(model.toList(), QStringList{s("cy")}) << "one teammate at a time";
        EXPECT_FALSE(model.groupAsk());
    }
    // The linked body names the parent.
    model.setHandoffText(s("linked"));
    // Here the parent holds the user alone, so Bob can be chosen.
    model.setParentThread(QVariant::fromValue(parentIn("core", {s("local")})));
    model.appear();
    model.select(s("Bob"), true);
    model.setText(s(" Which cache? "));
    // The text is trimmed and the recipient lowercased for the request, while the model keeps both
    // as they were typed or listed. No subject or ask key is sent.
    EXPECT_EQ(compact(model.body()), R"({"linked_from":"t-1","team":"core","text":"Which cache?","to":["bob"]})");
}

TEST_F(ChatSheets, TheReplyOwnerIsOfferedForAGroupWithRequestWorkflows) {
    // Replaces the fixture's threads, which have request workflows off, before the model is made
    // and shown.
    store.setThreads(threads(true));
    ComposeModel model(store);
    store.compose(s("core"), std::nullopt, QString());
    model.appear();
    model.setText(s("hi"));
    // One recipient is no group, so the body has no ask key at all even with request workflows on.
    model.select(s("cy"), true);
    EXPECT_FALSE(model.groupAsk());
    EXPECT_EQ(compact(model.body()), R"({"team":"core","text":"hi","to":["cy"]})");
    model.select(s("Bob"), true);
    EXPECT_TRUE(model.groupAsk());
    // cy was ticked before Bob, yet Bob comes first: the choices don't follow the order of
    // ticking, and neither does the "to" list below.
    EXPECT_EQ(model.ownerChoices(), (QStringList{s("Bob"), s("cy")}));
    // A group without a chosen owner still sends ask, as an empty list. That differs from the
    // single recipient above, where the key is absent.
    EXPECT_EQ(compact(model.body()), R"({"ask":[],"team":"core","text":"hi","to":["bob","cy"]})");
    model.setReplyOwner(s("Bob"));
    // The owner goes out as the team spells the name, "Bob", while the same person is "bob" among
    // the recipients. Code that compares the two lists has to allow for that.
    EXPECT_EQ(compact(model.body()), R"({"ask":["Bob"],"team":"core","text":"hi","to":["bob","cy"]})");
    // Taking the owner out of the recipients has to clear the owner as well, or the request would
    // ask someone it isn't sent to. One recipient is left, so the group question goes away too.
    model.select(s("Bob"), false);
    EXPECT_TRUE(model.replyOwner().isEmpty());
    EXPECT_FALSE(model.groupAsk());
}

TEST_F(ChatSheets, AFailedSendShowsItsErrorAndKeepsEverything) {
    ComposeModel model(store);
    store.compose(s("core"), s("ann"), s("Subj"));
    model.appear();
    // The teammate and the subject came from the presets, so the missing text is what holds the
    // sheet back. Spaces and line breaks don't count as text either.
    EXPECT_FALSE(model.ready());
    model.setText(s(" \n  "));
    EXPECT_FALSE(model.ready());
    model.submit();
    EXPECT_FALSE(model.sending()) << "not ready: nothing happens";
    model.setText(s("Hello"));
    EXPECT_TRUE(model.ready());
    int done = 0;
    QObject::connect(&model, &ComposeModel::done, [&] { ++done; });
    // submit returns before the request has ended; sending stays true until it does. The wait
    // below runs the event loop so that the failure can arrive, and its 10 seconds are a limit,
    // not a delay.
    model.submit();
    // No hub runs here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.sending(); }, 10000));
    EXPECT_EQ(model.error(), s("The Kelvra David hub is not running."));
    EXPECT_TRUE(model.errorShown());
    EXPECT_EQ(model.text(), s("Hello"));
    EXPECT_EQ(model.toList(), QStringList{s("ann")});
    EXPECT_EQ(model.subject(), s("Subj"));
    // done is what tells a host to close the sheet, so a failed send must not emit it, or the
    // typed text would vanish from view with the error.
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(model.ready()) << "it may be sent again";
}

TEST_F(ChatSheets, TheCorrectionShowsWhatItReplaces) {
    CorrectAnswerModel model(store);
    EXPECT_EQ(model.title(), s("Correct shared answer"));
    EXPECT_EQ(model.note(),
              s("Say what changed and name the work that needs revisiting. The original recipients will be notified."));
    EXPECT_EQ(model.placeholder(), s("Corrected answer and affected work"));
    EXPECT_EQ(model.previousTitle(), s("Previously shared"));
    // The wording for the person wins over the summary when it has text. Missing and empty are
    // separate rows because both have to fall back to the summary, as "Use Redis" does in the
    // second and third.
    const struct {
        const char* name;
        std::optional<Message> previous;
        bool shown;
        const char* text;
    } cases[] = {
        {"absent", std::nullopt, false, ""},
        {"no wording", Message{.summary = s("Use Redis")}, true, "Use Redis"},
        {"empty wording", Message{.summary = s("Use Redis"), .forPerson = s("")}, true, "Use Redis"},
        {"a wording", Message{.summary = s("Use Redis"), .forPerson = s("Redis, %1")}, true, "Redis, %1"},
    };
    for (const auto& c : cases) {
        // An invalid QVariant means there is no earlier answer, and the whole block is then hidden
        // instead of shown empty.
        model.setPrevious(c.previous ? QVariant::fromValue(*c.previous) : QVariant());
        EXPECT_EQ(model.previousShown(), c.shown) << c.name;
        EXPECT_EQ(model.previousText(), s(c.text)) << c.name;
    }
    const struct {
        const char* text;
        bool enabled;
    } texts[] = {{"", false}, {" \n\t ", false}, {"  Postgres  ", true}};
    // The last row leaves "  Postgres  " in the model, and the submit further down sends from that
    // state. Its spaces have to be there still after the failure.
    for (const auto& t : texts) {
        model.setText(s(t.text));
        EXPECT_EQ(model.sendEnabled(), t.enabled) << t.text;
    }
    EXPECT_EQ(model.sendTitle(), s("Share correction"));
    EXPECT_EQ(model.cancelTitle(), s("Cancel"));

    int done = 0;
    QObject::connect(&model, &CorrectAnswerModel::done, [&] { ++done; });
    // No thread or seq has been set on this model. The attempt still ends in the hub's error,
    // which is what the checks below need.
    model.submit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    EXPECT_EQ(model.error(), s("The Kelvra David hub is not running."));
    EXPECT_EQ(model.text(), s("  Postgres  "));
    EXPECT_EQ(done, 0);
}

TEST_F(ChatSheets, TheContinueSheetShowsTheBlocksWithText) {
    ContinueAnswerModel model(store);
    // Joins each block as title=text, so one list comparison covers which blocks show, their order
    // and their contents.
    const auto titles = [&] {
        QStringList out;
        for (const QVariant& block : model.details())
            out.append(block.toMap()[s("title")].toString() + u'=' + block.toMap()[s("text")].toString());
        return out;
    };
    // With just an id and a subject there is nothing to list: the subject is shown on its own and
    // is not one of the blocks.
    model.setAnswer(QVariant::fromValue(AnswerContinuation{.id = s("w1"), .subject = s("Cache %1")}));
    EXPECT_EQ(model.subject(), s("Cache %1"));
    EXPECT_TRUE(titles().isEmpty());
    // The blocking text is a single space and its block is still expected. The rule is whether the
    // string is empty, not whether it has visible characters.
    model.setAnswer(QVariant::fromValue(AnswerContinuation{
        .id = s("w1"), .subject = s("Cache"), .question = s("Which?"), .blocking = s(" "), .answer = s("Redis")}));
    EXPECT_EQ(titles(), (QStringList{s("Original question=Which?"), s("What it was blocking= "), s("Answer=Redis")}));
    // The new value replaces the old one entirely, so the question and the blocking text of the
    // earlier answer must not linger.
    model.setAnswer(QVariant::fromValue(AnswerContinuation{.id = s("w1"), .answer = s("Redis")}));
    EXPECT_EQ(titles(), QStringList{s("Answer=Redis")});

    EXPECT_EQ(model.closeTitle(), s("Cancel"));
    EXPECT_TRUE(model.continueShown());
    EXPECT_EQ(model.continueTitle(), s("Continue with answer"));
    // A failure is not an outcome: the button to continue stays, the outcome stays hidden and the
    // other button still reads "Cancel".
    model.submit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    EXPECT_EQ(model.error(), s("The Kelvra David hub is not running."));
    EXPECT_TRUE(model.continueShown()) << "it may be tried again";
    EXPECT_FALSE(model.outcomeShown());
    EXPECT_EQ(model.closeTitle(), s("Cancel"));
}

TEST_F(ChatSheets, EachShowingOfTheCorrectionStartsEmpty) {
    CorrectAnswerModel model(store);
    model.setThread(s("t-1"));
    model.setSeq(3);
    model.setText(s("Postgres"));
    // The failing submit is there to leave an error behind, so that appear has both a text and an
    // error to clear.
    model.submit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    ASSERT_TRUE(model.errorShown());
    // appear resets what belongs to one showing. The thread and the seq come from the host and
    // have to survive, or the correction would lose the answer it replaces.
    model.appear();
    EXPECT_TRUE(model.text().isEmpty());
    EXPECT_FALSE(model.errorShown());
    EXPECT_FALSE(model.busy());
    EXPECT_FALSE(model.sendEnabled());
    EXPECT_EQ(model.sendTitle(), s("Share correction"));
    // What the host gave stays.
    EXPECT_EQ(model.thread(), s("t-1"));
    EXPECT_EQ(model.seq(), 3);
}

TEST_F(ChatSheets, ANewAnswerStartsWithoutTheLastOnesError) {
    ContinueAnswerModel model(store);
    const AnswerContinuation first{.id = s("w1"), .subject = s("Cache"), .answer = s("Redis")};
    model.setAnswer(QVariant::fromValue(first));
    // Brings the model into its failed state, which the two calls of setAnswer below have to treat
    // differently.
    model.submit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    ASSERT_TRUE(model.errorShown());
    // The same answer again is no new one.
    model.setAnswer(QVariant::fromValue(first));
    EXPECT_TRUE(model.errorShown());
    // Another answer starts over: the error of w1 would be misleading beside w2, so it goes, and
    // the sheet offers to continue again.
    model.setAnswer(QVariant::fromValue(AnswerContinuation{.id = s("w2"), .subject = s("Queue")}));
    EXPECT_FALSE(model.errorShown());
    EXPECT_FALSE(model.outcomeShown());
    EXPECT_TRUE(model.continueShown());
    EXPECT_EQ(model.closeTitle(), s("Cancel"));
    EXPECT_EQ(model.subject(), s("Queue"));
}

// ---- the QML files in the hosts the app gives them: the new-conversation
// sheet in a modal popover as the root view's, the hand-off and correction
// sheets in the conversation (ThreadDetail), the continue sheet in the chats
// pane (ChatsView)

class SheetViews : public ChatSheets {
protected:
    // Registration has to come before a test loads QML that imports Ombrel. The store belongs to
    // the base fixture, so it exists before the engine and outlives it.
    SheetViews() { registerOmbrelUi(engine, store); }
    // The window is hidden and destroyed before the warnings are read, so that bindings which
    // complain while being torn down fail the test too. It also has to go before the engine that
    // made it.
    ~SheetViews() override {
        if (app)
            app->hide();
        app.reset();
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    // The window made of this QML, shown and active.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml) {
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/test/Host.qml")));
        // The cast gives null both when the QML fails to load and when its root is not a window.
        // The component's error string is printed with the failure to tell the reason.
        auto made = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(made) << component.errorString().toStdString();
        if (made) {
            // The tests type keys and depend on focus, so the window has to be exposed and then
            // active before it is handed out.
            made->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get()));
            made->requestActivate();
            EXPECT_TRUE(QTest::qWaitForWindowActive(made.get()));
        }
        return made;
    }
    // The conversation of the chats pane, on t-1.
    void showConversation(ThreadView open) {
        // The id is read before the view is moved into the store on the next line; in the other
        // order it would be taken from a moved-from object.
        store.setSelected(open.thread.id);
        store.setOpen(std::move(open));
        app = show("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                   "ApplicationWindow { width: 700; height: 700\n"
                   "  ThreadDetail { objectName: \"detail\"; anchors.fill: parent } }");
    }
    // Gives null when the window or the conversation is missing, so tests assert it once before
    // they use it freely.
    ThreadModel* threadModel() {
        QQuickItem* detail = app ? item(app.get(), "detail") : nullptr;
        return detail ? detail->property("model").value<ThreadModel*>() : nullptr;
    }
    // A popover that doesn't exist counts as closed, which lets the tests wait on this for opening
    // and for closing alike.
    bool opened(const char* popover) {
        QObject* found = app ? testing_support::searchByName(app.get(), s(popover)) : nullptr;
        return found && found->property("opened").toBool();
    }
    // An item of the conversation's actions menu, as the menu triggers it.
    void fromMenu(const char* entry) {
        // The asserts return from this helper alone; the test goes on, and its next wait for a
        // sheet then fails as well.
        QQuickItem* found = item(app.get(), entry);
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->property("shown").toBool()) << entry;
        // Emits the item's signal directly, without opening the menu. The check of "shown" above
        // stands in for the user being able to see the entry.
        QMetaObject::invokeMethod(found, "triggered");
    }

    // A window holding a locked-while-busy modal Popover around the sheet,
    // as the root view holds the new-conversation sheet.
    std::unique_ptr<QQuickWindow> host(const QByteArray& sheet) {
        // The sheet's type name is spliced into the QML, so the same host can hold another sheet
        // that has busy and done. The popover is locked while the sheet is busy.
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow {\n"
                          "  width: 700; height: 700\n"
                          "  property int closes: 0\n"
                          "  Popover {\n"
                          "    id: popover\n"
                          "    objectName: \"host\"\n"
                          "    modal: true\n"
                          "    shown: true\n"
                          "    locked: sheet.busy\n"
                          "    onDismissed: shown = false\n"
                          "    contentItem: " +
                              sheet +
                              " {\n      id: sheet\n      objectName: \"sheet\"\n"
                              "      onDone: { closes += 1; popover.shown = false }\n    }\n"
                              "  }\n"
                              "}\n",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        // The window belongs to the test, not to the fixture, so it is destroyed at the end of the
        // test body, before the fixture checks for warnings.
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (window) {
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            window->requestActivate();
            EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        return window;
    }

    // A missing item is recorded as a failure here. A test that expects an item to be absent
    // therefore has to call searchByName itself.
    QQuickItem* item(QQuickWindow* window, const char* name) {
        auto* found = qobject_cast<QQuickItem*>(testing_support::searchByName(window, s(name)));
        EXPECT_TRUE(found) << name;
        return found;
    }
    QString text(QQuickWindow* window, const char* name) {
        QQuickItem* found = item(window, name);
        return found ? found->property("text").toString() : QString();
    }
    // A click in the middle of the item, laid out as the window last drew.
    void click(QQuickWindow* window, QQuickItem* target) {
        (void)window->grabWindow();
        // The middle is computed in the item's own coordinates and mapped to the scene, which is
        // what the window's click takes. Grabbing the window first makes it lay out and draw
        // pending changes.
        QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }

    // Declared ahead of the engine, so it is already listening when the engine is built and is
    // still there after the engine has gone.
    WarningTrap trap;
    QQmlEngine engine;
    // The host of the conversation or of the chats pane.
    std::unique_ptr<QQuickWindow> app;
};

TEST_F(SheetViews, ComposeShowsItsModelAndTakesItsKeys) {
    // The presets have to be in the store before the host is made, because the sheet is shown as
    // soon as its window exists.
    store.compose(s("core"), s("ann"), s("Hello %1"));
    auto window = host("ComposeView");
    ASSERT_TRUE(window);
    QQuickItem* sheet = item(window.get(), "sheet");
    ASSERT_TRUE(sheet);
    auto* model = sheet->property("model").value<ComposeModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(sheet->property("name").toString(), s("ComposeView"));
    // Shown: the presets came in.
    EXPECT_EQ(model->toList(), QStringList{s("ann")});
    EXPECT_EQ(text(window.get(), "composeSubject"), s("Hello %1"));
    EXPECT_EQ(text(window.get(), "composeSend"), s("Send"));
    // A teammate and a subject are there, but no text yet, so the button is off.
    EXPECT_FALSE(item(window.get(), "composeSend")->isEnabled());
    QQuickItem* annSwitch = item(window.get(), "memberSwitch:ann");
    ASSERT_TRUE(annSwitch);
    EXPECT_TRUE(annSwitch->property("checked").toBool());

    // Each switch trails its row, at the list's right edge.
    QQuickItem* list = item(window.get(), "composeSearch");
    ASSERT_TRUE(list);
    const double listRight = list->mapToScene(QPointF(list->width(), 0)).x();
    const double switchRight = annSwitch->mapToScene(QPointF(annSwitch->width(), 0)).x();
    // Allows two pixels either way, so rounding in the layout doesn't fail the test while a switch
    // placed right after the name does.
    EXPECT_NEAR(switchRight, listRight, 2);

    // A flipped switch reaches the model.
    QQuickItem* cySwitch = item(window.get(), "memberSwitch:cy");
    ASSERT_TRUE(cySwitch);
    click(window.get(), cySwitch);
    EXPECT_EQ(model->toList(), (QStringList{s("ann"), s("cy")}));

    // Shift+Return adds a line; Return sends, and the failure shows inline.
    QQuickItem* field = item(window.get(), "composeText");
    ASSERT_TRUE(field);
    // Typed keys go to the focused item, so the message box is focused explicitly before typing.
    field->forceActiveFocus();
    typeText(window.get(), ("Hi"));
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ShiftModifier);
    typeText(window.get(), ("there"));
    EXPECT_EQ(model->text(), s("Hi\nthere"));
    EXPECT_TRUE(item(window.get(), "composeSend")->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_Return);
    // Return has already started the send. Waiting for the error, not for the end of sending, also
    // catches a Return that the sheet did not take.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->errorShown(); }, 10000));
    EXPECT_TRUE(item(window.get(), "composeError")->isVisible());
    EXPECT_EQ(text(window.get(), "composeError"), s("The Kelvra David hub is not running."));
    EXPECT_EQ(model->text(), s("Hi\nthere"));
    // The host counts each done in "closes". Zero shows that the failed send did not ask it to
    // close, and the cancel below has to raise it to one.
    EXPECT_EQ(window->property("closes").toInt(), 0);

    // "Cancel" asks the host to close.
    click(window.get(), item(window.get(), "composeCancel"));
    EXPECT_EQ(window->property("closes").toInt(), 1);
}

TEST_F(SheetViews, TheConversationsHandOffIsModalAndKeepsItsParent) {
    ThreadView first;
    first.thread = parentIn("core", {s("local"), s("ann")});
    first.thread.subject = s("Cache");
    // Names the message with seq 1 below as the shared answer, so the two numbers have to match.
    first.thread.linkedAnswerSeq = 1;
    first.messages = {Message{.seq = 1, .from = s("ann"), .summary = s("Which store?")}};
    first.me = s("local");
    showConversation(first);
    ASSERT_TRUE(app && threadModel());
    fromMenu("addItem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened("handoffSheet"); }, 5000));
    EXPECT_TRUE(testing_support::searchByName(app.get(), s("handoffSheet"))->property("modal").toBool());
    // The team and subject fields still exist in a hand-off but are hidden, so they can be looked
    // up and tested for visibility.
    EXPECT_FALSE(item(app.get(), "composeTeam")->isVisible());
    EXPECT_FALSE(item(app.get(), "composeSubject")->isVisible());
    EXPECT_EQ(text(app.get(), "composeHeadline"), s("Add to conversation"));
    EXPECT_EQ(text(app.get(), "composeSend"), s("Add to conversation"));
    // Searched for directly, since item would report the expected absence as a failure.
    EXPECT_EQ(testing_support::searchByName(app.get(), s("memberSwitch:ann")), nullptr) << "already taking part";
    ASSERT_TRUE(item(app.get(), "memberSwitch:Bob"));
    click(app.get(), item(app.get(), "memberSwitch:Bob"));
    // The pointer is kept past the closing and reopening below: the checks there read this same
    // model, so it has to last from one showing to the next.
    auto* model = item(app.get(), "handoffView")->property("model").value<ComposeModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->toList(), QStringList{s("Bob")});

    // Another conversation opens under it, one Bob takes part in: the
    // sheet still adds to t-1, Bob still offered and chosen.
    ThreadView second = first;
    second.thread.id = s("t-2");
    second.thread.participants = {s("local"), s("Bob")};
    // The selection moves first and the view follows, in the same order as when the first
    // conversation was shown.
    store.setSelected(s("t-2"));
    store.setOpen(second);
    EXPECT_EQ(threadModel()->threadId(), s("t-2"));
    EXPECT_TRUE(opened("handoffSheet"));
    // parentHead may be empty; value_or turns that into a head without an id, so the comparison
    // fails cleanly instead of reading an empty optional.
    EXPECT_EQ(model->parentHead().value_or(ThreadHead{}).id, s("t-1"));
    EXPECT_EQ(model->toList(), QStringList{s("Bob")});
    EXPECT_TRUE(item(app.get(), "memberSwitch:Bob"));

    // Closed and opened on t-2: its own parent, nothing chosen.
    click(app.get(), item(app.get(), "composeCancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened("handoffSheet"); }, 5000));
    EXPECT_FALSE(threadModel()->handoffShown());
    // The first showing used the entry that adds to the conversation; this one links a new
    // question, so the mode has to change along with the parent.
    fromMenu("askAnotherItem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened("handoffSheet"); }, 5000));
    EXPECT_EQ(model->handoffText(), s("linked"));
    EXPECT_EQ(model->parentHead().value_or(ThreadHead{}).id, s("t-2"));
    EXPECT_TRUE(model->toList().isEmpty());
    // Bob takes part in t-2, so he is not offered now, although he stayed on offer while the sheet
    // still belonged to t-1.
    EXPECT_EQ(testing_support::searchByName(app.get(), s("memberSwitch:Bob")), nullptr);
}

TEST_F(SheetViews, TheConversationsCorrectionKeepsItsAnswerAndStartsEmptyEachTime) {
    ThreadView first;
    first.thread = parentIn("core", {s("local"), s("ann")});
    first.thread.linkedAnswerSeq = 3;
    // The wording is present but empty, so the sheet has to show the summary "Use Redis" and not a
    // blank line.
    first.messages = {Message{.seq = 3, .from = s("ann"), .summary = s("Use Redis"), .forPerson = s("")}};
    first.me = s("local");
    showConversation(first);
    ASSERT_TRUE(app && threadModel());
    fromMenu("correctItem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened("correctSheet"); }, 5000));
    EXPECT_TRUE(testing_support::searchByName(app.get(), s("correctSheet"))->property("modal").toBool());
    QQuickItem* sheet = item(app.get(), "correctView");
    ASSERT_TRUE(sheet);
    auto* model = sheet->property("model").value<CorrectAnswerModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->thread(), s("t-1"));
    EXPECT_EQ(model->seq(), 3);
    EXPECT_EQ(text(app.get(), "correctPrevious"), s("Use Redis"));
    EXPECT_FALSE(item(app.get(), "correctSend")->isEnabled());
    item(app.get(), "correctText")->forceActiveFocus();
    // The leading space has to stay in the model as typed, and so does the line break added by
    // Shift+Return, even though the word between them is what enables the button.
    typeText(app.get(), (" Postgres"));
    QTest::keyClick(app.get(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(model->text(), s(" Postgres\n"));
    EXPECT_TRUE(item(app.get(), "correctSend")->isEnabled());

    // Another conversation with another shared answer opens under it.
    ThreadView second = first;
    second.thread.id = s("t-2");
    // Both the thread and the seq differ from the first view. If the open sheet followed the
    // store, the correction would go to answer 7 of t-2 instead of answer 3 of t-1.
    second.thread.linkedAnswerSeq = 7;
    second.messages = {Message{.seq = 7, .from = s("ann"), .summary = s("Use Kafka")}};
    store.setSelected(s("t-2"));
    store.setOpen(second);
    EXPECT_EQ(threadModel()->threadId(), s("t-2"));
    EXPECT_TRUE(opened("correctSheet"));
    EXPECT_EQ(model->thread(), s("t-1"));
    EXPECT_EQ(model->seq(), 3);
    EXPECT_EQ(text(app.get(), "correctPrevious"), s("Use Redis"));
    EXPECT_EQ(model->text(), s(" Postgres\n"));

    // Return shares; no hub runs here, so the failure shows inline and the
    // text stays.
    QTest::keyClick(app.get(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->errorShown(); }, 10000));
    EXPECT_TRUE(item(app.get(), "correctError")->isVisible());
    EXPECT_EQ(text(app.get(), "correctError"), s("The Kelvra David hub is not running."));
    EXPECT_EQ(model->text(), s(" Postgres\n"));

    // "Cancel", and shown again (now for t-2): empty, no error.
    click(app.get(), item(app.get(), "correctCancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened("correctSheet"); }, 5000));
    EXPECT_FALSE(threadModel()->correcting());
    fromMenu("correctItem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened("correctSheet"); }, 5000));
    EXPECT_EQ(model->thread(), s("t-2"));
    EXPECT_EQ(model->seq(), 7);
    EXPECT_EQ(text(app.get(), "correctPrevious"), s("Use Kafka"));
    EXPECT_TRUE(model->text().isEmpty());
    // Checks the field itself besides the model, because a text box that has been typed in can
    // keep its old text when its model is cleared.
    EXPECT_EQ(text(app.get(), "correctText"), QString());
    EXPECT_FALSE(model->errorShown());
    EXPECT_FALSE(item(app.get(), "correctError")->isVisible());
    EXPECT_FALSE(item(app.get(), "correctSend")->isEnabled());
}

TEST_F(SheetViews, TheChatListsContinueSheetIsModalAndTakesReturn) {
    // The subject carries markup and a placeholder. The later check reads the text property, so it
    // proves the string arrives unchanged.
    store.setContinuations({AnswerContinuation{
        .id = s("w1"), .subject = s("Cache <b>%1</b>"), .question = s("Which?"), .answer = s("Redis")}});
    app = show("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
               "ApplicationWindow { width: 800; height: 700; ChatsView { anchors.fill: parent } }");
    ASSERT_TRUE(app);
    // The button is made from the store's list of continuations, so it is waited for before the
    // click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return testing_support::searchByName(app.get(), s("continueButton")); }));
    click(app.get(), item(app.get(), "continueButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened("continuePopover"); }, 5000));
    EXPECT_TRUE(testing_support::searchByName(app.get(), s("continuePopover"))->property("modal").toBool());
    QQuickItem* sheet = item(app.get(), "continueSheet");
    ASSERT_TRUE(sheet);
    auto* model = sheet->property("model").value<ContinueAnswerModel*>();
    ASSERT_TRUE(model);
    EXPECT_EQ(text(app.get(), "continueSubject"), s("Cache <b>%1</b>"));
    EXPECT_EQ(text(app.get(), "continueClose"), s("Cancel"));
    EXPECT_EQ(text(app.get(), "continueSend"), s("Continue with answer"));
    // Return, with nothing clicked in the sheet, presses "Continue with
    // answer"; no hub runs here, so the failure shows and the button stays.
    QTest::keyClick(app.get(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->errorShown(); }, 10000));
    EXPECT_TRUE(item(app.get(), "continueError")->isVisible());
    EXPECT_EQ(text(app.get(), "continueError"), s("The Kelvra David hub is not running."));
    EXPECT_TRUE(item(app.get(), "continueSend")->isVisible());
    click(app.get(), item(app.get(), "continueClose"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened("continuePopover"); }, 5000));
}

}  // namespace
