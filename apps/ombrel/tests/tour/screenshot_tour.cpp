// The screenshot tour: the app's entry in this process on a desktop of its
// own (Xvfb, a private D-Bus, trayer), against the local team server and the
// staged hub. Each stop of the table puts the app in one state, checks it by
// its properties and saves the window (or the tray menu) as a PNG, light and
// dark, into build/<preset>/screenshots/. A new view adds one line to the
// table.
#include "app_entry.h"
#include "chats/chat_values.h"
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "pieces/icons.h"
#include "pieces/id_list_model.h"
#include "people_tour.h"
#include "environment/place_values.h"
#include "place_tour.h"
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
#include <QMetaEnum>
#include <QMimeData>
#include <QPalette>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string_view>

#include <signal.h>

namespace {

const QString kShots = QStringLiteral(OMBREL_SCREENSHOTS);

struct Tour {
    ombrel::AppEntry& entry;
    // The local team server the hub talks to.
    const testing_support::TeamWorld* world = nullptr;
    ombrel::Store& store() { return entry.store(); }
    QObject* root() { return entry.window()->findChild<QObject*>(QStringLiteral("rootView")); }
    QObject* model() { return root() ? root()->property("model").value<QObject*>() : nullptr; }
    void setModel(const char* name, const QVariant& value) {
        if (QObject* m = model())
            m->setProperty(name, value);
    }
    // A property of the model of a view that is on screen.
    QVariant viewModel(const char* view, const char* property) {
        QObject* item = entry.window()->findChild<QObject*>(QString::fromLatin1(view));
        QObject* m = item ? item->property("model").value<QObject*>() : nullptr;
        return m ? m->property(property) : QVariant();
    }
    // The hub's replies as the tour found them, put back between stops.
    std::optional<ombrel::Status> status = {};
    std::optional<ombrel::Threads> threads = {};
    // What a stop made for its shot, kept until the next stop; and the
    // window it shows, shot instead of the main one (a gallery of pieces no
    // pane hosts yet).
    std::shared_ptr<void> scene = {};
    QQuickWindow* shown = nullptr;
    QObject* shownItem(const char* name) {
        return shown ? shown->findChild<QObject*>(QString::fromLatin1(name)) : nullptr;
    }
};

// One stop: how to get there, and what must hold there. `menu` stops shoot
// the tray menu instead of the window.
struct Stop {
    const char* name;
    std::function<void(Tour&)> enter;
    std::function<void(Tour&)> check;
    bool menu = false;
};


// The update popover showing a problem under the offer's row.
Stop updateProblem(const char* name, const ombrel::UpdateError& error) {
    const QString text = error.text();
    return {name,
            [text](Tour& t) {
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
    return {name,
            [ai](Tour& t) {
                t.store().setSetupDone(false);
                t.store().setAI(ai);
                t.store().setConnectedAIs({{ai, QStringLiteral("Connected, version 2.6.0.")}});
            },
            [ai](Tour& t) {
                EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("setup"));
                EXPECT_EQ(t.viewModel("setupView", "connectBody").toString(),
                          ai == ombrel::AIChoice::other ? QStringLiteral("address") : QStringLiteral("result"));
            }};
}

// The look of a window the tour makes beside the app's own. The Theme sets
// the look as the application palette, and the main window takes it when
// the palette changes; a window made after the change starts from the
// style's own palette, which is light, so its buttons, fields, combo boxes
// and progress tracks would be light in the dark look. Handed the same
// change, its items take the application palette as the main window's did.
// Menus and questions take the window's own palette when they are made, so
// the window's palette gets the application's colours too, and a gallery
// with menus or questions makes its content only after that (`looked`).
void followLook(QQuickWindow* window) {
    if (!window)
        return;
    QEvent change(QEvent::ApplicationPaletteChange);
    QCoreApplication::sendEvent(window, &change);
    QObject* palette = window->property("palette").value<QObject*>();
    if (!palette)
        return;
    const QPalette app = QGuiApplication::palette();
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    for (const auto& [name, group] : {std::pair{"active", QPalette::Active}, std::pair{"inactive", QPalette::Inactive},
                                      std::pair{"disabled", QPalette::Disabled}}) {
        QObject* colors = palette->property(name).value<QObject*>();
        if (!colors)
            continue;
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            // The colour group's properties are the roles' names, lower-case first.
            QByteArray key = roles.valueToKey(role);
            if (key.isEmpty())
                continue;
            key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
            if (colors->metaObject()->indexOfProperty(key.constData()) >= 0)
                colors->setProperty(key.constData(), app.color(group, QPalette::ColorRole(role)));
        }
    }
}

// A sheet of pieces that no pane shows: a gallery QML file of the tests
// loaded into the app's own engine, so that its Theme follows the look, and
// shot as its own window in the main window's palette.
Stop gallery(const char* name, const char* file, std::function<QVariantMap()> properties,
             std::function<void(Tour&)> check) {
    return {name,
            [file, properties](Tour& t) {
                QQmlComponent component(&t.entry.engine(),
                                        QUrl::fromLocalFile(QStringLiteral(OMBREL_GALLERIES "/") + QString::fromLatin1(file)));
                QObject* made = component.createWithInitialProperties(properties());
                ASSERT_TRUE(made) << component.errorString().toStdString();
                std::shared_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(made));
                ASSERT_TRUE(window);
                t.scene = window;
                t.shown = window.get();
                followLook(t.shown);
                // A gallery that waits for the look makes its content now,
                // its menus and questions in the look's palette.
                if (t.shown->property("looked").isValid())
                    t.shown->setProperty("looked", true);
                t.shown->show();
                EXPECT_TRUE(QTest::qWaitForWindowExposed(t.shown, 5000));
            },
            std::move(check)};
}

// A continuation the hub keeps for the tour, fresh for each look.
void seedContinuation(const char* id) {
    QFile file(QFile::decodeName(qgetenv("KELVRA_DAVID_LISTENER_HOME")) + QStringLiteral("/work-answers.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QJsonObject answer{{QStringLiteral("id"), QString::fromLatin1(id)},
                       {QStringLiteral("subject"), QStringLiteral("Cache store")},
                       {QStringLiteral("question"), QStringLiteral("Which store should the cache use?")},
                       {QStringLiteral("blocking"), QStringLiteral("The cache layer")},
                       {QStringLiteral("answer"), QStringLiteral("Redis, with a one-hour expiry.")},
                       {QStringLiteral("from"), QStringLiteral("ann")},
                       {QStringLiteral("thread"), QStringLiteral("t-1")},
                       {QStringLiteral("at"), 1700000000}};
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("answers"), QJsonObject{{QString::fromLatin1(id), answer}}}})
                   .toJson());
}

ombrel::AnswerContinuation tourAnswer(const char* id) {
    return ombrel::AnswerContinuation{QString::fromLatin1(id), QStringLiteral("t-1"), QStringLiteral("Cache store"),
                                      QStringLiteral("Which store should the cache use?"),
                                      QStringLiteral("The cache layer"), QStringLiteral("Redis, with a one-hour expiry."),
                                      QStringLiteral("ann")};
}

// A continue sheet pressed: it ends with an outcome or an error. The chat
// list's own sheet, opened by its "Continue with answer" as a press would;
// the answer stays in the list while the sheet shows.
Stop continueStop(const char* name, const char* id, bool seeded) {
    return {name,
            [id, seeded](Tour& t) {
                if (seeded)
                    seedContinuation(id);
                ombrel::Store& store = t.store();
                // The sheet closes (the list keeps the answer it shows) and
                // the answer goes.
                t.scene = std::shared_ptr<void>(nullptr, [&t, &store](void*) {
                    if (QObject* list = t.entry.window()->findChild<QObject*>(QStringLiteral("chatsView")))
                        QMetaObject::invokeMethod(list->property("model").value<QObject*>(), "stopContinuing");
                    store.setContinuations({});
                });
                store.setContinuations({tourAnswer(id)});
                t.entry.window()->resize(900, 760);
                store.setPane(ombrel::Pane::chats);
                QObject* list = nullptr;
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    list = t.entry.window()->findChild<QObject*>(QStringLiteral("chatsView"));
                    return list && testing_support::searchByName(t.entry.window(), QStringLiteral("continueButton"));
                }, 5000));
                QMetaObject::invokeMethod(list->property("model").value<QObject*>(), "continueWith",
                                          Q_ARG(QString, QString::fromLatin1(id)));
            },
            [seeded](Tour& t) {
                QObject* popover = testing_support::searchByName(t.entry.window(), QStringLiteral("continuePopover"));
                ASSERT_TRUE(popover);
                ASSERT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
                QObject* sheet = testing_support::searchByName(t.entry.window(), QStringLiteral("continueSheet"));
                QObject* model = sheet ? sheet->property("model").value<QObject*>() : nullptr;
                ASSERT_TRUE(model);
                QMetaObject::invokeMethod(model, "submit");
                ASSERT_TRUE(QTest::qWaitFor([&] { return !model->property("busy").toBool(); }, 10000));
                if (seeded) {
                    EXPECT_TRUE(model->property("outcomeShown").toBool()) << model->property("error").toString().toStdString();
                    EXPECT_EQ(model->property("closeTitle").toString(), QStringLiteral("Done"));
                } else {
                    EXPECT_EQ(model->property("error").toString(),
                              QStringLiteral("That answer has already been handed off or is unavailable."));
                }
                EXPECT_TRUE(popover->property("opened").toBool()) << "the sheet stays with its outcome or error";
            }};
}

std::shared_ptr<void> withServerTeam(Tour& t, const char* level);

// The tour's conversation in the team "Atlas" (withServerTeam): ann asked,
// the user's AI shared the answer (so it can be corrected), bo is in the
// team but not in the conversation (so it can be handed off).
const char* const kAtlasThread = "atlas-cache";

// The chats pane with the tour's conversation open in the real window, then
// `sheet` opens one of its sheets on the conversation's model. The sheet
// closes, the conversation goes and the team with it after the stop.
Stop conversationSheet(const char* name, std::function<void(QObject*)> sheet, std::function<void(Tour&)> check) {
    return {name,
            [sheet](Tour& t) {
                using Json = testing_support::TeamWorld::Json;
                ombrel::Store& store = t.store();
                std::shared_ptr<void> server = withServerTeam(t, "member");
                static bool made = false;
                if (!made) {
                    made = true;
                    const double now = double(QDateTime::currentSecsSinceEpoch());
                    t.world->control(
                        "POST", "threads",
                        {{"id", kAtlasThread},
                         {"team", "place-tour"},
                         {"subject", "Cache store"},
                         {"participants", {"local", "ann"}},
                         {"linked_answer_seq", 2},
                         {"messages",
                          Json::array({{{"from", "ann"}, {"text", "Which store should the cache use?"}, {"at", now - 7200}},
                                       {{"from", "local"},
                                        {"text", "Redis."},
                                        {"for_person", "Redis, with a one-hour expiry: the thread list reads it on every open."},
                                        {"at", now - 3600}}})}});
                }
                t.scene = std::shared_ptr<void>(nullptr, [&store, server](void*) mutable {
                    store.select(std::nullopt);
                    server.reset();
                });
                QCoro::waitFor(store.refresh());
                t.entry.window()->resize(900, 760);
                QTest::mouseMove(t.entry.window(), QPoint(120, 740));
                store.setPane(ombrel::Pane::chats);
                store.select(QString::fromLatin1(kAtlasThread));
                QObject* model = nullptr;
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    QObject* detail = testing_support::searchByName(t.entry.window(), QStringLiteral("threadDetail"));
                    model = detail ? detail->property("model").value<QObject*>() : nullptr;
                    return model && model->property("threadId").toString() == QString::fromLatin1(kAtlasThread) &&
                           model->property("menuShown").toBool();
                }, 20000));
                sheet(model);
            },
            std::move(check)};
}

