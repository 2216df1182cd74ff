// The screenshot tour: the app's entry in this process on a desktop of its
// own (Xvfb, a private D-Bus, trayer), against the local team server and the
// staged hub. Each stop of the table puts the app in one state, checks it by
// its properties and saves the window (or the tray menu) as a PNG, light and
// dark, into build/<preset>/screenshots/. A new view adds one line to the
// table.
#include "app_entry.h"
#include "chat_values.h"
#include "icons.h"
#include "team_header_gallery.h"
#include "team_world.h"
#include "ui_support.h"
#include "updater.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>

#include <signal.h>

namespace {

// The build passes this folder in as a macro. The test creates it before the first shot, since
// saving an image does not create folders.
const QString kShots = QStringLiteral(OMBREL_SCREENSHOTS);

// What a stop's functions work on: the running app, and the state that enter leaves for check, for
// the shot and for the next reset. Each stop runs as reset, enter, a short wait, check, then the
// shot.
struct Tour {
    // The entry must outlive the tour. In the test both sit in one block with the tour declared
    // later, so it is destroyed first.
    ombrel::AppEntry& entry;
    ombrel::Store& store() { return entry.store(); }
    QObject* root() { return entry.window()->findChild<QObject*>(QStringLiteral("rootView")); }
    // Looked up afresh on each call, and null when there is no root view or it has no model. The
    // test asserts once that it exists before the stops start to use it directly.
    QObject* model() { return root() ? root()->property("model").value<QObject*>() : nullptr; }
    // Sets a property by name, and does nothing when there is no model.
    void setModel(const char* name, const QVariant& value) {
        if (QObject* m = model())
            m->setProperty(name, value);
    }
    // A property of the model of a view that is on screen.
    QVariant viewModel(const char* view, const char* property) {
        // A view that is not found gives an invalid QVariant, which toBool() reads as false and
        // toString() as an empty string.
        QObject* item = entry.window()->findChild<QObject*>(QString::fromLatin1(view));
        QObject* m = item ? item->property("model").value<QObject*>() : nullptr;
        return m ? m->property(property) : QVariant();
    }
    // The hub's replies as the tour found them, put back between stops.
    std::optional<ombrel::Status> status = {};
    // Both copies are taken once, after the hub has answered, and reset writes them into the Store
    // before each stop. A stop may therefore change the status or the threads without cleaning up.
    std::optional<ombrel::Threads> threads = {};
    // What a stop made for its shot, kept until the next stop; and the
    // window it shows, shot instead of the main one (a gallery of pieces no
    // pane hosts yet).
    std::shared_ptr<void> scene = {};
    // A plain pointer to a window that scene keeps alive. Set both together, and clear this one
    // before scene is released.
    QQuickWindow* shown = nullptr;
    QObject* shownItem(const char* name) {
        return shown ? shown->findChild<QObject*>(QString::fromLatin1(name)) : nullptr;
    }
};

// One stop: how to get there, and what must hold there. `menu` stops shoot
// the tray menu instead of the window.
struct Stop {
    // Becomes the first part of the PNG's file name, so it must be unique in the table. The test
    // also picks out the stop called "settings" by this name for an extra check of a control's
    // colour.
    const char* name;
    std::function<void(Tour&)> enter;
    std::function<void(Tour&)> check;
    bool menu = false;
};


// The update popover showing a problem under the offer's row.
Stop updateProblem(const char* name, const ombrel::UpdateError& error) {
    // The text is taken once and captured by value, because the error passed in is a temporary
    // that is gone by the time the stop runs.
    const QString text = error.text();
    return {name,
            [text](Tour& t) {
                // The problem is shown under an offer, so the Store gets an offer first; its
                // version alone is enough here.
                t.store().setUpdate(ombrel::UpdateOffer{QStringLiteral("2.7.0"), {}, {}, {}, 0});
                t.store().setUpdateProblem(text);
                t.setModel("updates", true);
            },
            [text](Tour& t) {
                EXPECT_TRUE(t.model()->property("updates").toBool());
                EXPECT_EQ(t.store().updateProblem(), text);
            }};
}

// The setup page for one assistant, signed in and connected.
Stop setupFor(const char* name, ombrel::AIChoice ai) {
    // Builds one stop per assistant. The choice is captured by value, since the stop runs long
    // after this call has returned.
    return {name,
            [ai](Tour& t) {
                t.store().setSetupDone(false);
                t.store().setAI(ai);
                // Marks the same assistant as chosen and connected. With codex the page must then
                // show "result", while the choice "other" must show "address" even though it is
                // connected too.
                t.store().setConnectedAIs({{ai, QStringLiteral("Connected, version 2.6.0.")}});
            },
            [ai](Tour& t) {
                EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("setup"));
                EXPECT_EQ(t.viewModel("setupView", "connectBody").toString(),
                          ai == ombrel::AIChoice::other ? QStringLiteral("address") : QStringLiteral("result"));
            }};
}

