// The first-run window end to end: the app's entry in this process on a
// desktop of its own, against the local team server and the hub it starts
// (the build's kelvra-teams), with its own state, home and XDG folders. The
// tests click the window's items, found by their object names, as a new
// user would: signing in through the project's stand-in browser, connecting
// Claude Code through a stand-in of it, a chat turned on by a real hook run,
// finishing setup, the receiver picker and signing out from the settings,
// and the invitations popover with the server's answers scripted; and a
// team header dragged onto another by the X server's pointer.
#include "app_window.h"
#include "build_paths.h"
#include "team_header_gallery.h"
#include "texts.h"
#include "tool_place.h"
#include "x_session.h"

#include <QDir>
#include <QDrag>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QQuickItem>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace {

using testing_support::kManage;

using Json = nlohmann::json;


class SetupWindow : public testing_support::AppWindowOf<testing_support::ToolPlace> {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        placeForApp(testing_support::kelvraTeamsProgram(), false);
        // The project's stand-in browser, for the hub this process starts.
        place_.env().set("PATH", QFile::encodeName(testing_support::standinFolder()) + ':' + qgetenv("PATH"));
        // Claude Code's stand-in: the plug-in shows in its list once
        // installed, as with the real one.
        const QString list = place_.path(QStringLiteral("plugin-list.json"));
        testing_support::writeFile(list, "[]");
        testing_support::writeFile(
            place_.path(QStringLiteral("plugin-ready.json")),
            R"([{"id":"kelvra-teams@kelvra-teams","version":")" KELVRA_VERSION
            R"(","enabled":true,"mcpServers":{"kelvra-teams":{"command":"run"}}}])");
        place_.env().set("PLUGIN_LIST", QFile::encodeName(list));
        place_.tool(QStringLiteral("claude"),
                    "[ \"$2\" = install ] && cp \"${PLUGIN_LIST%list.json}ready.json\" \"$PLUGIN_LIST\"\n"
                    "[ \"$2\" = list ] && cat \"$PLUGIN_LIST\"\nexit 0\n");
    }

    // The app as started anew, its window on screen and its first frame drawn.
    void open() {
        startApp();
        ASSERT_TRUE(waitFor([&] { return entry_->store().status().has_value(); }, 30000));
    }

    QString content() {
        QQuickItem* root = item("rootView");
        QObject* model = root ? root->property("model").value<QObject*>() : nullptr;
        return model ? model->property("content").toString() : QString();
    }
    QVariantMap card(const char* step) {
        QQuickItem* found = item(step);
        return found ? found->property("card").toMap() : QVariantMap();
    }
    QString text(const char* name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }

    // Scrolls the views around the item until it is in view, as the user
    // would before clicking it.
    void reveal(QQuickItem* target) {
        for (QQuickItem* up = target->parentItem(); up; up = up->parentItem()) {
            if (!up->inherits("QQuickFlickable"))
                continue;
            const QRectF at = target->mapRectToItem(up, QRectF(0, 0, target->width(), target->height()));
            const double y = up->property("contentY").toDouble();
            const double room = up->height();
            double to = y;
            if (at.top() < 0)
                to = y + at.top() - 8;
            else if (at.bottom() > room)
                to = y + at.bottom() - room + 8;
            const double end = std::max(0.0, up->property("contentHeight").toDouble() - room);
            up->setProperty("contentY", std::clamp(to, 0.0, end));
        }
        (void)window()->grabWindow();
    }

    // A click in the middle of the item, once it is in view and enabled.
    void click(QQuickItem* target) {
        ASSERT_TRUE(target);
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->isEnabled(); }, 10000))
            << target->objectName().toStdString();
        reveal(target);
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(middle));
        QTest::mouseClick(window(), Qt::LeftButton, {}, middle.toPoint());
    }
    void click(const char* name) { click(item(name)); }

    // The settings popover, open.
    void openSettings() {
        QQuickItem* root = item("rootView");
        QObject* model = root->property("model").value<QObject*>();
        if (!model->property("settings").toBool())
            click("settingsButton");
        QObject* popover = testing_support::searchByName(window(), s("settingsPopover"));
        ASSERT_TRUE(popover);
        ASSERT_TRUE(waitFor([&] { return popover->property("opened").toBool(); }, 5000));
    }

    // Escape closes the popover that is open.
    void closePopover(const char* name) {
        QObject* popover = testing_support::searchByName(window(), QString::fromUtf8(name));
        ASSERT_TRUE(popover);
        QTest::keyClick(window(), Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return !popover->property("visible").toBool(); }, 5000));
    }

    // The choice of a picker's open list with this text.
    void choose(const char* picker, const char* entry) {
        click(picker);
        QQuickItem* found = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
                    if (at->isVisible() && at->inherits("QQuickAbstractButton") &&
                        at->property("text").toString() == s(entry))
                        return at;
                    for (QQuickItem* child : at->childItems())
                        if (QQuickItem* hit = walk(child))
                            return hit;
                    return nullptr;
                };
                found = walk(window()->contentItem());
                return found && found->height() > 0;
            },
            5000))
            << "no entry " << entry;
        (void)window()->grabWindow();
        click(found);
    }

    // GET /status of the hub, as another client of it sees it.
    Json hubStatus() {
        const auto published = place_.hubJson();
        if (!published)
            return Json();
        QNetworkAccessManager net;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/status").arg(published->value("port", 0))));
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(published->value("token", "")));
        std::unique_ptr<QNetworkReply> reply(net.get(request));
        if (!waitFor([&] { return reply->isFinished(); }, 10000))
            return Json();
        return Json::parse(reply->readAll().toStdString(), nullptr, false);
    }
};