// The model of the sheet item of the real window with this name, once its
// popover opened.
QObject* windowSheetModel(Tour& t, const char* popover, const char* sheet) {
    QObject* host = testing_support::searchByName(t.entry.window(), QString::fromLatin1(popover));
    if (!host || !QTest::qWaitFor([&] { return host->property("opened").toBool(); }, 5000))
        return nullptr;
    QObject* item = testing_support::searchByName(t.entry.window(), QString::fromLatin1(sheet));
    return item ? item->property("model").value<QObject*>() : nullptr;
}

// ---- The team brief panel: one stop per situation of the panel.

// The panel's gallery window and the environment as the tour had it, put
// back when the stop ends.
struct BriefScene {
    std::shared_ptr<void> window;
    ombrel::Store* store = nullptr;
    std::optional<ombrel::EnvironmentReply> environment;
    ~BriefScene() {
        if (!store)
            return;
        store->setEnvironment(environment);
        store->editBriefDrafts([](QMap<QString, ombrel::BriefDraft>& drafts) { drafts.remove(QStringLiteral("core")); });
    }
};

ombrel::BriefSnapshot briefRevision(qint64 revision, const char* document, const char* editor = "local") {
    ombrel::BriefSnapshot b;
    b.revision = revision;
    b.document = QString::fromUtf8(document);
    b.editor = QString::fromUtf8(editor);
    b.updated = QDateTime::currentSecsSinceEpoch() - 3600.0 * revision;
    return b;
}

const char* const kBriefText =
    "Ship the cache layer this week.\n\n## Outcome\nThe hub answers a repeated read from the cache in under 5 ms.\n\n"
    "## Where to look\n- crew-bell/cache\n- the cache benchmark";

// The team "core" with this level and brief, in the Store's environment.
void setCoreTeam(Tour& t, const char* level, const ombrel::BriefSnapshot& brief) {
    std::optional<ombrel::EnvironmentReply> environment = t.store().environment();
    if (!environment)
        return;
    for (ombrel::EnvironmentTeam& team : environment->david) {
        if (team.id == QStringLiteral("core")) {
            team.level = QString::fromUtf8(level);
            team.brief = brief;
        }
    }
    t.store().setEnvironment(environment);
}

// The panel, its details loaded from the hub, then taken off the hub's
// loop so that `situation` alone says what it shows.
Stop briefStop(const char* name, std::function<void(Tour&, ombrel::BriefPanelModel&)> situation,
               std::function<void(Tour&, ombrel::BriefPanelModel&)> check) {
    Stop shown = gallery(name, "BriefPanelGallery.qml", [] { return QVariantMap(); }, nullptr);
    return {name,
            [enter = shown.enter](Tour& t) {
                auto scene = std::make_shared<BriefScene>();
                scene->store = &t.store();
                scene->environment = t.store().environment();
                enter(t);
                scene->window = t.scene;
                t.scene = scene;
            },
            [situation, check](Tour& t) {
                QObject* panel = t.shownItem("panel");
                ASSERT_TRUE(panel);
                auto* model = panel->property("model").value<ombrel::BriefPanelModel*>();
                ASSERT_TRUE(model && model->session());
                ASSERT_TRUE(QTest::qWaitFor([&] { return model->session()->hasDetails(); }, 20000));
                model->disappear();
                situation(t, *model);
                QCoreApplication::processEvents();
                check(t, *model);
            }};
}

QString briefStatus(Tour& t) {
    QObject* status = t.shownItem("statusText");
    return status ? status->property("text").toString() : QString();
}

std::vector<Stop> briefStops() {
    using ombrel::BriefDetails;
    using ombrel::BriefPanelModel;
    using ombrel::BriefSnapshot;
    const auto details = [](const BriefSnapshot& brief, QList<BriefSnapshot> history = {},
                            QList<BriefDetails::Proposal> proposals = {}) {
        return BriefDetails{brief, std::move(history), std::move(proposals), std::nullopt};
    };
    const auto published = [details](Tour& t, BriefPanelModel& m, const char* level) {
        const BriefSnapshot now = briefRevision(3, kBriefText);
        setCoreTeam(t, level, now);
        m.session()->setDetails(details(now, {now, briefRevision(2, "Ship the cache layer.", "ann"),
                                              briefRevision(1, "Ship the cache.", "ann")}));
    };
    const auto face = [](const char* expected) {
        return [expected](Tour&, BriefPanelModel& m) { EXPECT_EQ(m.face(), QString::fromUtf8(expected)); };
    };
    return {
        briefStop("brief-empty-member",
                  [details](Tour& t, BriefPanelModel& m) {
                      setCoreTeam(t, "member", BriefSnapshot());
                      m.session()->setDetails(details(BriefSnapshot()));
                  },
                  [](Tour& t, BriefPanelModel& m) {
                      EXPECT_EQ(m.face(), QStringLiteral("editor"));
                      EXPECT_TRUE(t.shownItem("placeholder")->property("visible").toBool());
                      EXPECT_EQ(briefStatus(t), QString());
                  }),
        briefStop("brief-empty-guest",
                  [details](Tour& t, BriefPanelModel& m) {
                      setCoreTeam(t, "guest", BriefSnapshot());
                      m.session()->setDetails(details(BriefSnapshot()));
                  },
                  face("empty")),
        briefStop("brief-editing",
                  [published](Tour& t, BriefPanelModel& m) {
                      published(t, m, "member");
                      // The focus without taking a hold on the hub.
                      m.session()->setFocusOnly(true);
                      t.shownItem("briefEditor")->setProperty("focus", true);
                  },
                  [](Tour& t, BriefPanelModel&) {
                      EXPECT_EQ(briefStatus(t), QStringLiteral("Editing. Click anywhere outside the box to save."));
                      EXPECT_TRUE(t.shownItem("counter")->property("visible").toBool());
                  }),
        briefStop("brief-saving",
                  [published](Tour& t, BriefPanelModel& m) {
                      published(t, m, "member");
                      // A job that takes a second keeps the queue busy.
                      m.session()->perform([]() -> QCoro::Task<> {
                          QTimer timer;
                          timer.setSingleShot(true);
                          timer.start(1000);
                          co_await qCoro(&timer, &QTimer::timeout);
                      });
                  },
                  [](Tour& t, BriefPanelModel&) { EXPECT_EQ(briefStatus(t), QStringLiteral("Saving…")); }),
        briefStop("brief-held",
                  [published, details](Tour& t, BriefPanelModel& m) {
                      published(t, m, "member");
                      BriefSnapshot now = briefRevision(3, kBriefText);
                      now.hold = ombrel::BriefHold{QStringLiteral("ann"), QStringLiteral("person"),
                                                   double(QDateTime::currentSecsSinceEpoch() + 600)};
                      m.session()->setDetails(details(now));
                  },
                  [](Tour& t, BriefPanelModel& m) {
                      EXPECT_EQ(m.face(), QStringLiteral("reading"));
                      EXPECT_EQ(briefStatus(t), QStringLiteral("ann is editing. You can edit when they finish."));
                  }),
        briefStop("brief-preview",
                  [published](Tour& t, BriefPanelModel& m) {
                      published(t, m, "member");
                      m.session()->setPreview(briefRevision(2, "Ship the cache layer.", "ann"));
                  },
                  [](Tour& t, BriefPanelModel& m) {
                      EXPECT_EQ(m.bar(), QStringLiteral("preview"));
                      EXPECT_TRUE(t.shownItem("revertButton")->property("visible").toBool());
                  }),
        briefStop("brief-conflict",
                  [published](Tour& t, BriefPanelModel& m) {
                      published(t, m, "member");
                      m.writeDraft(QStringLiteral("Ship the cache layer and its benchmark this week."));
                      m.session()->setConflict(briefRevision(4, "Ship the cache next week.", "ann"));
                  },
                  [](Tour& t, BriefPanelModel& m) {
                      EXPECT_EQ(m.face(), QStringLiteral("reading"));
                      EXPECT_TRUE(t.shownItem("conflictBar")->property("visible").toBool());
                      EXPECT_EQ(t.shownItem("readingText")->property("text").toString(),
                                QStringLiteral("Ship the cache layer and its benchmark this week."));
                  }),
    };
}

// The situations one by one, for the table of stops.
Stop briefSituation(size_t index) {
    static const std::vector<Stop> all = briefStops();
    return all.at(index);
}

// The chats pane's conversation: a thread whose replies show each tick, one
// reply still sending and one the hub refused, in the conversation view on
// a window of the app's engine (no chats pane hosts it yet). The thread is
// the Store's open one for the stop only.
// The guide: the spotlight in the real window (the tour's user has teams,
// as after a replay), the coached new-team sheet at a step, a guide card.
QQuickItem* guideItem(Tour& t, const char* name) {
    return qobject_cast<QQuickItem*>(testing_support::searchByName(t.entry.window(), QString::fromLatin1(name)));
}

Stop guideSpotlightStop() {
    return {"guide-spotlight",
            [](Tour& t) {
                t.store().setPane(ombrel::Pane::environment);
                t.store().setSpotlight(true);
            },
            [](Tour& t) {
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    QQuickItem* note = guideItem(t, "spotlightNote");
                    return note && note->opacity() == 1;
                }, 5000));
                QQuickItem* spotlight = guideItem(t, "guideSpotlight");
                ASSERT_TRUE(spotlight);
                EXPECT_TRUE(spotlight->property("settled").toBool());
                EXPECT_FALSE(spotlight->property("target").toRectF().isEmpty());
            }};
}