// A sheet of pieces that no pane shows yet: a gallery QML file of the tests
// loaded into the app's own engine, so that its Theme follows the look, and
// shot as its own window.
Stop gallery(const char* name, const char* file, std::function<QVariantMap()> properties,
             std::function<void(Tour&)> check) {
    // The properties come from a function, not a ready map, so they are made when the stop is
    // entered. The table is built before main() runs, and a time or a list read then would be too
    // early.
    return {name,
            [file, properties](Tour& t) {
                // The component can be a local: the object it creates lives on without it.
                QQmlComponent component(&t.entry.engine(),
                                        QUrl::fromLocalFile(QStringLiteral(OMBREL_GALLERIES "/") + QString::fromLatin1(file)));
                // Initial properties are set before creation completes, so the gallery's bindings
                // already see them when they first run.
                QObject* made = component.createWithInitialProperties(properties());
                // A failed assert leaves only this function, and the test still goes on to the
                // check. The window pointer is then null, so checks of galleries must test for
                // that first.
                ASSERT_TRUE(made) << component.errorString().toStdString();
                std::shared_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(made));
                ASSERT_TRUE(window);
                // A shared pointer to void still remembers how to delete the window, so releasing
                // the scene in reset closes it.
                t.scene = window;
                t.shown = window.get();
                t.shown->show();
                // A window has to be exposed before grabbing it gives a drawn frame.
                EXPECT_TRUE(QTest::qWaitForWindowExposed(t.shown, 5000));
            },
            std::move(check)};
}

// The chats pane's conversation: a thread whose replies show each tick, one
// reply still sending and one the hub refused, in the conversation view on
// a window of the app's engine (no chats pane hosts it yet). The thread is
// the Store's open one for the stop only.
Stop conversationTicks() {
    return {"conversation-ticks",
            [](Tour& t) {
                // All times are counted back from now, so the messages have the same age in each
                // run.
                const double now = double(QDateTime::currentSecsSinceEpoch());
                // Makes a note; those from "local" count as written in person and those from "ann"
                // do not.
                const auto message = [](qint64 seq, const char* from, double at, const char* text) {
                    ombrel::Message m;
                    m.seq = seq;
                    m.from = QString::fromUtf8(from);
                    m.kind = QStringLiteral("note");
                    m.summary = QString::fromUtf8(text);
                    m.created = at;
                    m.inPerson = QString::fromUtf8(from) == u"local";
                    return m;
                };
                ombrel::ThreadView view;
                view.thread.id = QStringLiteral("t-tour");
                view.thread.team = QStringLiteral("core");
                view.thread.subject = QStringLiteral("Cache rollout");
                view.thread.participants = {QStringLiteral("local"), QStringLiteral("ann"), QStringLiteral("bo")};
                view.me = QStringLiteral("local");
                view.messages = {message(1, "ann", now - 86400, "Which store should the cache use?"),
                                 message(2, "local", now - 3600, "The disk one. Read by both."),
                                 message(3, "local", now - 1800, "Delivered to both, read by none."),
                                 message(4, "local", now - 600, "Sent; bo's AI does not have it yet.")};
                // The first two numbers are the last message a person has received and the last
                // one read. Ann has 4 and 2, Bo has 3 and 2: message 2 is read by both, message 3
                // has reached both but is unread, and message 4 has reached Ann alone. The texts
                // above say the same, so the picture can be checked by eye.
                view.receipts = {{QStringLiteral("ann"), 4, 2, 0}, {QStringLiteral("bo"), 3, 2, 0}};
                // Two replies that are not in the thread yet: one queued five seconds ago and
                // still sending, and one marked as failed by hand below.
                ombrel::Outgoing sending = ombrel::Outgoing::queued(view.thread.id, QStringLiteral("Still on its way"), now - 5);
                ombrel::Outgoing failed = ombrel::Outgoing::queued(view.thread.id, QStringLiteral("This one failed"), now);
                failed.failed = true;
                ombrel::Store& store = t.store();
                store.setOpen(view);
                store.setOutgoing({sending, failed});
                QQmlComponent component(&t.entry.engine(),
                                        QUrl::fromLocalFile(QStringLiteral(OMBREL_GALLERIES "/ThreadGallery.qml")));
                auto* window = qobject_cast<QQuickWindow*>(component.create());
                ASSERT_TRUE(window) << component.errorString().toStdString();
                // The window goes with the stop, and the thread and the queue with it.
                t.scene = std::shared_ptr<QQuickWindow>(window, [&store](QQuickWindow* w) {
                    delete w;
                    store.setOutgoing({});
                    store.setOpen(std::nullopt);
                });
                t.shown = window;
                t.shown->show();
                EXPECT_TRUE(QTest::qWaitForWindowExposed(t.shown, 5000));
            },
            [](Tour& t) {
                QObject* detail = t.shownItem("threadDetail");
                ASSERT_TRUE(detail);
                QObject* model = detail->property("model").value<QObject*>();
                ASSERT_TRUE(model);
                EXPECT_EQ(model->property("subject").toString(), QStringLiteral("Cache rollout"));
                // Six rows: the four messages of the thread and the two replies waiting in the
                // queue.
                EXPECT_EQ(t.shownItem("messageList")->property("count").toInt(), 6);
            }};
}