TEST_F(SetupWindow, ANewUserSignsInConnectsAndReachesThePanes) {
    open();
    ASSERT_EQ(content(), s("setup"));
    EXPECT_TRUE(card("step1")[s("active")].toBool());
    EXPECT_FALSE(shown("finishButton"));

    // The hub's browser sign-in, approved by the stand-in browser.
    click("signInButton");
    ASSERT_TRUE(waitFor([&] { return card("step1")[s("done")].toBool(); }, 40000));
    ASSERT_TRUE(waitFor([&] { return text("signedInLine") == s("Signed in as @local"); }));
    EXPECT_FALSE(shown("signInButton"));
    EXPECT_FALSE(card("step1")[s("active")].toBool());

    // Another app: steps 2 and 3 wait.
    click("tile6");
    ASSERT_TRUE(waitFor([&] { return shown("mcpAddress"); }));
    EXPECT_TRUE(card("step2")[s("active")].toBool());
    EXPECT_TRUE(card("step3")[s("active")].toBool());
    EXPECT_EQ(text("finishButton"), s("Finish later"));

    // Claude Code: connected through its stand-in, then the waiting row.
    click("tile0");
    click("connectButton");
    ASSERT_TRUE(waitFor([&] { return shown("connectResult"); }, 30000));
    EXPECT_FALSE(place_.runs().filter(QRegularExpression(QStringLiteral("^plugin\tinstall\t"))).isEmpty())
        << place_.runs().join(u'\n').toStdString();
    EXPECT_EQ(text("sessionText"), s("Waiting for a Claude conversation with David on\u2026"));
    EXPECT_TRUE(card("step3")[s("active")].toBool());
    EXPECT_EQ(text("finishButton"), s("Finish later"));

    // A chat with David on: step 3 turns done by itself.
    const qint64 proj = place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("proj"));
    ASSERT_TRUE(waitFor([&] { return text("sessionText") == s("David is on in proj"); }));
    EXPECT_TRUE(card("step3")[s("done")].toBool());
    EXPECT_FALSE(card("step3")[s("active")].toBool());
    EXPECT_EQ(text("finishButton"), s("Done"));
    click("tile6");
    ASSERT_TRUE(waitFor([&] { return shown("mcpAddress"); }));
    EXPECT_TRUE(card("step3")[s("done")].toBool());
    EXPECT_EQ(text("finishButton"), s("Done"));

    // Done: the panes, also after a restart.
    click("finishButton");
    ASSERT_TRUE(waitFor([&] { return content() == s("chats"); }));
    open();
    EXPECT_EQ(content(), s("chats"));

    // "Set up your AI" returns to the page.
    openSettings();
    click("setUpButton");
    ASSERT_TRUE(waitFor([&] { return content() == s("setup"); }));
    closePopover("settingsPopover");
    click("finishButton");
    ASSERT_TRUE(waitFor([&] { return content() == s("chats"); }));

    // Two chats: "Always proj" pins it in the hub, "Inbox only" switches
    // delivery off.
    place_.chatWithDavidOn(testing_support::kelvraTeamsProgram(), s("site"));
    openSettings();
    ASSERT_TRUE(waitFor([&] { return item("receiverPicker")->property("count").toInt() == 4; }));
    choose("receiverPicker", "Always proj");
    ASSERT_TRUE(waitFor([&] {
        const Json status = hubStatus();
        return status.value("pinned", false) && status.value("receiver", 0LL) == proj;
    }));
    // The picker shows the choice once the Store hears the hub's change.
    EXPECT_TRUE(waitFor([&] { return item("receiverPicker")->property("currentText").toString() == s("Always proj"); }));
    choose("receiverPicker", "Inbox only");
    ASSERT_TRUE(waitFor([&] { return hubStatus().value("receiving", "") == "off"; }));

    // Signing out: the hub says so and the window returns to setup.
    openSettings();
    click("signOutButton");
    ASSERT_TRUE(waitFor([&] { return hubStatus().value("signed_in", true) == false; }, 40000));
    ASSERT_TRUE(waitFor([&] { return content() == s("setup"); }));
    EXPECT_TRUE(shown("signInButton"));
}