Stop guideSheetStop(const char* name, int step, const char* part) {
    return {name,
            [step](Tour& t) {
                t.store().setPane(ombrel::Pane::environment);
                t.store().setSpotlight(true);
                t.store().setGuideStartsNewTeam(true);
                QObject* sheet = testing_support::searchByName(t.entry.window(), QStringLiteral("newTeamSheet"));
                ASSERT_TRUE(sheet);
                ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000));
                QObject* model = sheet->property("model").value<QObject*>();
                ASSERT_TRUE(model);
                if (step >= 1) {
                    model->setProperty("name", QStringLiteral("Launch"));
                    QMetaObject::invokeMethod(model, "advance");
                }
                if (step >= 2)
                    QMetaObject::invokeMethod(model, "advance");
            },
            [part](Tour& t) {
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    QQuickItem* wrapper = guideItem(t, part);
                    QQuickItem* note = wrapper ? wrapper->property("note").value<QQuickItem*>() : nullptr;
                    return note && note->opacity() == 1;
                }, 5000)) << part;
                EXPECT_EQ(guideItem(t, "guideSpotlight"), nullptr) << "the spotlight has gone";
            }};
}

Stop guideCardStop(const char* name, ombrel::GuideCard::Kind kind, bool invited, const char* title) {
    return {name,
            [kind, invited](Tour& t) {
                t.entry.window()->resize(820, 720);
                t.store().setGuideCard(ombrel::GuideCard{.id = QUuid::createUuid(),
                                                         .kind = kind,
                                                         .invited = invited,
                                                         .team = QStringLiteral("Launch"),
                                                         .teammate = QStringLiteral("ann")});
            },
            [title](Tour& t) {
                QObject* sheet = testing_support::searchByName(t.entry.window(), QStringLiteral("guideCardSheet"));
                ASSERT_TRUE(sheet);
                ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000));
                QQuickItem* heading = guideItem(t, "cardTitle");
                ASSERT_TRUE(heading);
                EXPECT_EQ(heading->property("text").toString(), QString::fromUtf8(title));
            }};
}

Stop conversationTicks() {
    return {"conversation-ticks",
            [](Tour& t) {
                const double now = double(QDateTime::currentSecsSinceEpoch());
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
                view.receipts = {{QStringLiteral("ann"), 4, 2, 0}, {QStringLiteral("bo"), 3, 2, 0}};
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
                followLook(t.shown);
                t.shown->show();
                EXPECT_TRUE(QTest::qWaitForWindowExposed(t.shown, 5000));
            },
            [](Tour& t) {
                QObject* detail = t.shownItem("threadDetail");
                ASSERT_TRUE(detail);
                QObject* model = detail->property("model").value<QObject*>();
                ASSERT_TRUE(model);
                EXPECT_EQ(model->property("subject").toString(), QStringLiteral("Cache rollout"));
                EXPECT_EQ(t.shownItem("messageList")->property("count").toInt(), 6);
            }};
}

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
                auto gallery = std::make_shared<testing_support::TeamHeaderGallery>(
                    t.entry.engine(), t.store(),
                    QList<testing_support::GalleryTeam>{{QStringLiteral("core"), QStringLiteral("Core"), 3},
                                                        {QStringLiteral("ops"), QStringLiteral("Ops"), 0},
                                                        {QStringLiteral("web"), QStringLiteral("Web"), 12},
                                                        {QStringLiteral("design"), QStringLiteral("Design"), 0}});
                QQuickWindow* window = gallery->window();
                if (!window)
                    return;
                followLook(window);
                auto files = std::make_shared<QMimeData>();
                files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"))});
                QQuickItem* ops = gallery->row(QStringLiteral("ops"));
                const QPoint over = ops->mapToScene(QPointF(ops->width() / 2, ops->height() / 2)).toPoint();
                QDragEnterEvent enter(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
                QCoreApplication::sendEvent(window, &enter);
                QDragMoveEvent move(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
                QCoreApplication::sendEvent(window, &move);
                t.shown = window;
                t.scene = std::make_shared<std::pair<std::shared_ptr<testing_support::TeamHeaderGallery>,
                                                     std::shared_ptr<QMimeData>>>(gallery, files);
            },
            [](Tour& t) {
                ASSERT_TRUE(t.shown);
                const auto child = [&](const char* team, const char* name) {
                    QObject* row = testing_support::searchByName(t.shown, QStringLiteral("team:") + QString::fromLatin1(team));
                    QObject* found = row ? testing_support::searchByName(row, QString::fromLatin1(name)) : nullptr;
                    EXPECT_TRUE(found) << team << ' ' << name;
                    return found ? found : t.shown;
                };
                EXPECT_TRUE(child("core", "pinMark")->property("visible").toBool());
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
    const double at = double(QDateTime::currentSecsSinceEpoch()) - 3600;
    const auto message = [at](qint64 seq, const char* from, const char* summary, bool inPerson) {
        return Message{.seq = seq, .from = QString::fromUtf8(from), .kind = QStringLiteral("note"),
                       .summary = QString::fromUtf8(summary), .created = at + double(seq) * 60, .inPerson = inPerson};
    };
    const char* texts[] = {"On my way", "Sent, nobody has it", "Their AIs have it", "Everyone read it",
                           "This one did not go out"};
    const Tick ticks[] = {Tick::sending, Tick::sent, Tick::delivered, Tick::read, Tick::failed};
    QVariantList replies;
    QVariantList aiReplies;
    QVariantList tickers;
    for (int i = 0; i < 5; ++i) {
        replies.append(QVariant::fromValue(message(i + 1, "me", texts[i], true)));
        aiReplies.append(QVariant::fromValue(message(i + 10, "me", texts[i], false)));
        tickers.append(QVariant::fromValue(Ticker{ticks[i], {}, ticks[i] == Tick::failed}));
    }
    Message ai = message(20, "ann", "Refactored the parser and fixed the flaky test", false);
    ai.forPerson = QStringLiteral("The parser change is in; the flaky test is fixed.");
    ai.body = QStringLiteral("Split the tokenizer out of the parser, added a table of edge cases and pinned "
                             "the clock in the scheduling test.");
    ai.kind = QStringLiteral("question");
    ai.links = QList<Link>{{QStringLiteral("https://example.com/pr/12"), QStringLiteral("Pull request 12"),
                            QStringLiteral("GitHub")}};
    const QList<Delivery> four = {{QStringLiteral("ann"), Tick::read, true, true},
                                  {QStringLiteral("bo"), Tick::read, true, false},
                                  {QStringLiteral("cy"), Tick::delivered},
                                  {QStringLiteral("di"), Tick::sent}};
    return QVariantMap{{QStringLiteral("replies"), replies},
                       {QStringLiteral("aiReplies"), aiReplies},
                       {QStringLiteral("tickers"), tickers},
                       {QStringLiteral("ai"), QVariant::fromValue(ai)},
                       {QStringLiteral("listed"), QVariant::fromValue(message(30, "me", "Release is tagged", true))},
                       {QStringLiteral("listTicker"), QVariant::fromValue(Ticker{Tick::sent, four, false})},
                       {QStringLiteral("day"), at},
                       {QStringLiteral("openList"), openList}};
}

// The parts pane: one team with a part in each plan, one with two parts and
// one without; the parts as the hub sent them come back when the stop ends.
QList<ombrel::PartsTeam> tourParts() {
    using ombrel::Part;
    const auto q = [](const char* text) { return QString::fromUtf8(text); };
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const auto part = [&](const char* id, const char* summary, const char* user, const char* stage) {
        Part p{.id = q(id), .summary = q(summary)};
        if (user)
            p.username = q(user);
        if (stage)
            p.stage = q(stage);
        p.since = now - 5400;
        return p;
    };
    Part building = part("b1", "Cache layer for the thread list", "ann", "building");
    building.branch = q("ann/thread-cache");
    building.paths = QStringList{q("src/cache.cpp"), q("src/cache.h")};
    Part waiting = part("b2", "Evict stale threads", "local", nullptr);
    waiting.branch = q("local/evict");
    waiting.waitsFor = QStringList{q("b1"), q("gone")};
    waiting.goesWith = QList<ombrel::GoesWith>{{.id = q("b1"), .needs = true, .files = QStringList{q("src/cache.h")}}};
    waiting.paths = QStringList{q("src/cache.h"), q("src/evict.cpp")};
    Part joining = part("j1", "Retry failed uploads", "bo", "ready");
    joining.joinsWith = QStringList{q("r2"), q("r3")};
    joining.joining = ombrel::Joining{.by = q("local"), .at = now - 300, .into = q("main")};
    Part joined = part("d1", "Sidebar pin button", "ann", "joined");
    joined.joined = ombrel::Joined{.by = q("ann"), .at = now - 7200, .into = q("main"),
                                   .link = q("https://example.test/pull/12")};
    Part group = part("r1", "Thread list paging", "local", "ready");
    group.joinsWith = QStringList{q("b1"), q("r2")};
    group.goesWith = QList<ombrel::GoesWith>{{.id = q("b1"), .neededBy = true, .files = QStringList{q("src/list.cpp")}},
                                             {.id = q("r2"), .files = QStringList{q("src/list.cpp")}}};
    group.paths = QStringList{q("src/list.cpp"), q("src/list.h"), q("tests/list_test.cpp")};
    group.ready = ombrel::Ready{.via = q("github"), .url = q("https://example.test/pull/14")};
    Part groupReady = part("r2", "Unread counts per team", "bo", "ready");
    groupReady.joinsWith = QStringList{q("r5")};
    Part own = part("r3", "Dark mode icons", "ann", "ready");
    own.ready = ombrel::Ready{.via = q("github"), .url = q("https://example.test/pull/15"), .where = q("Pull request 15")};
    Part bundle = part("r4", "Team brief wording", "bo", "ready");
    bundle.ready = ombrel::Ready{.via = q("kelvra")};
    Part other = part("r5", "Badge colours", "ann", "ready");
    return {ombrel::PartsTeam{q("core"), q("Core"), {building, waiting, joining, joined, group, groupReady, own, bundle, other}},
            ombrel::PartsTeam{q("web"), q("Web"), {part("w1", "Login page", "ann", "ready"), part("w2", "Sign-up form", "local", nullptr)}},
            ombrel::PartsTeam{q("docs"), q("Docs"), {}}};
}

// The parts pane on the tour's parts (or those given) with a part selected;
// `more` runs once the pane is on screen.
Stop partsPane(const char* name, std::optional<QString> selected, const char* card,
               std::function<QList<ombrel::PartsTeam>()> parts = tourParts, std::function<void(Tour&)> more = nullptr,
               std::function<void(Tour&)> check = nullptr) {
    return {name,
            [selected, parts, more](Tour& t) {
                ombrel::Store& store = t.store();
                struct Put {
                    ombrel::Store& store;
                    QList<ombrel::PartsTeam> parts;
                    std::optional<QString> selected;
                    std::shared_ptr<QMimeData> files = {};
                };
                auto put = std::shared_ptr<Put>(new Put{store, store.parts(), store.selectedPart()}, [](Put* p) {
                    p->store.setParts(p->parts);
                    p->store.setSelectedPart(p->selected);
                    delete p;
                });
                t.scene = put;
                store.setParts(parts());
                store.setSelectedPart(selected);
                store.setPane(ombrel::Pane::parts);
                QTest::qWait(100);
                if (more)
                    more(t);
            },
            [card, check](Tour& t) {
                const auto text = [&](const char* item) {
                    QObject* found = testing_support::searchByName(t.entry.window(), QString::fromLatin1(item));
                    return found ? found->property("text").toString() : QString();
                };
                if (card)
                    EXPECT_EQ(text("planTitle"), QString::fromLatin1(card));
                else
                    EXPECT_FALSE(testing_support::searchByName(t.entry.window(), QStringLiteral("partDetail")));
                if (check)
                    check(t);
            }};
}

// Files dragged over a team header of the parts list: the accent bar.
void dragFilesOver(Tour& t, const char* team) {
    QQuickItem* header = qobject_cast<QQuickItem*>(
        testing_support::searchByName(t.entry.window(), QStringLiteral("team:") + QString::fromLatin1(team)));
    ASSERT_TRUE(header);
    auto files = std::make_shared<QMimeData>();
    files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"))});
    const QPoint over = header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint();
    QDragEnterEvent enter(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(t.entry.window(), &enter);
    QDragMoveEvent move(over, Qt::CopyAction, files.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(t.entry.window(), &move);
    t.scene = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<QMimeData>>>(t.scene, files);
}

// A gallery of the people section or a team sheet over the teams of
// people_tour.h, the environment put back after the stop.
Stop peopleGallery(const char* name, const char* file, QVariantMap properties, bool refused,
                   std::function<void(Tour&)> check) {
    const Stop shown = gallery(name, file, [properties] { return properties; }, std::move(check));
    return {name,
            [shown, refused](Tour& t) {
                std::shared_ptr<void> teams = testing_support::withPeopleTeams(t.store(), refused);
                shown.enter(t);
                // The window goes after the teams, so that it never shows a team that is gone.
                t.scene = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(t.scene, teams);
            },
            shown.check};
}

// Transfer rows in every state: the place shows a transfer only while it
// runs, and the server holds none of them still for a shot.
Stop filesGallery(const char* name, std::function<void(Tour&)> check) {
    const auto properties = [] {
        using ombrel::Transfer;
        const auto text = [](const char* t) { return QString::fromUtf8(t); };
        const QList<Transfer> transfers{
            {.id = text("t-1"), .kind = text("upload"), .name = text("screenshot.png"), .size = 512000,
             .state = text("waiting")},
            {.id = text("t-2"), .kind = text("upload"), .name = text("build.zip"), .size = 7340032,
             .state = text("checking")},
            {.id = text("t-3"), .kind = text("upload"), .name = text("demo.mp4"), .size = 52428800, .done = 22020096,
             .state = text("sending")},
            {.id = text("t-4"), .kind = text("download"), .name = text("design-review.pdf"), .size = 2411724,
             .done = 943718, .state = text("receiving")},
            {.id = text("t-5"), .kind = text("upload"), .name = text("notes.txt"), .size = 2048, .done = 2048,
             .state = text("done")},
            {.id = text("t-6"), .kind = text("download"), .name = text("release-notes.md"),
             .path = text("/home/you/Downloads/release-notes.md"), .size = 18432, .done = 18432,
             .state = text("done")},
            {.id = text("t-7"), .kind = text("upload"), .name = text("disk.iso"), .size = 6442450944, .done = 0,
             .state = text("failed"), .error = text("The largest file is 5368709120 bytes")},
        };
        QVariantList transferList;
        for (const Transfer& tr : transfers)
            transferList.append(QVariant::fromValue(tr));
        return QVariantMap{{QStringLiteral("transfers"), transferList}};
    };
    return gallery(name, "FilesGallery.qml", properties, std::move(check));
}

// The model of a gallery's row.
QObject* galleryRowModel(Tour& t, const char* name) {
    QObject* row = t.shown ? testing_support::searchByName(t.shown, QString::fromLatin1(name)) : nullptr;
    return row ? row->property("model").value<QObject*>() : nullptr;
}

// The environment pane with the environment (and transfers) a stop sets,
// the hub's own put back after the shot.
Stop environmentPane(const char* name, std::function<void(ombrel::Store&)> set,
                     std::function<void(Tour&)> check) {
    return {name,
            [set](Tour& t) {
                ombrel::Store& store = t.store();
                t.scene = std::shared_ptr<void>(
                    nullptr, [&store, environment = store.environment(), transfers = store.transfers(),
                              place = store.place()](void*) {
                        store.setEnvironment(environment);
                        store.setTransfers(transfers);
                        store.setPlace(place);
                    });
                set(store);
                store.setPane(ombrel::Pane::environment);
            },
            std::move(check)};
}

// The Environment pane on the tour's team "Atlas" at a level (share
// "place"), the Store put back after the stop; its model once it found the
// team.
QObject* enterPlace(Tour& t, const char* level, bool filesOn) {
    t.scene = testing_support::withPlaceTeam(t.store(), level, filesOn);
    t.entry.window()->resize(900, 760);
    t.store().setPane(ombrel::Pane::environment);
    t.store().setPlace(QStringLiteral("place-tour"));
    QObject* model = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QObject* view = testing_support::searchByName(t.entry.window(), QStringLiteral("placeView"));
        model = view ? view->property("model").value<QObject*>() : nullptr;
        return model && model->property("found").toBool();
    }, 5000));
    return model;
}

