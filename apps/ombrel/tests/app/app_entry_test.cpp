// The app entry's rules without a display: the tray menu's rows, links and
// the messages of a second launch, the seen mark on return, the drawn mark,
// the one-instance socket (real sockets in a folder of the test's own) and
// the desktop entry with the real xdg-mime.
#include "app_entry.h"
#include "app_loop.h"
#include "desktop_entry.h"
#include "fake_update_steps.h"
#include "fake_windows.h"
#include "hub_process.h"
#include "pieces/local_only_network.h"
#include "menu_bar_mark.h"
#include "menu_content.h"
#include "ombrel_app.h"
#include "single_instance.h"
#include "store.h"
#include "test_support.h"
#include "tray.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocalServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using ombrel::MenuContent;
using ombrel::OmbrelApp;
using testing_support::eventually;
using Kind = MenuContent::Item::Kind;

// Sets just the unseen count and leaves the other fields at their defaults, which is enough for
// the tests that read the count line.
ombrel::Threads threadsWithUnseen(qint64 n) {
    ombrel::Threads threads;
    threads.unseen = n;
    return threads;
}

// Counts the calls in place of showing windows. The counters never go down by themselves, so a
// test compares with a value it took before or assigns a fresh FakeShell.
class FakeShell : public ombrel::Shell {
public:
    int shown = 0;
    int fronted = 0;
    void showMain() override { ++shown; }
    void bringToFront() override { ++fronted; }
};

// ---- the tray menu