TEST_F(SetupWindow, InvitationsAreAnsweredFromThePopover) {
    world_.signIn(place_.state().toStdString());
    world_.control("POST", "people", {{"username", "local"}, {"email", "local@x.org"}});
    for (const char* team : {"Red", "Blue", "Gray"})
        world_.control("POST", "teams",
                       {{"id", QString::fromUtf8(team).toLower().toStdString()},
                        {"label", team},
                        {"members", {"ann"}},
                        {"emails", {"local@x.org"}}});
    open();
    entry_->store().setSetupDone(true);
    ASSERT_TRUE(waitFor([&] { return item("invitationsButton")->property("title").toString() == s("Invitations (3 waiting)"); }));
    click("invitationsButton");
    QObject* popover = testing_support::searchByName(window(), s("invitationsPopover"));
    ASSERT_TRUE(popover);
    ASSERT_TRUE(waitFor([&] { return popover->property("opened").toBool(); }, 5000));

    // The rows as shown, by team.
    const auto rows = [&] {
        std::vector<QQuickItem*> out;
        for (int i = 0;; ++i) {
            const QByteArray name = "invitation" + QByteArray::number(i);
            QQuickItem* row = item(name.constData());
            if (!row)
                return out;
            out.push_back(row);
        }
    };
    const auto row = [&](const char* team) -> QQuickItem* {
        for (QQuickItem* r : rows())
            if (r->property("modelData").toMap()[s("team")].toString() == s(team))
                return r;
        return nullptr;
    };
    const auto button = [&](const char* team, const char* name) {
        QQuickItem* r = row(team);
        return r ? item(name, r) : nullptr;
    };
    ASSERT_EQ(rows().size(), 3u);

    // A failing answer: the problem line, and the row stays.
    world_.script(kManage, 500, {{"error", "broken"}});
    click(button("Gray", "declineButton"));
    ASSERT_TRUE(waitFor([&] { return shown("problemText") && !text("problemText").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return row("Gray") && row("Gray")->isEnabled(); }));
    EXPECT_EQ(rows().size(), 3u);

    // Declining: the server hears it and the row leaves after the refresh.
    const QString gray = row("Gray")->property("modelData").toMap()[s("id")].toString();
    click(button("Gray", "declineButton"));
    ASSERT_TRUE(waitFor([&] { return !row("Gray"); }));
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "decline"}, {"invitation", gray.toStdString()}}));
    EXPECT_EQ(item("invitationsButton")->property("title").toString(), s("Invitations (2 waiting)"));

    // A delayed answer disables every row until it ends; joining shows the
    // environment pane.
    world_.script(kManage, 200, {{"team", {{"id", "red"}, {"label", "Red"}}}}, 1500);
    const QString red = row("Red")->property("modelData").toMap()[s("id")].toString();
    click(button("Red", "acceptButton"));
    ASSERT_TRUE(waitFor([&] { return !row("Red")->isEnabled(); }, 1000));
    for (QQuickItem* r : rows())
        EXPECT_FALSE(r->isEnabled()) << r->objectName().toStdString();
    ASSERT_TRUE(waitFor([&] { return row("Red")->isEnabled(); }));
    for (QQuickItem* r : rows())
        EXPECT_TRUE(r->isEnabled()) << r->objectName().toStdString();
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "join"}, {"invitation", red.toStdString()}}));
    ASSERT_TRUE(waitFor([&] { return content() == s("environment"); }));

    // The guide's first card comes over the new pane; Escape puts it away.
    QObject* rootModel = item("rootView")->property("model").value<QObject*>();
    ASSERT_TRUE(waitFor([&] { return rootModel->property("guideCardShown").toBool(); }));
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !rootModel->property("guideCardShown").toBool(); }, 5000));

    // Accepting as the server answers it: the row leaves too.
    if (!popover->property("opened").toBool())
        click("invitationsButton");
    ASSERT_TRUE(waitFor([&] { return popover->property("opened").toBool(); }, 5000));
    const QString blue = row("Blue")->property("modelData").toMap()[s("id")].toString();
    click(button("Blue", "acceptButton"));
    ASSERT_TRUE(waitFor([&] { return !row("Blue"); }));
    EXPECT_EQ(world_.bodies("POST", kManage).back(), Json({{"action", "join"}, {"invitation", blue.toStdString()}}));
    EXPECT_EQ(content(), s("environment"));
    EXPECT_EQ(item("invitationsButton")->property("title").toString(), s("Invitations (1 waiting)"));
}