Stop placeStop(const char* name, const char* level, bool filesOn, bool addNote, std::function<void(QObject*)> check) {
    return {name,
            [level, filesOn, addNote](Tour& t) {
                ASSERT_TRUE(enterPlace(t, level, filesOn));
                if (!addNote)
                    return;
                // The pane settles on the team first (its views come and go
                // as the Store's place and environment change hands).
                QTest::qWait(250);
                QObject* view = testing_support::searchByName(t.entry.window(), QStringLiteral("placeView"));
                QObject* model = view ? view->property("model").value<QObject*>() : nullptr;
                ASSERT_TRUE(model);
                QMetaObject::invokeMethod(model, "addNote");
            },
            [check](Tour& t) {
                QObject* view = testing_support::searchByName(t.entry.window(), QStringLiteral("placeView"));
                QObject* model = view ? view->property("model").value<QObject*>() : nullptr;
                ASSERT_TRUE(model);
                EXPECT_EQ(model->property("label").toString(), QStringLiteral("Atlas"));
                check(model);
            }};
}

// ---- The team brief panel in the place of the tour's team.

// The tour's team "Atlas" on the team server, so that the place and its
// brief panel show what the hub reads: notes, files, parts, and a brief of
// three revisions (the last one the tour's text) with changes that ann's and
// bo's AIs propose. The signed-in user is a member at `level` until the
// returned guard goes; then the team is out of their sight again, no brief
// fault is left, and the Store has read the hub again (the later stops'
// team lists are the hub's without it) with the place it showed before.
std::shared_ptr<void> withServerTeam(Tour& t, const char* level) {
    using Json = testing_support::TeamWorld::Json;
    const testing_support::TeamWorld& world = *t.world;
    const Json others = Json::array({{{"username", "ann"}, {"level", "lead"}}, {{"username", "bo"}, {"level", "member"}}});
    static bool made = false;
    if (!made) {
        made = true;
        const Json notes = Json::array(
            {{{"id", "goal"}, {"kind", "goal"}, {"text", "Ship the offline mode by the end of the quarter."}, {"author", "ann"}},
             {{"id", "rule"}, {"kind", "rule"}, {"text", "Every migration can be rolled back."}, {"author", "local"}},
             {{"id", "decision"}, {"kind", "decision"}, {"text", "The cache lives in Redis with a one-hour expiry."},
              {"author", "bo"}}});
        const Json parts = Json::array({{{"id", "a1"}, {"summary", "Cache layer for the thread list"},
                                         {"username", "ann"}, {"stage", "ready"}},
                                        {{"id", "a2"}, {"summary", "Cache benchmark"}, {"username", "bo"}}});
        world.control("POST", "teams",
                      {{"id", "place-tour"},
                       {"label", "Atlas"},
                       {"members", others},
                       {"notes", notes},
                       {"parts", parts},
                       {"brief", {{"document", "Ship the cache."}, {"editor", "ann"}}}});
        world.control("POST", "teams",
                      {{"id", "place-tour"},
                       {"brief", {{"document", "Ship the cache layer."}, {"editor", "ann"}, {"reason", "Named the layer"}}}});
        const std::string text = kBriefText;
        std::string faster = text;
        faster.replace(faster.find("under 5 ms"), 10, "under 2 ms");
        const Json proposals = Json::array(
            {{{"id", "p-1"}, {"author", "ann"}, {"reason", "The outcome moved to 2 ms."}, {"proposed_document", faster}},
             {{"id", "p-2"}, {"author", "bo"}, {"reason", "Adds the benchmark."},
              {"proposed_document", text + "\n- the benchmark's report"}}});
        world.control("POST", "teams",
                      {{"id", "place-tour"},
                       {"brief", {{"document", text}, {"editor", "local"}, {"reason", "Where to look"}, {"proposals", proposals}}}});
        // ann's file goes to the user alone and after their first
        // download (a download asks first); bo's comes with a note.
        world.control("POST", "files",
                      {{"team", "place-tour"}, {"name", "roadmap.pdf"}, {"by", "ann"},
                       {"content", std::string(4096, 'x')}, {"keep", "first_download"}, {"to", {"local"}}});
        world.control("POST", "files",
                      {{"team", "place-tour"}, {"name", "screenshot.png"}, {"by", "bo"},
                       {"content", std::string(4096, 'x')},
                       {"note", "The thread list with the cache on; the numbers are in the corner."}});
    }
    Json members = others;
    members.push_back({{"username", "local"}, {"level", level}});
    world.control("POST", "teams", {{"id", "place-tour"}, {"members", members}});
    // The user's own file, shared once they are a member.
    static bool own = false;
    if (!own) {
        own = true;
        world.control("POST", "files", {{"team", "place-tour"}, {"name", "release-notes.md"}, {"by", "local"},
                                        {"content", std::string(2048, 'x')}});
    }
    ombrel::Store& store = t.store();
    return std::shared_ptr<void>(nullptr, [&world, &store, others, place = store.place()](void*) {
        world.control("POST", "brief", {{"clear_faults", true}});
        world.control("POST", "teams", {{"id", "place-tour"}, {"members", others}});
        store.setPlace(place);
        QCoro::waitFor(store.refresh());
    });
}

// The panel of the place's brief row, once its details came from the hub.
ombrel::BriefPanelModel* placeBriefModel(Tour& t) {
    QObject* slot = testing_support::searchByName(t.entry.window(), QStringLiteral("placeRow_brief"));
    auto* item = qobject_cast<QQuickItem*>(slot);
    if (!item)
        return nullptr;
    for (QQuickItem* loader : item->childItems())
        if (QObject* panel = loader->property("item").value<QObject*>())
            if (auto* model = panel->property("model").value<ombrel::BriefPanelModel*>();
                model && model->teamId() == u"place-tour")
                return model;
    return nullptr;
}