// A copy of the status the tour found, with the sign-in flag changed and the rest kept. With no
// status found it starts from a default one.
ombrel::Status statusWith(const Tour& t, bool signedIn) {
    ombrel::Status status = t.status.value_or(ombrel::Status{});
    status.signedIn = signedIn;
    return status;
}

// Team headers as the chat list and the parts list show them: Core pinned
// and open, Ops open with a drag of files over it (the accent bar), Web
// folded with its unseen count, Design folded with nothing unseen.
Stop teamHeaders() {
    return {"team-headers",
            [](Tour& t) {
                t.store().setPinned(QStringLiteral("core"), true);
                t.store().setCollapsed({QStringLiteral("web"), QStringLiteral("design")});
                // Each team is an id, a name and its unseen count. The counts matter for the
                // check: Core has 3 but is open, Web has 12 and is folded, Design is folded with
                // 0.
                auto gallery = std::make_shared<testing_support::TeamHeaderGallery>(
                    t.entry.engine(), t.store(),
                    QList<testing_support::GalleryTeam>{{QStringLiteral("core"), QStringLiteral("Core"), 3},
                                                        {QStringLiteral("ops"), QStringLiteral("Ops"), 0},
                                                        {QStringLiteral("web"), QStringLiteral("Web"), 12},
                                                        {QStringLiteral("design"), QStringLiteral("Design"), 0}});
                QQuickWindow* window = gallery->window();
                // Leaves the shown window null, which makes the check stop at its first assert.
                if (!window)
                    return;
                // Drag events keep a plain pointer to the data and do not own it, so it is held by
                // shared pointer and stored with the gallery below.
                auto files = std::make_shared<QMimeData>();
                files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"))});
                QQuickItem* ops = gallery->row(QStringLiteral("ops"));
                // The events are sent to the window, so the middle of the row is converted from
                // the row's own coordinates to the window's.
                const QPoint over = ops->mapToScene(QPointF(ops->width() / 2, ops->height() / 2)).toPoint();
                // A real drag enters before it moves, so the events go in that order. No leave or
                // drop follows, which keeps the row in its dragged-over state for the shot.
                QDragEnterEvent enter(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
                QCoreApplication::sendEvent(window, &enter);
                QDragMoveEvent move(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
                QCoreApplication::sendEvent(window, &move);
                t.shown = window;
                // The gallery and the dragged data share one scene, so both last until the next
                // reset.
                t.scene = std::make_shared<std::pair<std::shared_ptr<testing_support::TeamHeaderGallery>,
                                                     std::shared_ptr<QMimeData>>>(gallery, files);
            },
            [](Tour& t) {
                ASSERT_TRUE(t.shown);
                // Finds a named piece inside one team's row. If it is missing, the failure is
                // recorded and the window is returned in its place, so the property reads below
                // have an object to call.
                const auto child = [&](const char* team, const char* name) {
                    QObject* row = testing_support::searchByName(t.shown, QStringLiteral("team:") + QString::fromLatin1(team));
                    QObject* found = row ? testing_support::searchByName(row, QString::fromLatin1(name)) : nullptr;
                    EXPECT_TRUE(found) << team << ' ' << name;
                    return found ? found : t.shown;
                };
                EXPECT_TRUE(child("core", "pinMark")->property("visible").toBool());
                // Core has unseen messages, but the badge is for folded teams. Web below passes
                // both conditions, and Design is folded with nothing to count.
                EXPECT_FALSE(child("core", "foldBadge")->property("visible").toBool());
                EXPECT_TRUE(child("ops", "teamDragDrop")->property("over").toBool());
                EXPECT_TRUE(child("web", "foldBadge")->property("visible").toBool());
                EXPECT_FALSE(child("design", "foldBadge")->property("visible").toBool());
            }};
}

// The records of the bubbles gallery: a reply in each tick state, in person
// and from the user's AI, an AI message with a line for people and a body,
// and a reply delivered to four teammates.
QVariantMap bubbleGallery(bool openList) {
    using namespace ombrel;
    // An hour ago. Each message is placed one minute later per sequence number, so number 30 falls
    // half an hour after this time and none lies in the future.
    const double at = double(QDateTime::currentSecsSinceEpoch()) - 3600;
    const auto message = [at](qint64 seq, const char* from, const char* summary, bool inPerson) {
        return Message{.seq = seq, .from = QString::fromUtf8(from), .kind = QStringLiteral("note"),
                       .summary = QString::fromUtf8(summary), .created = at + double(seq) * 60, .inPerson = inPerson};
    };
    const char* texts[] = {"On my way", "Sent, nobody has it", "Their AIs have it", "Everyone read it",
                           "This one did not go out"};
    // Goes with the texts above by index, and the loop below counts to five for both. Add to the
    // two arrays and the loop together.
    const Tick ticks[] = {Tick::sending, Tick::sent, Tick::delivered, Tick::read, Tick::failed};
    QVariantList replies;
    QVariantList aiReplies;
    QVariantList tickers;
    for (int i = 0; i < 5; ++i) {
        // Replies in person take numbers 1 to 5 and those from the AI 10 to 14, which keeps them
        // apart from 20 and 30 used further down.
        replies.append(QVariant::fromValue(message(i + 1, "me", texts[i], true)));
        aiReplies.append(QVariant::fromValue(message(i + 10, "me", texts[i], false)));
        // The last field is true for the failed reply alone; the empty list means no deliveries by
        // person.
        tickers.append(QVariant::fromValue(Ticker{ticks[i], {}, ticks[i] == Tick::failed}));
    }
    Message ai = message(20, "ann", "Refactored the parser and fixed the flaky test", false);
    ai.forPerson = QStringLiteral("The parser change is in; the flaky test is fixed.");
    ai.body = QStringLiteral("Split the tokenizer out of the parser, added a table of edge cases and pinned "
                             "the clock in the scheduling test.");
    ai.kind = QStringLiteral("question");
    ai.links = QList<Link>{{QStringLiteral("https://example.com/pr/12"), QStringLiteral("Pull request 12"),
                            QStringLiteral("GitHub")}};
    // Two people have read it, one has received it and one has neither. The ticker made from this
    // list says "sent", the least advanced of the four states.
    const QList<Delivery> four = {{QStringLiteral("ann"), Tick::read, true, true},
                                  {QStringLiteral("bo"), Tick::read, true, false},
                                  {QStringLiteral("cy"), Tick::delivered},
                                  {QStringLiteral("di"), Tick::sent}};
    // The keys are the gallery's property names. Two stops use this map and differ in openList:
    // false for the plain sheet of bubbles, true for the shot with the delivery list open.
    return QVariantMap{{QStringLiteral("replies"), replies},
                       {QStringLiteral("aiReplies"), aiReplies},
                       {QStringLiteral("tickers"), tickers},
                       {QStringLiteral("ai"), QVariant::fromValue(ai)},
                       {QStringLiteral("listed"), QVariant::fromValue(message(30, "me", "Release is tagged", true))},
                       {QStringLiteral("listTicker"), QVariant::fromValue(Ticker{Tick::sent, four, false})},
                       {QStringLiteral("day"), at},
                       {QStringLiteral("openList"), openList}};
}

// The stops do not build on each other, because reset runs before each one. An entry therefore
// sets just what differs from the plain window, which shows the chats pane with setup done. The
// functions run later, once the app is up.
const Stop kStops[] = {
    {"chats", [](Tour& t) { t.store().setPane(ombrel::Pane::chats); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("chats")); }},
    {"parts", [](Tour& t) { t.store().setPane(ombrel::Pane::parts); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("parts")); }},
    {"environment", [](Tour& t) { t.store().setPane(ombrel::Pane::environment); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("environment")); }},
    {"setup", [](Tour& t) { t.store().setSetupDone(false); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("setup")); }},
    {"setup-signed-out",
     [](Tour& t) {
         // Setup has to be marked as not done for the page to come up; signing out in the next
         // line is what makes it offer the sign-in.
         t.store().setSetupDone(false);
         t.store().setStatus(statusWith(t, false));
     },
     [](Tour& t) { EXPECT_TRUE(t.viewModel("setupView", "signInShown").toBool()); }},
    setupFor("setup-claude-code", ombrel::AIChoice::claudeCode),
    setupFor("setup-codex", ombrel::AIChoice::codex),
    setupFor("setup-gemini-cli", ombrel::AIChoice::gemini),
    setupFor("setup-antigravity", ombrel::AIChoice::antigravity),
    setupFor("setup-cursor", ombrel::AIChoice::cursor),
    setupFor("setup-grok-cli", ombrel::AIChoice::grok),
    setupFor("setup-another-app", ombrel::AIChoice::other),
    {"setup-connecting",
     [](Tour& t) {
         t.store().setSetupDone(false);
         t.store().setAI(ombrel::AIChoice::codex);
         // The running step's text is what turns the connect part into "progress"; the assistant
         // is chosen but not listed as connected.
         t.store().setConnecting(QStringLiteral("Adding the tools to Codex"));
     },
     [](Tour& t) { EXPECT_EQ(t.viewModel("setupView", "connectBody").toString(), QStringLiteral("progress")); }},
    {"setup-problem",
     [](Tour& t) {
         t.store().setSetupDone(false);
         t.store().setAI(ombrel::AIChoice::grok);
         t.store().setConnectProblem(QStringLiteral("Grok CLI is not installed. Install it, then connect again."));
     },
     [](Tour& t) { EXPECT_TRUE(t.viewModel("setupView", "connectProblemShown").toBool()); }},
    {"settings", [](Tour& t) { t.setModel("settings", true); },
     [](Tour& t) { EXPECT_TRUE(t.model()->property("settings").toBool()); }},
    {"settings-no-status",
     [](Tour& t) {
         // Stands for a hub that has not answered yet: settings opens, but there is no account to
         // show. The next reset puts the found status back.
         t.store().setStatus(std::nullopt);
         t.setModel("settings", true);
     },
     [](Tour& t) { EXPECT_FALSE(t.viewModel("settingsView", "accountShown").toBool()); }},
    {"settings-signed-out",
     [](Tour& t) {
         t.store().setSetupDone(false);
         t.store().setStatus(statusWith(t, false));
         t.setModel("settings", true);
     },
     [](Tour& t) { EXPECT_FALSE(t.viewModel("settingsView", "signOutShown").toBool()); }},
    {"invitations", [](Tour& t) { t.setModel("invites", true); },
     [](Tour& t) { EXPECT_TRUE(t.model()->property("invites").toBool()); }},
    {"invitations-three",
     [](Tour& t) {
         // Starts from the threads the hub gave and replaces just the invitations, so the rest of
         // the window looks as usual.
         ombrel::Threads threads = t.threads.value_or(ombrel::Threads{});
         const double now = double(QDateTime::currentSecsSinceEpoch());
         // The times lie 5.5 days, 23 hours and 25 hours ahead, so two of them fall on either side
         // of one full day. The second has a long team name and the third has no sender, to show
         // how a row copes with both.
         threads.invitations = QList<ombrel::Invitation>{
             {QStringLiteral("i-1"), QStringLiteral("Design"), QStringLiteral("@ann"), now + 5.5 * 86400},
             {QStringLiteral("i-2"), QStringLiteral("Platform and infrastructure"), QStringLiteral("bob"), now + 23 * 3600},
             {QStringLiteral("i-3"), QStringLiteral("Support"), std::nullopt, now + 25 * 3600},
         };
         t.store().setThreads(threads);
         t.setModel("invites", true);
     },
     [](Tour& t) {
         EXPECT_EQ(t.viewModel("invitationsView", "rows").toList().size(), 3);
         EXPECT_EQ(t.model()->property("invitationsTitle").toString(), QStringLiteral("Invitations (3 waiting)"));
     }},
    {"update",
     [](Tour& t) {
         t.store().setUpdate(ombrel::UpdateOffer{QStringLiteral("2.7.0"), QStringLiteral("Faster start."), {}, {}, 0});
         t.setModel("updates", true);
     },
     [](Tour& t) {
         EXPECT_TRUE(t.model()->property("updateShown").toBool());
         EXPECT_TRUE(t.model()->property("updates").toBool());
     }},
    {"update-installing",
     [](Tour& t) {
         t.store().setUpdate(ombrel::UpdateOffer{QStringLiteral("2.7.0"), QStringLiteral("Faster start."), {}, {}, 0});
         // The offer stays in place while the progress text is set, and the check reads the Store
         // to see that an update is running.
         t.store().setUpdating(QStringLiteral("Downloading Ombrel 2.7.0"));
         t.setModel("updates", true);
     },
     [](Tour& t) {
         EXPECT_TRUE(t.model()->property("updates").toBool());
         EXPECT_TRUE(t.store().updating());
     }},
    updateProblem("update-download", ombrel::UpdateError::download(QStringLiteral("The server answered 500."))),
    updateProblem("update-not-ours", ombrel::UpdateError::notOurs(QStringLiteral("version 2.0.1"))),
    updateProblem("update-unsigned", ombrel::UpdateError::unsignedList()),
    updateProblem("update-malformed", ombrel::UpdateError::malformed()),
    updateProblem("update-mismatch", ombrel::UpdateError::mismatch()),
    updateProblem("update-cannot-replace", ombrel::UpdateError::cannotReplace()),
    {"compose", [](Tour& t) { t.store().setComposing(true); },
     [](Tour& t) { EXPECT_TRUE(t.model()->property("composeShown").toBool()); }},
    {"leave",
     [](Tour& t) { t.store().setLeaving(ombrel::LeaveAsk{QStringLiteral("core"), QStringLiteral("Core"), false, true}); },
     [](Tour& t) { EXPECT_TRUE(t.store().leaving()); }},
    gallery("shared-pieces", "SharedPiecesGallery.qml", [] { return QVariantMap(); },
            [](Tour& t) {
                // Each lookup may give null, so the chain is guarded step by step and asserted
                // once at its end.
                QObject* focus = t.shownItem("inviteFocus");
                QObject* note = focus ? focus->property("note").value<QObject*>() : nullptr;
                ASSERT_TRUE(note);
                // The guide's note fades in after a delay.
                for (int i = 0; i < 60 && note->property("shown").toDouble() < 1; ++i)
                    QTest::qWait(50);
                EXPECT_EQ(note->property("shown").toDouble(), 1) << "the note has faded in";
                EXPECT_EQ(t.shownItem("badge")->property("model").value<QObject*>()->property("text").toString(),
                          QStringLiteral("You lead this team"));
            }),
    teamHeaders(),
    {"compact", [](Tour& t) { t.entry.window()->resize(500, 560); },
     [](Tour& t) { EXPECT_TRUE(t.model()->property("compact").toBool()); }},
    {"tray-menu",
     [](Tour& t) {
         QMenu& menu = t.entry.tray()->menu();
         // popup() returns at once, where exec() would block the test until the menu closed.
         menu.popup(QPoint(1100, 40));
         // The menu has a window handle once it has been popped up, so this wait must come after
         // that call.
         EXPECT_TRUE(QTest::qWaitForWindowExposed(menu.windowHandle(), 5000));
     },
     [](Tour& t) {
         EXPECT_TRUE(t.entry.tray()->menu().isVisible());
         EXPECT_EQ(t.entry.menu().countText(), QStringLiteral("2 new messages"));
     },
     true},
    gallery("symbols", "SymbolsGallery.qml", [] { return QVariantMap{{QStringLiteral("names"), ombrel::iconNames()}}; },
            [](Tour& t) {
                ASSERT_TRUE(t.shown);
                // The gallery reports how many symbols it shows, which must equal the number of
                // names it was given.
                EXPECT_EQ(t.shown->property("shown").toInt(), ombrel::iconNames().size());
            }),
    // Chats pane: message bubbles in every tick state, an AI message folded
    // and unfolded, a day line, and the delivery list open.
    gallery("bubbles", "BubblesGallery.qml",
            [] { return bubbleGallery(false); },
            [](Tour& t) {
                ASSERT_TRUE(t.shown);
                // Ten matches the five replies in person and the five from the AI that
                // bubbleGallery makes.
                EXPECT_EQ(t.shown->property("bubbles").toInt(), 10);
                QObject* unfolded = t.shownItem("unfolded");
                ASSERT_TRUE(unfolded);
                // An unfolded message offers to fold again, so its text reads "Less".
                EXPECT_EQ(unfolded->property("model").value<QObject*>()->property("foldText").toString(),
                          QStringLiteral("Less"));
            }),
    gallery("delivery-list", "BubblesGallery.qml",
            [] { return bubbleGallery(true); },
            [](Tour& t) {
                QObject* listed = t.shownItem("listed");
                ASSERT_TRUE(listed);
                // The popover is looked for under the message's stamp, so one that belongs to
                // another message cannot be taken for it.
                QObject* stamp = listed->property("stampItem").value<QObject*>();
                ASSERT_TRUE(stamp);
                QObject* popover = testing_support::searchByName(stamp, QStringLiteral("deliveryPopover"));
                ASSERT_TRUE(popover);
                // The popover may open a little after the window is shown, so this waits up to
                // three seconds for it.
                EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 3000));
            }),
    // The chats pane: the conversation.
    conversationTicks(),
};