// A list of team headers made from the module's shared pieces in the app's
// own engine (no pane hosts them yet), dragged by the X server's pointer: the
// system's own drag carries the team's URL from one header to another, and
// the Store's order and pins change as a drop on a pinned or an unpinned
// team has them.
TEST_F(SetupWindow, ATeamHeaderDraggedOntoAnotherTakesItsPlaceAndPin) {
    open();
    ombrel::Store& store = entry_->store();
    store.setPinned(s("core"), true);
    testing_support::TeamHeaderGallery gallery(
        entry_->engine(), store, {{s("core"), s("Core"), 2}, {s("ops"), s("Ops"), 0}, {s("web"), s("Web"), 5}});
    ASSERT_TRUE(gallery.window());
    // Beside the main window, where the pointer finds it.
    gallery.window()->setPosition(860, 80);
    gallery.window()->raise();
    ASSERT_TRUE(waitFor([&] { return gallery.window()->position() == QPoint(860, 80); }, 5000));
    (void)gallery.window()->grabWindow();
    ASSERT_EQ(gallery.shown(), QStringList({s("core"), s("ops"), s("web")}));

    // The middle of a team's header, on the screen.
    const auto at = [&](const char* team) {
        QQuickItem* row = gallery.row(s(team));
        return row ? row->mapToGlobal(QPointF(row->width() / 2, row->height() / 2)).toPoint() : QPoint();
    };
    const auto dragOnto = [&](const char* dragged, const char* target, const QStringList& order) {
        const QPoint from = at(dragged);
        const QPoint to = at(target);
        // The system's drag runs a loop of its own; a timer looks at the
        // picture it shows meanwhile.
        QObject* source = testing_support::searchByName(gallery.row(s(dragged)), s("teamDragDrop"));
        ASSERT_TRUE(source);
        QSize pictured;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (const QDrag* drag : source->findChildren<QDrag*>())
                if (!drag->pixmap().isNull())
                    pictured = drag->pixmap().deviceIndependentSize().toSize();
        });
        look.start(20);
        bool done = false;
        std::thread hand([&] { done = testing_support::XSession::drag(from.x(), from.y(), to.x(), to.y()); });
        const bool moved = waitFor([&] { return store.teamOrder() == order; }, 10000);
        hand.join();
        EXPECT_TRUE(done) << "no display for the drag";
        EXPECT_TRUE(moved) << dragged << " onto " << target << ": " << store.teamOrder().join(u' ').toStdString();
        QQuickItem* header = qobject_cast<QQuickItem*>(testing_support::searchByName(gallery.row(s(dragged)), s("foldHeader")));
        ASSERT_TRUE(header);
        EXPECT_EQ(pictured, header->size().toSize()) << "the drag shows the header";
    };

    // Web onto the pinned Core: it takes Core's place, pinned.
    dragOnto("web", "core", {s("web"), s("core"), s("ops")});
    EXPECT_EQ(store.pinned(), QSet<QString>({s("core"), s("web")}));
    ASSERT_TRUE(waitFor([&] { return gallery.shown() == QStringList({s("web"), s("core"), s("ops")}); }, 5000));
    EXPECT_TRUE(store.collapsed().isEmpty()) << "a drag folds nothing";

    // Web onto the unpinned Ops, downwards: after it, and unpinned.
    (void)gallery.window()->grabWindow();
    dragOnto("web", "ops", {s("core"), s("ops"), s("web")});
    EXPECT_EQ(store.pinned(), QSet<QString>({s("core")}));
    ASSERT_TRUE(waitFor([&] { return gallery.shown() == QStringList({s("core"), s("ops"), s("web")}); }, 5000));
    EXPECT_TRUE(store.collapsed().isEmpty());
}

}  // namespace