QObject* placeBriefItem(Tour& t, const char* name) {
    QObject* slot = testing_support::searchByName(t.entry.window(), QStringLiteral("placeRow_brief"));
    return slot ? testing_support::searchByName(slot, QString::fromLatin1(name)) : nullptr;
}

// The place of the tour's team at `level` as the hub reads it from the
// team server, the brief panel's details loaded and the panel then taken off
// the hub's loop, so that `situation` alone says what more it shows. The
// panel's draft is dropped after the stop.
Stop placeBriefStop(const char* name, const char* level, std::function<void(Tour&, ombrel::BriefPanelModel&)> situation,
                    std::function<void(Tour&, ombrel::BriefPanelModel&)> check) {
    return {name,
            [level, situation](Tour& t) {
                ombrel::Store& store = t.store();
                std::shared_ptr<void> server = withServerTeam(t, level);
                // The draft goes first: a panel that leaves the screen with
                // one would save it.
                t.scene = std::shared_ptr<void>(nullptr, [&store, server](void*) mutable {
                    store.editBriefDrafts(
                        [](QMap<QString, ombrel::BriefDraft>& drafts) { drafts.remove(QStringLiteral("place-tour")); });
                    server.reset();
                });
                QCoro::waitFor(store.refresh());
                t.entry.window()->resize(900, 760);
                // The pointer rests on the sidebar, where it shows no tip.
                QTest::mouseMove(t.entry.window(), QPoint(120, 740));
                store.setPane(ombrel::Pane::environment);
                store.setPlace(QStringLiteral("place-tour"));
                ombrel::BriefPanelModel* model = nullptr;
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    model = placeBriefModel(t);
                    return model && model->session() && model->session()->hasDetails();
                }, 20000));
                // What the details' load set off (the hub reads the
                // environment again) settles before the shot.
                QTest::qWait(300);
                model = placeBriefModel(t);
                ASSERT_TRUE(model);
                model->disappear();
                situation(t, *model);
                QCoreApplication::processEvents();
            },
            [check](Tour& t) {
                ombrel::BriefPanelModel* model = placeBriefModel(t);
                ASSERT_TRUE(model && model->session());
                check(t, *model);
            }};
}

std::vector<Stop> placeBriefStops() {
    using ombrel::BriefPanelModel;
    // A lead's panel: the proposals waiting, the acceptance check offering
    // the team's parts, two linked folders.
    const auto lead = [](Tour&, BriefPanelModel& m) {
        const QString home = QDir::homePath();
        m.session()->setLinks({{home + QStringLiteral("/src/atlas"), QStringLiteral("place-tour")},
                               {home + QStringLiteral("/src/atlas-bench"), QStringLiteral("place-tour")}});
    };
    return {
        placeBriefStop("place-brief-lead", "lead", lead,
                       [](Tour& t, BriefPanelModel& m) {
                           EXPECT_EQ(m.bar(), QStringLiteral("banner"));
                           EXPECT_EQ(m.bannerMore(), QStringLiteral("+1 more"));
                           EXPECT_TRUE(m.showsAcceptance());
                           EXPECT_EQ(m.acceptanceRows().size(), 3);
                           EXPECT_EQ(m.folderRows().size(), 2);
                           auto* picker = qobject_cast<QQuickItem*>(placeBriefItem(t, "acceptancePicker"));
                           ASSERT_TRUE(picker);
                           EXPECT_TRUE(picker->isVisible());
                       }),
        placeBriefStop("place-brief-review", "lead",
                       [](Tour&, BriefPanelModel& m) { m.reviewFirst(); },
                       [](Tour& t, BriefPanelModel& m) {
                           EXPECT_EQ(m.face(), QStringLiteral("changes"));
                           auto* bar = qobject_cast<QQuickItem*>(placeBriefItem(t, "reviewBar"));
                           ASSERT_TRUE(bar);
                           EXPECT_TRUE(bar->isVisible());
                       }),
        placeBriefStop("place-brief-member", "member", [](Tour&, BriefPanelModel&) {},
                       [](Tour&, BriefPanelModel& m) {
                           EXPECT_EQ(m.face(), QStringLiteral("editor"));
                           EXPECT_TRUE(m.statusText().startsWith(QStringLiteral("Revision 3")));
                           EXPECT_EQ(m.bar(), QString()) << "a member sees no proposals";
                       }),
        placeBriefStop("place-brief-guest", "guest", [](Tour&, BriefPanelModel&) {},
                       [](Tour&, BriefPanelModel& m) {
                           EXPECT_EQ(m.face(), QStringLiteral("reading"));
                           EXPECT_TRUE(m.statusText().startsWith(QStringLiteral("Revision 3")));
                       }),
        placeBriefStop("place-brief-history", "member",
                       [](Tour&, BriefPanelModel& m) { m.toggleHistory(); },
                       [](Tour& t, BriefPanelModel& m) {
                           EXPECT_TRUE(m.session()->showingHistory());
                           EXPECT_EQ(m.historyRows().size(), 2) << "the revisions before the current one";
                           EXPECT_TRUE(placeBriefItem(t, "historyRow1"));
                       }),
        // A start the server refuses: the error line under the box.
        placeBriefStop("place-brief-error", "member",
                       [](Tour& t, BriefPanelModel& m) {
                           t.world->control("POST", "brief",
                                            {{"faults",
                                              {{{"action", "acquire"},
                                                {"status", 503},
                                                {"message", "The brief is busy. Try again in a moment."},
                                                {"team", "place-tour"}}}}});
                           m.session()->begin();
                           EXPECT_TRUE(QTest::qWaitFor([&] { return !m.errorText().isEmpty(); }, 10000));
                       },
                       [](Tour& t, BriefPanelModel& m) {
                           EXPECT_FALSE(m.errorText().isEmpty());
                           auto* line = qobject_cast<QQuickItem*>(placeBriefItem(t, "errorLine"));
                           ASSERT_TRUE(line);
                           EXPECT_TRUE(line->isVisible());
                       }),
        // A draft past the limit: the counter in the alert colour.
        placeBriefStop("place-brief-over-limit", "member",
                       [](Tour&, BriefPanelModel& m) {
                           QString text = QString::fromUtf8(kBriefText) + QStringLiteral("\n\n## Steps\n");
                           for (int step = 1; text.size() <= m.limit() + 60; ++step)
                               text += QStringLiteral("%1. Measure the read path again with the cache warm, then "
                                                      "cold, and write both figures down.\n")
                                           .arg(step);
                           m.writeDraft(text);
                       },
                       [](Tour& t, BriefPanelModel& m) {
                           EXPECT_TRUE(m.counterOver());
                           auto* counter = qobject_cast<QQuickItem*>(placeBriefItem(t, "counter"));
                           ASSERT_TRUE(counter);
                           EXPECT_TRUE(counter->isVisible());
                       }),
    };
}

Stop placeBriefSituation(size_t index) {
    static const std::vector<Stop> all = placeBriefStops();
    return all.at(index);
}


// ---- Notes and files in the place of the tour's team.

// The item under `root` (in the items' own tree) with this property, on the
// row of the place with this id.
QQuickItem* placeRowItem(Tour& t, const QString& row, const char* property) {
    auto* slot = qobject_cast<QQuickItem*>(testing_support::searchByName(t.entry.window(), QStringLiteral("placeRow_") + row));
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
        if (at->metaObject()->indexOfProperty(property) >= 0)
            return at;
        for (QQuickItem* child : at->childItems())
            if (QQuickItem* hit = walk(child))
                return hit;
        return nullptr;
    };
    return slot ? walk(slot) : nullptr;
}

QObject* placeModelOf(Tour& t) {
    QObject* view = testing_support::searchByName(t.entry.window(), QStringLiteral("placeView"));
    return view ? view->property("model").value<QObject*>() : nullptr;
}

// The place of the tour's team at `level` as the hub reads it from the team
// server, scrolled to the row `top`; `situation` then acts on the place's
// model, and the pointer rests on the note row `pointer` if given. Notes
// being written, a drag and the transfers the stop made go after it.
Stop placeServerStop(const char* name, const char* level, const char* top,
                     std::function<void(Tour&, QObject*)> situation, std::function<void(Tour&, QObject*)> check,
                     const char* pointer = nullptr) {
    return {name,
            [level, top, situation, pointer](Tour& t) {
                ombrel::Store& store = t.store();
                std::shared_ptr<void> server = withServerTeam(t, level);
                t.scene = std::shared_ptr<void>(nullptr, [&t, server](void*) mutable {
                    if (QObject* model = placeModelOf(t)) {
                        QMetaObject::invokeMethod(model, "newNoteDone");
                        QMetaObject::invokeMethod(model, "editDone");
                        QMetaObject::invokeMethod(model, "dragLeft");
                        QMetaObject::invokeMethod(model, "clearTransfers");
                    }
                    server.reset();
                });
                QCoro::waitFor(store.refresh());
                t.entry.window()->resize(900, 760);
                // The pointer rests on the sidebar, where it shows no tip.
                QTest::mouseMove(t.entry.window(), QPoint(120, 740));
                store.setPane(ombrel::Pane::environment);
                store.setPlace(QStringLiteral("place-tour"));
                QObject* model = nullptr;
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    model = placeModelOf(t);
                    return model && model->property("found").toBool() &&
                           testing_support::searchByName(t.entry.window(), QStringLiteral("placeRow_n:goal"));
                }, 20000));
                // What the panels' loads set off settles first.
                QTest::qWait(300);
                model = placeModelOf(t);
                ASSERT_TRUE(model);
                auto* rows = model->property("rows").value<ombrel::IdListModel*>();
                auto* list = testing_support::searchByName(t.entry.window(), QStringLiteral("placeList"));
                ASSERT_TRUE(rows && list);
                // The row at the top (ListView.Beginning), before the
                // situation and again after it added rows.
                const auto scroll = [&] {
                    QMetaObject::invokeMethod(list, "positionViewAtIndex",
                                              Q_ARG(int, rows->indexOf(QString::fromLatin1(top))), Q_ARG(int, 0));
                    QCoreApplication::processEvents();
                };
                scroll();
                situation(t, model);
                QCoreApplication::processEvents();
                scroll();
                if (QQuickItem* row = pointer ? placeRowItem(t, QString::fromLatin1(pointer), "forgetting") : nullptr)
                    QTest::mouseMove(t.entry.window(), row->mapToScene(QPointF(40, 12)).toPoint());
            },
            [check](Tour& t) {
                QObject* model = placeModelOf(t);
                ASSERT_TRUE(model);
                EXPECT_EQ(model->property("label").toString(), QStringLiteral("Atlas"));
                check(t, model);
            }};
}