// Back to the plain window between stops.
void reset(Tour& t) {
    // Runs before each stop and once after the last. The pointer is cleared before the scene that
    // owns its window is released.
    t.shown = nullptr;
    // Galleries go before the Store changes below. For the conversation stop this also empties the
    // queue and closes the open thread.
    t.scene.reset();
    // Given a whole set, this replaces the pinned teams, where the stop for team headers pins one
    // by its id.
    t.store().setPinned(QSet<QString>());
    t.store().setCollapsed({});
    t.entry.tray()->menu().close();
    // The values found at the start, so these must have been read before the first reset.
    t.store().setStatus(t.status);
    t.store().setThreads(t.threads);
    t.store().setConnectedAIs({});
    t.store().setConnecting(std::nullopt);
    t.store().setConnectProblem(std::nullopt);
    t.store().setTriedInAI(false);
    t.store().setLeaving(std::nullopt);
    t.store().setComposing(false);
    t.store().setUpdate(std::nullopt);
    t.store().setUpdating(std::nullopt);
    t.store().setUpdateProblem(std::nullopt);
    // Takes the window from the setup page back to its panes, whichever stop opened it.
    t.store().setSetupDone(true);
    t.store().setPane(ombrel::Pane::chats);
    t.setModel("settings", false);
    t.setModel("invites", false);
    t.setModel("updates", false);
    // Undoes the small size of the "compact" stop.
    t.entry.window()->resize(820, 560);
}