TEST(TrayMenu, CountLine) {
    // No thread list and a list with nothing unseen read the same. The singular is for exactly 1,
    // and large numbers get no digit grouping.
    const struct {
        std::optional<qint64> unseen;  // none: no thread list yet
        const char* text;
    } cases[] = {
        {std::nullopt, "0 new messages"},
        {0, "0 new messages"},
        {1, "1 new message"},
        {2, "2 new messages"},
        {1234567, "1234567 new messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The choice is on whether there is a count, not on its value: an unseen of 0 still makes
        // a thread list, so the second row differs from the first in its input though not in its
        // text.
        const std::optional<ombrel::Threads> threads =
            c.unseen ? std::optional(threadsWithUnseen(*c.unseen)) : std::nullopt;
        EXPECT_EQ(MenuContent::countText(threads), QString::fromLatin1(c.text));
    }
}

TEST(TrayMenu, RowsFollowTheOfferAndTheInstallation) {
    testing_support::HubPlace place;
    // An offer shows an install row once an installer is set; until then the rows equal those
    // without an offer. During an update the row stays but is disabled. Separators count as
    // enabled here, and the count line does not.
    const struct {
        const char* name;
        bool offer;
        bool updating;
        bool installer;
        QList<std::pair<Kind, bool>> rows;  // kind, enabled
    } cases[] = {
        {"no offer", false, false, true, {{Kind::text, false}, {Kind::separator, true}, {Kind::open, true},
                                          {Kind::separator, true}, {Kind::quit, true}}},
        {"an offer", true, false, true, {{Kind::text, false}, {Kind::separator, true}, {Kind::open, true},
                                         {Kind::install, true}, {Kind::separator, true}, {Kind::quit, true}}},
        {"installing", true, true, true, {{Kind::text, false}, {Kind::separator, true}, {Kind::open, true},
                                          {Kind::install, false}, {Kind::separator, true}, {Kind::quit, true}}},
        {"an offer but no installer yet", true, false, false,
         {{Kind::text, false}, {Kind::separator, true}, {Kind::open, true}, {Kind::separator, true},
          {Kind::quit, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so no offer or update text is carried over. The state is set
        // before the tray is made, which tests the menu's first fill; later changes are the
        // subject of FollowsTheStore.
        ombrel::Store store;
        MenuContent content(store);
        int installs = 0;
        if (c.installer)
            content.setInstaller([&] { ++installs; });
        if (c.offer)
            store.setUpdate(ombrel::UpdateOffer{QStringLiteral("2.7.0"), {}, {}, {}, 0});
        if (c.updating)
            store.setUpdating(QStringLiteral("Downloading"));
        QList<std::pair<Kind, bool>> rows;
        for (const MenuContent::Item& item : content.items())
            rows.append({item.kind, item.enabled});
        EXPECT_EQ(rows, c.rows);

        // The menu widget shows the same rows, and its actions act.
        ombrel::Tray tray(content);
        // Turns the visible actions into texts to compare with: "-" for a separator, the label's
        // text for the count line, and " (off)" after a disabled action. The install action stays
        // in the menu even when it is not on offer, so hidden actions have to be skipped.
        QStringList shown;
        for (QAction* action : tray.menu().actions()) {
            if (!action->isVisible())
                continue;
            if (action->isSeparator())
                shown.append(QStringLiteral("-"));
            else if (auto* text = qobject_cast<QWidgetAction*>(action))
                shown.append(qobject_cast<QLabel*>(text->defaultWidget())->text());
            else
                shown.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
        }
        QStringList expected{QStringLiteral("0 new messages"), QStringLiteral("-"), QStringLiteral("Open Ombrel")};
        // The label needs both the offer and the installer, as in the table; an update under way
        // changes nothing but the enabled state.
        if (c.offer && c.installer)
            expected.append(c.updating ? QStringLiteral("Install Ombrel 2.7.0 (off)")
                                       : QStringLiteral("Install Ombrel 2.7.0"));
        expected << QStringLiteral("-") << QStringLiteral("Quit Ombrel");
        EXPECT_EQ(shown, expected);

        QSignalSpy opened(&content, &MenuContent::openRequested);
        QSignalSpy quitting(&content, &MenuContent::quitRequested);
        tray.menu().findChild<QAction*>(QStringLiteral("open"))->trigger();
        // Triggered in every case, also when the row is hidden or disabled, so the count of
        // installs shows that the action does nothing then.
        tray.menu().findChild<QAction*>(QStringLiteral("install"))->trigger();
        tray.menu().findChild<QAction*>(QStringLiteral("quit"))->trigger();
        EXPECT_EQ(opened.size(), 1);
        EXPECT_EQ(quitting.size(), 1);
        // One install is expected for "an offer" alone. "installing" has an offer and an installer
        // but is already updating, and the last case has no installer to call.
        EXPECT_EQ(installs, c.offer && !c.updating && c.installer ? 1 : 0);
        EXPECT_EQ(tray.menu().findChild<QAction*>(QStringLiteral("open"))->shortcut(),
                  QKeySequence(QStringLiteral("Ctrl+O")));
        EXPECT_EQ(tray.menu().findChild<QAction*>(QStringLiteral("quit"))->shortcut(),
                  QKeySequence(QStringLiteral("Ctrl+Q")));
    }
}

TEST(TrayMenu, FollowsTheStore) {
    testing_support::HubPlace place;
    ombrel::Store store;
    MenuContent content(store);
    content.setInstaller([] {});
    ombrel::Tray tray(content);
    // Both objects are looked up once and read after every change, so the tray has to update them
    // in place; a menu rebuilt with new objects would leave these pointers dangling.
    auto* count = tray.menu().findChild<QLabel*>(QStringLiteral("count"));
    QAction* install = tray.menu().findChild<QAction*>(QStringLiteral("install"));
    ASSERT_TRUE(count && install);

    // No event loop runs between a setter and its check, here and in the lines below, so the menu
    // must follow the store within the setter's call.
    store.setThreads(threadsWithUnseen(1));
    EXPECT_EQ(count->text(), QStringLiteral("1 new message"));
    store.setThreads(threadsWithUnseen(3));
    EXPECT_EQ(count->text(), QStringLiteral("3 new messages"));
    EXPECT_FALSE(install->isVisible());
    store.setUpdate(ombrel::UpdateOffer{QStringLiteral("3.0"), {}, {}, {}, 0});
    EXPECT_TRUE(install->isVisible());
    EXPECT_EQ(install->text(), QStringLiteral("Install Ombrel 3.0"));
    store.setUpdating(QStringLiteral("Installing"));
    EXPECT_FALSE(install->isEnabled());
    // The update text is still set at this point. Without an offer the row goes all the same, so a
    // withdrawn offer counts for more than a running update.
    store.setUpdate(std::nullopt);
    EXPECT_FALSE(install->isVisible());

    // The shortcuts act while the menu is open.
    QSignalSpy opened(&content, &MenuContent::openRequested);
    QSignalSpy quitting(&content, &MenuContent::quitRequested);
    QTest::keyClick(&tray.menu(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(&tray.menu(), Qt::Key_Q, Qt::ControlModifier);
    // A plain O, without Ctrl, must not open anything: the count of one below comes from the first
    // key alone.
    QTest::keyClick(&tray.menu(), Qt::Key_O);
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(quitting.size(), 1);
}

TEST(TrayMenu, TheEntrysMenuInstallsThroughTheStore) {
    testing_support::HubPlace place;
    ombrel::AppEntry entry({{}, false, false});
    auto fake = std::make_unique<testing_support::FakeUpdateSteps>();
    // The store takes the fake over below; this plain pointer is kept to read its counters and
    // must not be used after the entry is gone.
    testing_support::FakeUpdateSteps* steps = fake.get();
    steps->holdDownloads = true;
    entry.store().setUpdateSteps(std::move(fake));
    EXPECT_FALSE(entry.menu().offersInstall());
    entry.store().setUpdate(ombrel::UpdateOffer{.version = QStringLiteral("1.0.1")});
    ASSERT_TRUE(entry.menu().offersInstall());
    entry.menu().install();
    // The text is there as soon as install() returns, which also disables the row against a second
    // click. The download itself may start later, so its count is waited for.
    EXPECT_EQ(entry.store().updating(), QStringLiteral("Downloading Ombrel 1.0.1"));
    EXPECT_FALSE(entry.menu().installEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->downloads == 1; }, 5000));
}

// The entry's engine follows the views' rules: it asks no host for anything.
TEST(Entry, TheEngineFetchesNothingFromAHost) {
    testing_support::HubPlace place;
    ombrel::AppEntry entry({{}, false, false});
    // Compares addresses: the engine must use the one shared factory, not another object of the
    // same type.
    EXPECT_EQ(entry.engine().networkAccessManagerFactory(), &ombrel::LocalOnlyNetwork::instance());
    std::unique_ptr<QNetworkReply> reply(
        entry.engine().networkAccessManager()->get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/x.png")))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    // The kind of error matters. A request that got as far as the network would end with a
    // connection error or a real answer; access denied shows that it was refused before that.
    EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
}

// ---- links, a second launch's messages and the seen mark

class Links : public ::testing::Test {
protected:
    testing_support::HubPlace place_;
    testing_support::FakeWindows windows_;
    ombrel::Store store_{&windows_};
    FakeShell shell_;
    // Declared last because it is built from the store and the shell: members are made in the
    // order of their declaration and destroyed in reverse, so this one goes first.
    OmbrelApp app_{store_, shell_};
};

TEST_F(Links, AThreadLinkSelectsWithoutSwitchingThePane) {
    // The id is decoded after the path is split, so "a%2Fb" is the single id "a/b", and one
    // closing slash is dropped. A missing id, another host or another scheme selects nothing.
    // "ombrel:thread/t-1" has no "//", so "thread" is part of its path and not its host.
    const struct {
        const char* link;
        std::optional<const char*> selected;  // none: the selection stays
    } cases[] = {
        {"ombrel://thread/t-1", "t-1"},
        {"ombrel://thread/t-2/", "t-2"},
        {"ombrel://thread/a%2Fb", "a/b"},
        {"ombrel://thread/..%2F..%2Fstatus", "../../status"},
        {"ombrel://thread/x%3Fcached=1", "x?cached=1"},
        {"ombrel://thread/caf%C3%A9", "caf\u00e9"},
        {"ombrel://thread/", std::nullopt},
        {"ombrel://thread", std::nullopt},
        {"ombrel://settings/t-1", std::nullopt},
        {"https://thread/t-1", std::nullopt},
        {"ombrel:thread/t-1", std::nullopt},
    };
    // A pane other than the chats, so that a link which wrongly switched to the chats would show.
    store_.setPane(ombrel::Pane::environment);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Set again for each case, so that a link that selects nothing is told from one that
        // selects the same id as the case before.
        store_.select(QStringLiteral("before"));
        const int fronted = shell_.fronted;
        app_.openLink(QUrl(QString::fromUtf8(c.link), QUrl::StrictMode));
        EXPECT_EQ(store_.selected(), QString::fromUtf8(c.selected.value_or("before")));
        EXPECT_EQ(store_.pane(), ombrel::Pane::environment);
        // The app comes to the front for each link of the table, also for those that select
        // nothing.
        EXPECT_EQ(shell_.fronted, fronted + 1);
    }
}

TEST_F(Links, MessagesOfASecondLaunch) {
    // The prefix has 16 characters, so this message is 16 over kMaxMessage. It would be a good
    // link but for its length.
    const QString tooLong = QStringLiteral("ombrel://thread/") + QString(OmbrelApp::kMaxMessage, u'x');
    const struct {
        QString message;
        bool taken;
        std::optional<QString> selected;
    } cases[] = {
        {QStringLiteral("show"), true, std::nullopt},
        {QStringLiteral("ombrel://thread/t-9"), true, QStringLiteral("t-9")},
        {QStringLiteral("OMBREL://thread/t-8"), true, QStringLiteral("t-8")},
        {QStringLiteral("ombrel://brief"), true, std::nullopt},
        {QStringLiteral("Show"), false, std::nullopt},
        {QStringLiteral("https://example.com/thread/t-1"), false, std::nullopt},
        {QStringLiteral("file:///etc/passwd"), false, std::nullopt},
        {QString(), false, std::nullopt},
        {tooLong, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.left(40).toStdString());
        store_.select(QStringLiteral("before"));
        // Assigned in place: app_ was given this very object, so its counts start again at zero
        // without a new app_.
        shell_ = FakeShell();
        EXPECT_EQ(app_.receive(c.message), c.taken);
        EXPECT_EQ(store_.selected(), c.selected.value_or(QStringLiteral("before")));
        EXPECT_EQ(shell_.shown, c.taken ? 1 : 0);
        EXPECT_EQ(shell_.fronted, c.taken ? 1 : 0);
    }
}

TEST(LaunchMessage, TheFirstLinkAmongTheArguments) {
    // The first argument that starts with "ombrel:" is passed on as it is, without a look at what
    // follows: "ombrel:a" counts, and whether it names a thread is judged by the app that receives
    // it. With no such argument the message is "show".
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{}, "show"},
        {{QStringLiteral("--verbose")}, "show"},
        {{QStringLiteral("https://example.com")}, "show"},
        {{QStringLiteral("ombrel://thread/t-1")}, "ombrel://thread/t-1"},
        {{QStringLiteral("-x"), QStringLiteral("ombrel:a"), QStringLiteral("ombrel:b")}, "ombrel:a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(OmbrelApp::messageFor(c.arguments), QString::fromLatin1(c.message));
    }
}

TEST_F(Links, TheSeenMarkOnReturningToTheWindowOrTheChats) {
    int marks = 0;
    app_.setMarkSeen([&] { ++marks; });
    // A mark is made on a change to the chats from another pane. Leaving the chats makes none, and
    // neither does setting the pane that is already shown.
    const struct {
        ombrel::Pane from;
        ombrel::Pane to;
        int marks;
    } cases[] = {
        {ombrel::Pane::environment, ombrel::Pane::chats, 1},
        {ombrel::Pane::parts, ombrel::Pane::chats, 1},
        {ombrel::Pane::chats, ombrel::Pane::parts, 0},
        {ombrel::Pane::chats, ombrel::Pane::environment, 0},
        {ombrel::Pane::parts, ombrel::Pane::environment, 0},
        {ombrel::Pane::chats, ombrel::Pane::chats, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.to));
        store_.setPane(c.from);
        // Reset after the starting pane is set, since that step can mark too: the third case ends
        // on the parts, so the fourth one's move back to the chats makes a mark that is not its
        // result.
        marks = 0;
        store_.setPane(c.to);
        EXPECT_EQ(marks, c.marks);
    }
    marks = 0;
    // The last case left the chats in view, so this is a return to the window with the chats
    // showing.
    app_.windowBecameKey();
    EXPECT_EQ(marks, 1);
}

TEST_F(Links, TheFirstFrameStartsTheStoreAndAppliesTheWindowPreferences) {
    store_.setOnTop(true);
    store_.setAppearance(ombrel::Appearance::dark);
    // Drops what the two setters above may have recorded, so that the lists hold just what
    // windowOpening() and firstFrame() apply.
    windows_.levels.clear();
    windows_.appearances.clear();
    app_.windowOpening();
    EXPECT_FALSE(store_.started());
    EXPECT_EQ(windows_.levels, (QList<std::pair<QString, bool>>{{QStringLiteral("main"), true}}));
    app_.firstFrame();
    EXPECT_TRUE(store_.started());
    // The level is applied before the window shows and once more by the first frame, hence a
    // second entry.
    EXPECT_EQ(windows_.levels.size(), 2);
    EXPECT_EQ(windows_.appearances, (QList<ombrel::Appearance>{ombrel::Appearance::dark, ombrel::Appearance::dark}));
}

// ---- the drawn mark

TEST(MenuBarMark, CentredAndInProportionAtAnySize) {
    // Some boxes are limited by their width (22 by 14, 62 by 100) and some by their height (44 by
    // 22, 200 by 35). One does not start at the origin, which would reveal a path that ignores the
    // box's position.
    const QRectF boxes[] = {{0, 0, 22, 14}, {0, 0, 44, 22}, {10, 20, 200, 35}, {0, 0, 62, 100}, {0, 0, 24, 24}};
    const QRectF reference = ombrel::markPath(QRectF(0, 0, 62, 35)).boundingRect();
    for (const QRectF& box : boxes) {
        SCOPED_TRACE(box.width());
        const QRectF drawn = ombrel::markPath(box).boundingRect();
        EXPECT_NEAR(drawn.left() - box.left(), box.right() - drawn.right(), 1e-6);
        EXPECT_NEAR(drawn.width() / drawn.height(), reference.width() / reference.height(), 1e-6);
        // The smaller ratio wins, so the mark fits both ways. For 44 by 22 that is 22/35, about
        // 0.629 against 0.710: the mark is about 38.97 wide with some 2.51 left free on each side.
        const double s = std::min(box.width() / 62, box.height() / 35);
        EXPECT_NEAR(drawn.width(), 62 * s, 1e-6);
        // The tip at the bottom: design point (31, 34), one unit below the
        // top of the centred box.
        EXPECT_NEAR(drawn.bottom(), box.top() + (box.height() - 35 * s) / 2 + 35 * s, 1e-6);
        EXPECT_TRUE(box.contains(drawn));
    }
}

TEST(MenuBarMark, TheIconTakesItsColourWhenDrawn) {
    QColor colour(Qt::black);
    const QIcon icon = ombrel::markIcon([&] { return colour; });
    const QImage dark = icon.pixmap(QSize(62, 62)).toImage();
    // The icon's function holds a reference to this variable. The same icon is drawn again at the
    // same size, so a pixmap kept from the first drawing would still be black and fail below.
    colour = QColor(250, 250, 250);
    const QImage light = icon.pixmap(QSize(62, 62)).toImage();
    // Inside the left lobe, and a corner the mark leaves empty.
    EXPECT_EQ(dark.pixelColor(12, 19), QColor(Qt::black));
    EXPECT_EQ(light.pixelColor(12, 19), QColor(250, 250, 250));
    EXPECT_EQ(dark.pixelColor(1, 60).alpha(), 0);
}

// ---- one instance

class OneInstance : public ::testing::Test {
protected:
    // Hands over from another thread while this one serves the socket.
    bool handOverWhileServing(const QString& message) {
        // -1 means no answer yet, 0 not handed over, 1 handed over. It is atomic because the other
        // thread writes it while this one polls.
        std::atomic<int> result{-1};
        std::thread second([&] { result = ombrel::SingleInstance::handOver(dir_.path(), message) ? 1 : 0; });
        const bool ended = eventually([&] { return result != -1; }, 10);
        // Joined even when the wait ran out, since destroying a thread that was not joined ends
        // the whole program. The time-out is reported after it.
        second.join();
        EXPECT_TRUE(ended);
        return result == 1;
    }

    QTemporaryDir dir_;
    QStringList received_;
};

TEST_F(OneInstance, TheSecondLaunchHandsOverItsMessage) {
    // Nobody listens yet, so this may run on the test's own thread: there is no answer to serve
    // meanwhile.
    EXPECT_FALSE(ombrel::SingleInstance::handOver(dir_.path(), QStringLiteral("show")));
    ombrel::SingleInstance first(dir_.path(), 64);
    first.setReceiver([&](const QString& m) {
        received_.append(m);
        return m != u"no";
    });
    ASSERT_EQ(first.claim(QStringLiteral("show")), ombrel::SingleInstance::Outcome::first);
    // Only the user may connect.
    EXPECT_EQ(QFileInfo(first.socketPath()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);

    // "ombrel:" has 7 characters, so 57 more make exactly the limit of 64 given to `first`. The
    // last case adds one and must not reach the receiver.
    const QString exactly = QStringLiteral("ombrel:") + QString(64 - 7, u'x');
    const struct {
        QString message;
        bool reaches;
    } cases[] = {
        {QStringLiteral("ombrel://thread/t-1"), true},
        {QStringLiteral("no"), true},  // refused by the app, but handed over
        {QStringLiteral("caf\u00e9"), true},
        {exactly, true},
        {exactly + u'x', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        received_.clear();
        // True even for the message that is too long: the second launch learns that an app is
        // running and can end, although the receiver never sees the text.
        EXPECT_TRUE(handOverWhileServing(c.message));
        EXPECT_EQ(received_, c.reaches ? QStringList{c.message} : QStringList{});
    }

    // A second claim while the first listens is a hand-over too.
    ombrel::SingleInstance second(dir_.path(), 64);
    // The outcome is kept as an int so that -1 can stand for "not yet"; the claim runs on its own
    // thread because `first` has to answer from this one.
    std::atomic<int> outcome{-1};
    std::thread other([&] { outcome = int(second.claim(QStringLiteral("show"))); });
    EXPECT_TRUE(eventually([&] { return outcome != -1; }, 10));
    other.join();
    EXPECT_EQ(outcome, int(ombrel::SingleInstance::Outcome::handedOver));
}

TEST_F(OneInstance, ASocketLeftBehindIsReplaced) {
    // A socket file nobody listens on, as an app that died leaves it.
    const QByteArray path = QFile::encodeName(ombrel::SingleInstance::socketPath(dir_.path()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    // Binding creates the socket file, and closing the descriptor does not remove it. Without a
    // listen() call every connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(QString::fromLocal8Bit(path)));

    EXPECT_FALSE(ombrel::SingleInstance::handOver(dir_.path(), QStringLiteral("show")));
    ombrel::SingleInstance first(dir_.path(), 64);
    first.setReceiver([&](const QString& m) {
        received_.append(m);
        return true;
    });
    // The file left behind must not pass for a running app. The hand-over below then shows that
    // the new socket really listens and not just that the claim said so.
    ASSERT_EQ(first.claim(QStringLiteral("show")), ombrel::SingleInstance::Outcome::first);
    EXPECT_TRUE(handOverWhileServing(QStringLiteral("show")));
    EXPECT_EQ(received_, QStringList{QStringLiteral("show")});
}

TEST_F(OneInstance, WithoutARuntimeFolderTheAppRunsAlone) {
    // The folder is not created for the socket: a missing one gives `unavailable`, which is
    // neither the first instance nor a hand-over.
    ombrel::SingleInstance none(dir_.filePath(QStringLiteral("missing")), 64);
    EXPECT_EQ(none.claim(QStringLiteral("show")), ombrel::SingleInstance::Outcome::unavailable);
    EXPECT_FALSE(ombrel::SingleInstance::handOver(QString(), QStringLiteral("show")));
}

// ---- the desktop entry

TEST(DesktopEntry, ExecQuotesThePath) {
    // Quotes are added when a character needs them, and %u stays outside. Inside them a quote,
    // dollar or backtick gets a backslash, and each backslash is then doubled for the entry file's
    // own escaping: one backslash in the path becomes two and then four. A percent sign is doubled
    // with or without quotes.
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/ombrel/bin/ombrel", "/opt/ombrel/bin/ombrel %u"},
        {"/opt/ombrel-2.6_x+y=z/bin/ombrel", "/opt/ombrel-2.6_x+y=z/bin/ombrel %u"},
        {"/home/a b/bin/ombrel", R"("/home/a b/bin/ombrel" %u)"},
        {"/x\"y/ombrel", R"("/x\\"y/ombrel" %u)"},
        {"/x$HOME`id`/ombrel", R"("/x\\$HOME\\`id\\`/ombrel" %u)"},
        {"/x\\y/ombrel", R"("/x\\\\y/ombrel" %u)"},
        {"/100%/ombrel", "/100%%/ombrel %u"},
        {"/a b%/ombrel", R"("/a b%%/ombrel" %u)"},
        {"/a'b/ombrel", R"("/a'b/ombrel" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(ombrel::execLine(QString::fromUtf8(c.program)), QString::fromUtf8(c.exec));
    }
}

class DesktopPlace : public ::testing::Test {
protected:
    void SetUp() override {
        // The space makes the written Exec line need its quotes, which the entry test looks for.
        root_ = dir_.filePath(QStringLiteral("tree with space"));
        write(QStringLiteral("share/ombrel/ombrel-install.json"), R"({"app_id":"org.example.Ombrel","version":"2.6.0"})");
        write(QStringLiteral("share/applications/org.example.Ombrel.desktop"), kCarried);
        applications_ = dir_.filePath(QStringLiteral("data/applications"));
        env_.set("XDG_DATA_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("data"))));
        env_.set("XDG_CONFIG_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("config"))));
        env_.set("XDG_DATA_DIRS", QFile::encodeName(dir_.filePath(QStringLiteral("none"))));
        env_.set("XDG_CONFIG_DIRS", QFile::encodeName(dir_.filePath(QStringLiteral("none"))));
        // xdg-mime chooses its method by these variables; without them the test does not depend on
        // the desktop it is run from.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            env_.unset(name);
    }

    // Takes a name relative to the tree, makes the folders it needs and replaces an older file. A
    // failed assertion here ends this helper, not the test that called it.
    void write(const QString& name, const QByteArray& text) const {
        const QString path = root_ + u'/' + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // The entry as the tree carries it, with a bare program and icon name. placeEntry() writes
    // full paths into the tree in their place and keeps the scheme and the version line.
    static constexpr const char* kCarried =
        "[Desktop Entry]\nType=Application\nName=Ombrel\nExec=ombrel %u\nTryExec=ombrel\nIcon=org.example.Ombrel\n"
        "Terminal=false\nMimeType=x-scheme-handler/ombrel;\nX-Ombrel-Version=2.6.0\n";

    QTemporaryDir dir_;
    testing_support::ScopedEnv env_;
    QString root_;
    QString applications_;
};

TEST_F(DesktopPlace, TheMarkerNamesTheTree) {
    // Both fields are required and the id must be a text that is not empty. It becomes part of
    // file names such as the entry's, so one with a path in it, like "../x", is refused.
    const struct {
        const char* marker;
        bool reads;
    } cases[] = {
        {R"({"app_id":"org.example.Ombrel","version":"2.6.0"})", true},
        {R"({"app_id":"org.example.Ombrel"})", false},
        {R"({"app_id":"","version":"1"})", false},
        {R"({"app_id":"../x","version":"1"})", false},
        {R"({"app_id":7,"version":"1"})", false},
        {"[", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        write(QStringLiteral("share/ombrel/ombrel-install.json"), c.marker);
        EXPECT_EQ(ombrel::InstallTree::around(root_ + QStringLiteral("/bin/ombrel")).has_value(), c.reads);
    }
    // The last case left a broken marker. With a good one back in place, the two checks below fail
    // for the program's place alone: a folder other than bin, and a tree without a marker.
    write(QStringLiteral("share/ombrel/ombrel-install.json"), R"({"app_id":"a.b","version":"1"})");
    EXPECT_FALSE(ombrel::InstallTree::around(root_ + QStringLiteral("/libexec/ombrel")));
    EXPECT_FALSE(ombrel::InstallTree::around(dir_.filePath(QStringLiteral("elsewhere/bin/ombrel"))));
}

TEST_F(DesktopPlace, TheEntryIsWrittenWhenMissingOrStale) {
    const auto tree = ombrel::InstallTree::at(root_);
    ASSERT_TRUE(tree);
    const QString placed = applications_ + QStringLiteral("/org.example.Ombrel.desktop");
    // Reads the file anew at each call, so each check sees what the latest placeEntry() left; a
    // missing file gives an empty text.
    auto contents = [&] {
        QFile f(placed);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    EXPECT_TRUE(ombrel::placeEntry(*tree, applications_));
    const QByteArray first = contents();
    EXPECT_TRUE(first.contains("Exec=\"" + QFile::encodeName(root_) + "/bin/ombrel\" %u\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("Icon=" + QFile::encodeName(root_) +
                               "/share/icons/hicolor/scalable/apps/org.example.Ombrel.svg\n"));
    EXPECT_TRUE(first.contains("MimeType=x-scheme-handler/ombrel;\n"));
    // The real validator agrees with it.
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {placed});
    // Also false when the validator is not installed and so never started, which stops the test
    // here.
    ASSERT_TRUE(validate.waitForFinished(20000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();

    EXPECT_FALSE(ombrel::placeEntry(*tree, applications_));  // the same
    write(QStringLiteral("share/applications/org.example.Ombrel.desktop"),
          QByteArray(kCarried).replace("2.6.0", "2.7.0"));
    EXPECT_TRUE(ombrel::placeEntry(*tree, applications_));  // a newer app
    EXPECT_TRUE(contents().contains("X-Ombrel-Version=2.7.0"));
    QFile::remove(root_ + QStringLiteral("/share/applications/org.example.Ombrel.desktop"));
    // False means that nothing was written, as for an unchanged entry. The one placed earlier
    // stays as it was.
    EXPECT_FALSE(ombrel::placeEntry(*tree, applications_));  // nothing to copy
    EXPECT_TRUE(contents().contains("X-Ombrel-Version=2.7.0"));
}

TEST_F(DesktopPlace, LinksAreClaimedUnlessAnotherProgramHasThem) {
    const auto tree = ombrel::InstallTree::at(root_);
    ASSERT_TRUE(tree);
    ombrel::placeEntry(*tree, applications_);
    QFile other(applications_ + QStringLiteral("/other.desktop"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // This entry lists the scheme too, yet the first claim below still succeeds: being able to
    // open the links is not the same as being the chosen program for them.
    other.write("[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/ombrel;\n");
    other.close();
    auto query = [] {
        QProcess q;
        q.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                             QStringLiteral("x-scheme-handler/ombrel")});
        q.waitForFinished(20000);
        return QString::fromUtf8(q.readAllStandardOutput()).trimmed();
    };
    auto claim = [&] {
        ombrel::LinkClaim c(tree->desktopName());
        // The spy has to be there before start(), or a result that came at once would be missed.
        QSignalSpy done(&c, &ombrel::LinkClaim::finished);
        c.start();
        EXPECT_TRUE(done.wait(20000));
        // When no result came in time the spy is empty and has no first element to read, so that
        // case counts as failed.
        return done.isEmpty() ? ombrel::LinkClaim::Result::failed : done[0][0].value<ombrel::LinkClaim::Result>();
    };

    EXPECT_EQ(claim(), ombrel::LinkClaim::Result::claimed);  // nobody had them
    EXPECT_EQ(query(), QStringLiteral("org.example.Ombrel.desktop"));
    EXPECT_EQ(claim(), ombrel::LinkClaim::Result::claimed);  // its own
    // Makes the other program the default from outside, as a user's choice would. The claim must
    // report this and leave it, which the last query confirms.
    QProcess::execute(QStringLiteral("xdg-mime"),
                      {QStringLiteral("default"), QStringLiteral("other.desktop"), QStringLiteral("x-scheme-handler/ombrel")});
    EXPECT_EQ(claim(), ombrel::LinkClaim::Result::other);
    EXPECT_EQ(query(), QStringLiteral("other.desktop"));
}

}  // namespace

int main(int argc, char** argv) {
    // Listing the tests runs this too, without the test's environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A full QApplication, because the tray tests make widgets. The platform is read when it is
    // constructed, so the variable has to be set before.
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