// A press in the middle of an item of the main window.
void pressOn(Tour& t, QQuickItem* item) {
    ASSERT_TRUE(item);
    QTest::mouseClick(t.entry.window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

// The model of the place's file row of the file with this name.
QObject* fileRowModel(Tour& t, const char* name) {
    std::function<QObject*(QQuickItem*)> walk = [&](QQuickItem* at) -> QObject* {
        if (at->metaObject()->indexOfProperty("file") >= 0 && at->metaObject()->indexOfProperty("manages") >= 0)
            if (QObject* model = at->property("model").value<QObject*>();
                model && model->property("name").toString() == QString::fromLatin1(name))
                return model;
        for (QQuickItem* child : at->childItems())
            if (QObject* hit = walk(child))
                return hit;
        return nullptr;
    };
    return walk(t.entry.window()->contentItem());
}

const Stop kStops[] = {
    {"chats", [](Tour& t) { t.store().setPane(ombrel::Pane::chats); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("chats")); }},
    {"parts", [](Tour& t) { t.store().setPane(ombrel::Pane::parts); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("parts")); }},
    // The pane on a team the hub knows, in either look: no stop before it
    // may leave the place on a team that is gone.
    {"environment", [](Tour& t) { t.store().setPane(ombrel::Pane::environment); },
     [](Tour& t) {
         EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("environment"));
         EXPECT_FALSE(t.viewModel("environmentView", "shownTeam").toString().isEmpty()) << "a team's place, not the empty state";
     }},
    {"setup", [](Tour& t) { t.store().setSetupDone(false); },
     [](Tour& t) { EXPECT_EQ(t.model()->property("content").toString(), QStringLiteral("setup")); }},
    {"setup-signed-out",
     [](Tour& t) {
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
         ombrel::Threads threads = t.threads.value_or(ombrel::Threads{});
         const double now = double(QDateTime::currentSecsSinceEpoch());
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
         menu.popup(QPoint(1100, 40));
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
                EXPECT_EQ(t.shown->property("shown").toInt(), ombrel::iconNames().size());
            }),
    // The chats pane's list with every kind of row: an answer to continue, a
    // decision and a request waiting on teammates (one accepted), Core open
    // with a row by the user's AI, one with unseen messages and a resolved
    // one, Ops folded with its count, and Quiet with no conversations.
    {"chat-list",
        [](Tour& t) {
            using namespace ombrel;
            const double now = double(QDateTime::currentSecsSinceEpoch());
            const auto row = [now](const char* id, const char* subject, const char* from, bool person,
                                   const char* text, double minutes, qint64 unseen = 0,
                                   std::optional<QString> state = std::nullopt) {
                ThreadItem item;
                item.id = QString::fromLatin1(id);
                item.subject = QString::fromUtf8(subject);
                item.status = QStringLiteral("open");
                item.updated = now - minutes * 60;
                item.unseen = unseen;
                item.latest = Latest{.seq = 3, .from = QString::fromLatin1(from), .byPerson = person,
                                     .summary = QString::fromUtf8(text)};
                item.requestState = std::move(state);
                return item;
            };
            ThreadItem decide = row("d", "Ship the cache on Friday?", "ann", false,
                                    "Both checks pass; the rollout needs your yes.", 4, 1,
                                    QStringLiteral("needs_decision"));
            decide.asksYou = true;
            ThreadItem waits = row("w", "Schema review", "local", true, "Could you both look at the index?", 50,
                                   0, QStringLiteral("waiting_on_teammate"));
            waits.waitingFor = QList<ReplyOwner>{{QStringLiteral("ann"), true}, {QStringLiteral("bob"), false}};
            ThreadItem done = row("r", "Flaky login test", "bob", true, "Fixed by pinning the clock.", 60 * 26);
            done.status = QStringLiteral("resolved");
            Threads threads = t.threads.value_or(Threads{});
            threads.david = {
                Team{.id = QStringLiteral("core"), .label = QStringLiteral("Core"),
                     .threads = {decide, waits, row("c1", "Cache layer", "ann", true, "Redis it is.", 12, 2),
                                 row("c2", "Release notes", "local", false, "Drafted the notes for 2.7.", 180),
                                 done}},
                Team{.id = QStringLiteral("ops"), .label = QStringLiteral("Ops"),
                     .threads = {row("o1", "Alerts at night", "bob", false, "Paged twice.", 30, 3),
                                 row("o2", "Disk space", "ann", true, "Cleaned up.", 600, 1)}},
                Team{.id = QStringLiteral("quiet"), .label = QStringLiteral("Quiet")},
            };
            t.store().setThreads(threads);
            t.store().setContinuations({AnswerContinuation{
                .id = QStringLiteral("m-1"), .thread = QStringLiteral("c1"), .subject = QStringLiteral("Cache layer"),
                .question = QStringLiteral("Which store?"), .blocking = QStringLiteral("the cache"),
                .answer = QStringLiteral("Redis, with a five minute expiry and a fallback to the database."),
                .from = QStringLiteral("ann")}});
            t.store().setCollapsed({QStringLiteral("ops")});
            // Tall enough to show the folded team and the empty one.
            t.entry.window()->resize(820, 800);
            Store* store = &t.store();
            t.scene = std::shared_ptr<void>(nullptr, [store](void*) { store->setContinuations({}); });
        },
        [](Tour& t) {
            QObject* list = t.entry.window()->findChild<QObject*>(QStringLiteral("chatsView"));
            ASSERT_TRUE(list);
            auto* model = list->property("model").value<ombrel::IdListModel*>();
            ASSERT_TRUE(model);
            EXPECT_EQ(model->indexOf(QStringLiteral("answers")), 0);
            EXPECT_GE(model->indexOf(QStringLiteral("thread:d")), 0);
            EXPECT_EQ(model->indexOf(QStringLiteral("thread:o1")), -1) << "Ops is folded";
            EXPECT_EQ(model->value(QStringLiteral("team:ops"), QStringLiteral("unseen")).toInt(), 4);
            QObject* ops = testing_support::searchByName(t.entry.window(), QStringLiteral("teamHeader:ops"));
            QObject* badge = ops ? testing_support::searchByName(ops, QStringLiteral("foldBadge")) : nullptr;
            ASSERT_TRUE(badge);
            EXPECT_TRUE(badge->property("visible").toBool());
            // Rows with wrapped lines measure themselves after they are
            // placed: none may lie over its neighbour.
            auto* view = qobject_cast<QQuickItem*>(t.entry.window()->findChild<QObject*>(QStringLiteral("chatList")));
            ASSERT_TRUE(view);
            auto* content = view->property("contentItem").value<QQuickItem*>();
            ASSERT_TRUE(content);
            QList<QQuickItem*> rows;
            for (QQuickItem* row : content->childItems())
                if (row->isVisible() && row->height() > 0 && row->objectName().contains(u':'))
                    rows.append(row);
            std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
            ASSERT_GT(rows.size(), 10);
            for (qsizetype i = 1; i < rows.size(); ++i)
                EXPECT_GE(rows[i]->y() + 0.5, rows[i - 1]->y() + rows[i - 1]->height())
                    << rows[i - 1]->objectName().toStdString() << " lies over " << rows[i]->objectName().toStdString();
        }},
    // Chats pane: message bubbles in every tick state, an AI message folded
    // and unfolded, a day line, and the delivery list open.
    gallery("bubbles", "BubblesGallery.qml",
            [] { return bubbleGallery(false); },
            [](Tour& t) {
                ASSERT_TRUE(t.shown);
                EXPECT_EQ(t.shown->property("bubbles").toInt(), 10);
                QObject* unfolded = t.shownItem("unfolded");
                ASSERT_TRUE(unfolded);
                EXPECT_EQ(unfolded->property("model").value<QObject*>()->property("foldText").toString(),
                          QStringLiteral("Less"));
            }),
    gallery("delivery-list", "BubblesGallery.qml",
            [] { return bubbleGallery(true); },
            [](Tour& t) {
                QObject* listed = t.shownItem("listed");
                ASSERT_TRUE(listed);
                QObject* stamp = listed->property("stampItem").value<QObject*>();
                ASSERT_TRUE(stamp);
                QObject* popover = testing_support::searchByName(stamp, QStringLiteral("deliveryPopover"));
                ASSERT_TRUE(popover);
                EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 3000));
            }),
    // The parts pane: each plan card, the empty and folded lists, the accent
    // bar of a drag over a team header.
    partsPane("parts-building", QStringLiteral("b1"), "Building"),
    partsPane("parts-waiting", QStringLiteral("b2"), "Waiting"),
    partsPane("parts-joining", QStringLiteral("j1"), "Joining"),
    partsPane("parts-joined", QStringLiteral("d1"), "Joined"),
    partsPane("parts-ready-waiting-on-group", QStringLiteral("r1"), "Ready"),
    partsPane("parts-ready-group", QStringLiteral("r2"), "Ready"),
    partsPane("parts-ready-own-pull-request", QStringLiteral("r3"), "Ready"),
    partsPane("parts-ready-bundle", QStringLiteral("r4"), "Ready"),
    partsPane("parts-pick", std::nullopt, nullptr),
    partsPane("parts-empty", std::nullopt, nullptr,
              [] {
                  return QList<ombrel::PartsTeam>{{QStringLiteral("core"), QStringLiteral("Core"), {}},
                                                  {QStringLiteral("web"), QStringLiteral("Web"), {}}};
              }),
    partsPane("parts-folded", QStringLiteral("w1"), "Ready", tourParts,
              [](Tour& t) {
                  t.store().setPinned(QStringLiteral("web"), true);
                  t.store().setCollapsed({QStringLiteral("parts:core"), QStringLiteral("parts:docs")});
              },
              [](Tour& t) {
                  EXPECT_FALSE(testing_support::searchByName(t.entry.window(), QStringLiteral("part:4:core/b1")));
              }),
    partsPane("parts-drag-bar", QStringLiteral("b1"), "Building", tourParts,
              [](Tour& t) { dragFilesOver(t, "web"); },
              [](Tour& t) {
                  QObject* header = testing_support::searchByName(t.entry.window(), QStringLiteral("team:web"));
                  QObject* drop = header ? testing_support::searchByName(header, QStringLiteral("teamDragDrop")) : nullptr;
                  ASSERT_TRUE(drop);
                  EXPECT_TRUE(drop->property("over").toBool());
              }),
    // The chats pane's sheets in the real window: a new conversation with
    // presets; on the tour's conversation in Atlas a linked hand-off, an
    // added teammate and a correction; from the chat list an answer
    // continued, and a refused continue.
    {"compose-presets", [](Tour& t) { t.store().compose(QStringLiteral("core"), QStringLiteral("ann"), QStringLiteral("Cache plan")); },
     [](Tour& t) {
         EXPECT_TRUE(t.model()->property("composeShown").toBool());
         QObject* view = testing_support::searchByName(t.entry.window(), QStringLiteral("composeView"));
         QObject* model = view ? view->property("model").value<QObject*>() : nullptr;
         ASSERT_TRUE(model);
         EXPECT_EQ(model->property("to").toStringList(), QStringList{QStringLiteral("ann")});
         model->setProperty("text", QStringLiteral("Which store should the cache use?"));
         EXPECT_TRUE(model->property("ready").toBool());
     }},
    conversationSheet("compose-linked",
                      [](QObject* thread) { QMetaObject::invokeMethod(thread, "startHandoff", Q_ARG(QString, QStringLiteral("linked"))); },
                      [](Tour& t) {
                          QObject* model = windowSheetModel(t, "handoffSheet", "handoffView");
                          ASSERT_TRUE(model);
                          QMetaObject::invokeMethod(model, "select", Q_ARG(QString, QStringLiteral("bo")), Q_ARG(bool, true));
                          EXPECT_EQ(model->property("headline").toString(), QStringLiteral("Ask another teammate"));
                          EXPECT_EQ(model->property("to").toStringList(), QStringList{QStringLiteral("bo")});
                      }),
    conversationSheet("compose-add",
                      [](QObject* thread) { QMetaObject::invokeMethod(thread, "startHandoff", Q_ARG(QString, QStringLiteral("add"))); },
                      [](Tour& t) {
                          QObject* model = windowSheetModel(t, "handoffSheet", "handoffView");
                          ASSERT_TRUE(model);
                          QMetaObject::invokeMethod(model, "select", Q_ARG(QString, QStringLiteral("bo")), Q_ARG(bool, true));
                          EXPECT_EQ(model->property("headline").toString(), QStringLiteral("Add to conversation"));
                          EXPECT_EQ(model->property("to").toStringList(), QStringList{QStringLiteral("bo")});
                      }),
    conversationSheet("correct-answer", [](QObject* thread) { QMetaObject::invokeMethod(thread, "startCorrection"); },
                      [](Tour& t) {
                          QObject* model = windowSheetModel(t, "correctSheet", "correctView");
                          ASSERT_TRUE(model);
                          model->setProperty("text", QStringLiteral("Postgres after all: the cache must survive restarts."));
                          EXPECT_TRUE(model->property("previousShown").toBool());
                          EXPECT_EQ(model->property("previousText").toString(),
                                    QStringLiteral("Redis, with a one-hour expiry: the thread list reads it on every open."));
                          EXPECT_TRUE(model->property("sendEnabled").toBool());
                      }),
    continueStop("continue-done", "w-tour", true),
    continueStop("continue-refused", "w-gone", false),
    // People and the team sheets.
    peopleGallery("people", "PeopleGallery.qml", {}, false,
                  [](Tour& t) {
                      for (const char* team : {"people-lead", "people-admin", "people-guest"}) {
                          QObject* section = testing_support::searchByName(t.shown, QString::fromLatin1(team));
                          ASSERT_TRUE(section) << team;
                          EXPECT_TRUE(section->property("model").value<QObject*>()->property("found").toBool()) << team;
                      }
                  }),
    peopleGallery("people-invite-editor", "PeopleGallery.qml",
                  {{QStringLiteral("inviteText"), QStringLiteral("ann@example.com, Bob")}}, false,
                  [](Tour& t) {
                      QObject* editor = testing_support::searchByName(t.shown, QStringLiteral("inviteEditor"));
                      ASSERT_TRUE(editor);
                      EXPECT_EQ(editor->property("model").value<QObject*>()->property("info").toString(),
                                QStringLiteral("Not an email address: bob"));
                  }),
    peopleGallery("responsibilities-sheet", "TeamSheetsGallery.qml",
                  {{QStringLiteral("sheet"), QStringLiteral("responsibilities")}}, false,
                  [](Tour& t) {
                      QObject* sheet = testing_support::searchByName(t.shown, QStringLiteral("responsibilities"));
                      ASSERT_TRUE(sheet);
                      EXPECT_TRUE(sheet->property("opened").toBool());
                      EXPECT_EQ(sheet->property("model").value<QObject*>()->property("message").toString(),
                                QStringLiteral("Enter up to 8 responsibilities of 40 characters each."));
                  }),
    peopleGallery("new-team-sheet", "TeamSheetsGallery.qml", {{QStringLiteral("sheet"), QStringLiteral("new-team")}},
                  false,
                  [](Tour& t) {
                      QObject* sheet = testing_support::searchByName(t.shown, QStringLiteral("newTeam"));
                      ASSERT_TRUE(sheet);
                      EXPECT_EQ(sheet->property("model").value<QObject*>()->property("message").toString(),
                                QStringLiteral("Not an email address: bob"));
                  }),
    peopleGallery("new-team-refused", "TeamSheetsGallery.qml",
                  {{QStringLiteral("sheet"), QStringLiteral("new-team-refused")}}, true,
                  [](Tour& t) {
                      QObject* sheet = testing_support::searchByName(t.shown, QStringLiteral("newTeam"));
                      ASSERT_TRUE(sheet);
                      EXPECT_TRUE(sheet->property("model").value<QObject*>()->property("refused").toBool());
                  }),
    // The team brief panel's situations the place of the tour's team does
    // not show (they need a moment the tour cannot hold on the server),
    // on a gallery: nothing published (a member, a guest), editing, saving,
    // held by someone else, a preview and a conflict.
    briefSituation(0), briefSituation(1), briefSituation(2), briefSituation(3), briefSituation(4),
    briefSituation(5), briefSituation(6),
    // The chats pane: the conversation.
    conversationTicks(),
    // Transfers in the states the tour cannot hold on the server (waiting,
    // checking, sending, receiving, failed) beside a finished one.
    filesGallery("transfers",
                 [](Tour& t) {
                     QObject* saved = galleryRowModel(t, "galleryTransfer5");
                     ASSERT_TRUE(saved);
                     EXPECT_TRUE(saved->property("showsInFolder").toBool());
                 }),
    // The environment pane: loading, no teams yet, and the sidebar with a
    // pinned team and a team whose upload runs.
    environmentPane("environment-loading", [](ombrel::Store& store) { store.setEnvironment(std::nullopt); },
                    [](Tour& t) {
                        EXPECT_EQ(t.viewModel("environmentView", "emptyText").toString(), QStringLiteral("Loading"));
                    }),
    environmentPane("environment-no-teams", [](ombrel::Store& store) { store.setEnvironment(ombrel::EnvironmentReply{}); },
                    [](Tour& t) {
                        EXPECT_EQ(t.viewModel("environmentView", "emptyText").toString(),
                                  QStringLiteral("Start a team, or join one you are invited to"));
                        EXPECT_TRUE(t.viewModel("environmentView", "shownTeam").toString().isEmpty());
                    }),
    environmentPane("environment-sidebar",
                    [](ombrel::Store& store) {
                        ASSERT_TRUE(store.environment() && store.environment()->david.size() >= 2);
                        // The place first: what its panels load moves the
                        // hub's change version, and the refresh that follows
                        // reads the hub's own (empty) transfer list.
                        store.setPlace(store.environment()->david.first().id);
                        store.setPane(ombrel::Pane::environment);
                        QTest::qWait(800);
                        const QString last = store.environment()->david.last().id;
                        store.setPinned(last, true);
                        ombrel::Transfer upload;
                        upload.id = QStringLiteral("tour-upload");
                        upload.kind = QStringLiteral("upload");
                        upload.team = store.environment()->david.first().id;
                        upload.name = QStringLiteral("drawing.png");
                        upload.size = 4096;
                        upload.done = 1024;
                        upload.state = QStringLiteral("sending");
                        store.setTransfers({upload});
                        store.setPlace(upload.team);
                    },
                    [](Tour& t) {
                        const QStringList ids = t.viewModel("environmentView", "teamIds").toStringList();
                        ASSERT_FALSE(ids.isEmpty());
                        EXPECT_EQ(ids.first(), t.store().environment()->david.last().id) << "pinned first";
                        QObject* row = testing_support::searchByName(
                            t.entry.window(), QStringLiteral("teamRow-") + t.store().environment()->david.first().id);
                        ASSERT_TRUE(row);
                        auto* spinner =
                            qobject_cast<QQuickItem*>(testing_support::searchByName(row, QStringLiteral("teamBusy")));
                        ASSERT_TRUE(spinner);
                        EXPECT_TRUE(spinner->isVisible());
                    }),
    // guide: the spotlight, the coached sheet at each step, the cards.
    guideSpotlightStop(),
    guideSheetStop("guide-sheet-name", 0, "namePart"),
    guideSheetStop("guide-sheet-invite", 1, "invitePart"),
    guideSheetStop("guide-sheet-create", 2, "createPart"),
    guideCardStop("guide-card-invited", ombrel::GuideCard::Kind::created, true, "Launch is ready"),
    guideCardStop("guide-card-created", ombrel::GuideCard::Kind::created, false, "Launch is ready"),
    guideCardStop("guide-card-joined", ombrel::GuideCard::Kind::joined, false, "You joined Launch"),
    // The team place (share "place"): a lead's and a guest's place in the
    // real window, sharing off, and the new-note editor open.
    placeStop("place-lead", "lead", true, false,
              [](QObject* m) {
                  EXPECT_EQ(m->property("level").toString(), QStringLiteral("lead"));
                  EXPECT_TRUE(m->property("meterShown").toBool());
              }),
    placeStop("place-guest", "guest", true, false,
              [](QObject* m) {
                  EXPECT_FALSE(m->property("adds").toBool());
                  EXPECT_EQ(m->property("level").toString(), QStringLiteral("guest"));
              }),
    placeStop("place-sharing-off", "member", false, false,
              [](QObject* m) { EXPECT_FALSE(m->property("filesOn").toBool()); }),
    placeStop("place-add-note", "member", true, true,
              [](QObject* m) { EXPECT_TRUE(m->property("adding").toBool()); }),
    // The team brief in the place, its details from the team server: a
    // lead's proposals banner, acceptance check and linked folders; a
    // proposal under review; a member's and a guest's published brief; the
    // history; the error line of a refused start; a draft over the limit.
    placeBriefSituation(0), placeBriefSituation(1), placeBriefSituation(2), placeBriefSituation(3),
    placeBriefSituation(4), placeBriefSituation(5), placeBriefSituation(6),
    // Notes in the place of the tour's team: a new note being written with
    // the pointer over the user's own note; a lead replacing a note with the
    // menu of another open; a new note over its limit; the forget question.
    placeServerStop("notes", "member", "notesTitle",
                    [](Tour&, QObject* m) {
                        QMetaObject::invokeMethod(m, "addNote");
                        m->property("newNoteDraft").value<QObject*>()->setProperty(
                            "text", QStringLiteral("Staging is rebuilt every Monday; deploy after ten."));
                    },
                    [](Tour& t, QObject* m) {
                        EXPECT_TRUE(m->property("adding").toBool());
                        EXPECT_TRUE(testing_support::searchByName(t.entry.window(), QStringLiteral("newNoteEditor")));
                        QQuickItem* own = placeRowItem(t, QStringLiteral("n:rule"), "forgetting");
                        ASSERT_TRUE(own);
                        EXPECT_EQ(testing_support::searchByName(own, QStringLiteral("byName"))->property("text").toString(),
                                  QStringLiteral("you"));
                        EXPECT_TRUE(own->property("hovering").toBool());
                    },
                    "n:rule"),
    placeServerStop("notes-editing", "lead", "notesTitle",
                    [](Tour& t, QObject* m) {
                        QMetaObject::invokeMethod(m, "editNote", Q_ARG(QString, QStringLiteral("decision")));
                        QCoreApplication::processEvents();
                        m->property("editDraft").value<QObject*>()->setProperty(
                            "text", QStringLiteral("The cache lives in Redis with a ten-minute expiry."));
                        QQuickItem* goal = placeRowItem(t, QStringLiteral("n:goal"), "forgetting");
                        ASSERT_TRUE(goal);
                        pressOn(t, qobject_cast<QQuickItem*>(testing_support::searchByName(goal, QStringLiteral("noteMenuButton"))));
                    },
                    [](Tour& t, QObject* m) {
                        EXPECT_EQ(m->property("editing").toString(), QStringLiteral("decision"));
                        EXPECT_TRUE(m->property("editDraft").value<QObject*>()->property("replacing").toBool());
                        QQuickItem* goal = placeRowItem(t, QStringLiteral("n:goal"), "forgetting");
                        ASSERT_TRUE(goal);
                        QObject* menu = testing_support::searchByName(goal, QStringLiteral("noteMenu"));
                        ASSERT_TRUE(menu);
                        EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
                    }),
    placeServerStop("notes-over-limit", "member", "notesTitle",
                    [](Tour&, QObject* m) {
                        QMetaObject::invokeMethod(m, "addNote");
                        QString text;
                        while (text.size() <= 2010)
                            text += QStringLiteral("Every deploy waits for the cache benchmark to pass twice in a row. ");
                        m->property("newNoteDraft").value<QObject*>()->setProperty("text", text);
                    },
                    [](Tour& t, QObject*) {
                        QObject* editor = testing_support::searchByName(t.entry.window(), QStringLiteral("newNoteEditor"));
                        ASSERT_TRUE(editor);
                        auto* save = qobject_cast<QQuickItem*>(testing_support::searchByName(editor, QStringLiteral("noteSave")));
                        ASSERT_TRUE(save);
                        EXPECT_FALSE(save->isEnabled()) << "a note over the limit is not saved";
                    }),
    placeServerStop("notes-forget", "member", "notesTitle",
                    [](Tour& t, QObject*) {
                        if (QQuickItem* row = placeRowItem(t, QStringLiteral("n:rule"), "forgetting"))
                            row->setProperty("forgetting", true);
                    },
                    [](Tour& t, QObject*) {
                        QQuickItem* row = placeRowItem(t, QStringLiteral("n:rule"), "forgetting");
                        ASSERT_TRUE(row);
                        EXPECT_TRUE(row->property("forgetting").toBool());
                    }),
    // Files in the place of the tour's team: the rows (the user's own, one
    // for the user after their first download, one with a note) with the
    // transfer of a finished download; the drop overlay; the download and
    // delete questions.
    placeServerStop("files", "member", "filesTitle",
                    [](Tour& t, QObject*) {
                        QObject* shot = fileRowModel(t, "screenshot.png");
                        ASSERT_TRUE(shot);
                        QMetaObject::invokeMethod(shot, "download");
                        ASSERT_TRUE(QTest::qWaitFor(
                            [&] { return testing_support::searchByName(t.entry.window(), QStringLiteral("transferCardRow")); },
                            20000));
                    },
                    [](Tour& t, QObject*) {
                        QObject* own = fileRowModel(t, "release-notes.md");
                        ASSERT_TRUE(own);
                        EXPECT_EQ(own->property("from").toString(), QStringLiteral("you"));
                        EXPECT_TRUE(own->property("deletable").toBool());
                        QObject* row = testing_support::searchByName(t.entry.window(), QStringLiteral("transferCardRow"));
                        ASSERT_TRUE(row);
                        QObject* transfer = nullptr;
                        for (QObject* child : row->findChildren<QObject*>())
                            if (child->metaObject()->indexOfProperty("showsInFolder") >= 0)
                                transfer = child;
                        ASSERT_TRUE(transfer);
                        EXPECT_TRUE(QTest::qWaitFor([&] { return transfer->property("showsInFolder").toBool(); }, 20000));
                    }),
    placeServerStop("files-overlay", "member", "filesTitle",
                    [](Tour&, QObject* m) { QMetaObject::invokeMethod(m, "dragOver", Q_ARG(bool, true)); },
                    [](Tour& t, QObject* m) {
                        EXPECT_TRUE(m->property("dropping").toBool());
                        auto* overlay = qobject_cast<QQuickItem*>(
                            testing_support::searchByName(t.entry.window(), QStringLiteral("dropOverlay")));
                        ASSERT_TRUE(overlay);
                        EXPECT_TRUE(overlay->isVisible());
                    }),
    placeServerStop("files-download-question", "member", "filesTitle",
                    [](Tour& t, QObject*) {
                        QObject* row = fileRowModel(t, "roadmap.pdf");
                        ASSERT_TRUE(row);
                        QMetaObject::invokeMethod(row, "download");
                    },
                    [](Tour& t, QObject*) {
                        QObject* row = fileRowModel(t, "roadmap.pdf");
                        ASSERT_TRUE(row);
                        EXPECT_TRUE(row->property("taking").toBool()) << "a file kept until its first download asks first";
                    }),
    placeServerStop("files-delete-question", "member", "filesTitle",
                    [](Tour& t, QObject*) {
                        QObject* row = fileRowModel(t, "release-notes.md");
                        ASSERT_TRUE(row);
                        QMetaObject::invokeMethod(row, "askDelete");
                    },
                    [](Tour& t, QObject*) {
                        QObject* row = fileRowModel(t, "release-notes.md");
                        ASSERT_TRUE(row);
                        EXPECT_TRUE(row->property("deleting").toBool());
                    }),
};