// The style draws a control's face from the palette: in a popover too, it
// follows the look, also after the look changed with the popover made.
void expectFaceFollows(ombrel::AppEntry& entry, const QImage& shot, ombrel::Appearance look, const char* name) {
    auto* control = entry.window()->findChild<QQuickItem*>(QString::fromLatin1(name));
    ASSERT_TRUE(control) << name;
    // Samples a point 40 units from the right edge at half height. A control 200 wide and 30 high
    // is read at 160, 15, then moved to the window's coordinates. The result is used directly as a
    // pixel of the shot, which assumes a display scale of 1.
    const QPointF at = control->mapToScene(QPointF(control->width() - 40, control->height() / 2));
    const int lightness = shot.pixelColor(at.toPoint()).lightness();
    // Lightness runs from 0 to 255. A dark face must stay below 100 and a light one above 150, so
    // a middle grey fails in both looks.
    if (look == ombrel::Appearance::dark)
        EXPECT_LT(lightness, 100) << name;
    else
        EXPECT_GT(lightness, 150) << name;
}

TEST(ScreenshotTour, EveryStateLightAndDark) {
    // Declared first, so the folder is removed last, after all that uses it has gone.
    QTemporaryDir dir;
    for (const char* name : {"home", "config", "data", "state"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
    // The variables are set before the app is made and before its hub can start, so that both read
    // and write inside the temporary folder and not in the user's own.
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    qputenv("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    qputenv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
    testing_support::TeamWorld world;
    ASSERT_TRUE(world.start());
    // The address is known once the server has started, so this cannot move up to the other
    // variables.
    qputenv("KELVRA_DAVID_URL", QByteArray::fromStdString(world.base()));
    world.buildCore();
    // Adds a second thread to the core team, with one message from Ann.
    world.control("POST", "threads",
                  {{"id", "t-2"}, {"team", "core"}, {"subject", "Deploy"},
                   {"messages", {{{"from", "ann"}, {"text", "Ready?"}}}}});
    // Uses the same state folder as the environment above, so the app finds itself signed in when
    // it starts.
    world.signIn(dir.filePath(QStringLiteral("state")).toStdString());
    // Holds for the whole process, so it is undone after the tour.
    ombrel::Hub::setInstallRoot(QStringLiteral(OMBREL_STAGE));
    QDir().mkpath(kShots);

    {
        // The block ends the app before the hub is stopped and the team server goes.
        ombrel::AppEntry entry({{}, true, false});
        // Set before loading, so the window comes up on its panes and not on the setup page.
        entry.store().setSetupDone(true);
        ASSERT_TRUE(entry.load());
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.firstFrameShown(); }, 20000));
        // Starting the hub and getting its first reply takes longer than drawing a frame, hence
        // the longer limit.
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.store().threads().has_value(); }, 30000));
        Tour tour{entry};
        ASSERT_TRUE(tour.model());
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.store().status().has_value(); }, 30000));
        // Must come after the waits and before the first reset, which writes both values to the
        // Store. Taken too early, they would be empty and each reset would wipe the hub's replies.
        tour.status = entry.store().status();
        tour.threads = entry.store().threads();
        for (const ombrel::Appearance look : {ombrel::Appearance::light, ombrel::Appearance::dark}) {
            // The look changes in the running app, so the second pass also shows that views
            // already made follow it.
            entry.store().setAppearance(look);
            for (const Stop& stop : kStops) {
                const QString name = QString::fromLatin1(stop.name) + u'-' + ombrel::text(look);
                SCOPED_TRACE(name.toStdString());
                reset(tour);
                stop.enter(tour);
                // Gives bindings, layout and short animations time to settle before the check and
                // the shot.
                QTest::qWait(300);
                stop.check(tour);
                // The tray menu is a widget and is grabbed as one. Otherwise a gallery's own
                // window goes before the main one.
                const QImage shot = stop.menu  ? entry.tray()->menu().grab().toImage()
                                    : tour.shown ? tour.shown->grabWindow()
                                                 : entry.window()->grabWindow();
                EXPECT_FALSE(shot.isNull());
                // Compared as a string view because the name is a plain character pointer, for
                // which == would compare addresses.
                if (std::string_view(stop.name) == "settings")
                    expectFaceFollows(entry, shot, look, "receiverPicker");
                EXPECT_TRUE(shot.save(kShots + u'/' + name + QStringLiteral(".png")));
            }
        }
        // Releases the last scene while the engine and the Store still exist; its deleter may need
        // both.
        reset(tour);
    }
    ombrel::Hub::setInstallRoot(std::nullopt);
    // The hub is a process of its own and its id is read from a file in the state folder. If the
    // file cannot be opened, there is nothing to stop.
    QFile hub(dir.filePath(QStringLiteral("state/hub.json")));
    if (hub.open(QIODevice::ReadOnly)) {
        const qint64 pid = QJsonDocument::fromJson(hub.readAll()).object().value(u"pid").toInteger();
        // A missing id reads as 0. The test for a positive number matters, since kill() with 0 or
        // a negative number can signal whole groups of processes.
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    // The server goes last, after the hub has been told to end.
    world.stop();
}

}  // namespace