// Back to the plain window between stops.
void reset(Tour& t) {
    t.shown = nullptr;
    t.scene.reset();
    t.store().setPinned(QSet<QString>());
    t.store().setCollapsed({});
    t.entry.tray()->menu().close();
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
    t.store().setSetupDone(true);
    t.store().setPane(ombrel::Pane::chats);
    t.setModel("settings", false);
    t.setModel("invites", false);
    t.setModel("updates", false);
    t.entry.window()->resize(820, 560);
    // The guide's pieces go: the card, the new-team sheet, the spotlight
    // (which fades out before the next stop).
    t.store().setGuideCard(std::nullopt);
    if (QObject* sheet = testing_support::searchByName(t.entry.window(), QStringLiteral("newTeamSheet")))
        QMetaObject::invokeMethod(sheet, "close");
    t.store().setSpotlight(false);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !testing_support::searchByName(t.entry.window(), QStringLiteral("guideSpotlight")); }, 2000));
    // The pane left behind goes now, not while the next stop looks for its
    // namesakes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The style draws a control's face from the palette: in a popover too, it
// follows the look, also after the look changed with the popover made.
void expectFaceFollows(ombrel::AppEntry& entry, const QImage& shot, ombrel::Appearance look, const char* name) {
    auto* control = entry.window()->findChild<QQuickItem*>(QString::fromLatin1(name));
    ASSERT_TRUE(control) << name;
    const QPointF at = control->mapToScene(QPointF(control->width() - 40, control->height() / 2));
    const int lightness = shot.pixelColor(at.toPoint()).lightness();
    if (look == ombrel::Appearance::dark)
        EXPECT_LT(lightness, 100) << name;
    else
        EXPECT_GT(lightness, 150) << name;
}

TEST(ScreenshotTour, EveryStateLightAndDark) {
    QTemporaryDir dir;
    for (const char* name : {"home", "config", "data", "state"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    qputenv("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    qputenv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
    testing_support::TeamWorld world;
    ASSERT_TRUE(world.start());
    qputenv("KELVRA_DAVID_URL", QByteArray::fromStdString(world.base()));
    world.buildCore();
    world.control("POST", "threads",
                  {{"id", "t-2"}, {"team", "core"}, {"subject", "Deploy"},
                   {"messages", {{{"from", "ann"}, {"text", "Ready?"}}}}});
    world.signIn(dir.filePath(QStringLiteral("state")).toStdString());
    ombrel::Hub::setInstallRoot(QStringLiteral(OMBREL_STAGE));
    QDir().mkpath(kShots);

    {
        ombrel::AppEntry entry({{}, true, false});
        entry.store().setSetupDone(true);
        ASSERT_TRUE(entry.load());
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.firstFrameShown(); }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.store().threads().has_value(); }, 30000));
        Tour tour{entry, &world};
        ASSERT_TRUE(tour.model());
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry.store().status().has_value(); }, 30000));
        tour.status = entry.store().status();
        tour.threads = entry.store().threads();
        // OMBREL_TOUR_STOPS, a pattern, takes only the stops whose names it
        // matches (all when unset).
        const QRegularExpression only(QString::fromLocal8Bit(qgetenv("OMBREL_TOUR_STOPS")));
        for (const ombrel::Appearance look : {ombrel::Appearance::light, ombrel::Appearance::dark}) {
            entry.store().setAppearance(look);
            for (const Stop& stop : kStops) {
                if (!only.match(QString::fromLatin1(stop.name)).hasMatch())
                    continue;
                const QString name = QString::fromLatin1(stop.name) + u'-' + ombrel::text(look);
                SCOPED_TRACE(name.toStdString());
                reset(tour);
                stop.enter(tour);
                QTest::qWait(300);
                stop.check(tour);
                const QImage shot = stop.menu  ? entry.tray()->menu().grab().toImage()
                                    : tour.shown ? tour.shown->grabWindow()
                                                 : entry.window()->grabWindow();
                EXPECT_FALSE(shot.isNull());
                if (std::string_view(stop.name) == "settings")
                    expectFaceFollows(entry, shot, look, "receiverPicker");
                EXPECT_TRUE(shot.save(kShots + u'/' + name + QStringLiteral(".png")));
            }
        }
        reset(tour);
    }
    ombrel::Hub::setInstallRoot(std::nullopt);
    QFile hub(dir.filePath(QStringLiteral("state/hub.json")));
    if (hub.open(QIODevice::ReadOnly)) {
        const qint64 pid = QJsonDocument::fromJson(hub.readAll()).object().value(u"pid").toInteger();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    world.stop();
}

}  // namespace
