// The staged app on a desktop of the test's own (Xvfb, a private D-Bus,
// trayer as tray host, its own home and XDG folders) against the local team
// server and the hub it starts: its tray menu acts, links opened with the
// real xdg-open select the thread in the running app while the second
// process ends, its window's level shows in xprop, a window kept off screen
// still has the Store started, and quitting ends the programs it runs.
#include "team_world.h"
#include "x_session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

namespace {

using testing_support::XSession;
using Json = nlohmann::json;

const QString kStage = QStringLiteral(OMBREL_STAGE);

bool waitFor(const std::function<bool()>& condition, int ms = 20000) {
    return QTest::qWaitFor(condition, ms);
}

// No such process, or only its zombie left.
bool gone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype name = line.lastIndexOf(')');
    return name >= 0 && line.mid(name + 2, 1) == "Z";
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"home", "run", "config", "data", "state"})
            QDir().mkpath(dir_.filePath(QString::fromLatin1(name)));
        QFile::setPermissions(dir_.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(world_.start());
        world_.buildCore();
        world_.control("POST", "threads",
                       {{"id", "t-2"},
                        {"team", "core"},
                        {"subject", "Deploy"},
                        {"messages", {{{"from", "ann"}, {"text", "Ready?"}}}}});
        world_.signIn(dir_.filePath(QStringLiteral("state")).toStdString());
    }

    void TearDown() override {
        if (app_ && app_->state() != QProcess::NotRunning) {
            app_->kill();
            app_->waitForFinished(5000);
        }
        // The hub the app started outlives it.
        QFile hub(dir_.filePath(QStringLiteral("state/hub.json")));
        if (hub.open(QIODevice::ReadOnly)) {
            const qint64 pid = QJsonDocument::fromJson(hub.readAll()).object().value(u"pid").toInteger();
            if (pid > 0)
                ::kill(pid_t(pid), SIGTERM);
        }
        world_.stop();
    }

    void preferences(const QJsonObject& values) {
        QDir().mkpath(dir_.filePath(QStringLiteral("config/Ombrel")));
        QFile file(dir_.filePath(QStringLiteral("config/Ombrel/preferences.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(values).toJson());
    }

    QJsonObject savedPreferences() const {
        QFile file(dir_.filePath(QStringLiteral("config/Ombrel/preferences.json")));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        x_.enter(env);
        env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), dir_.filePath(QStringLiteral("none")));
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir_.filePath(QStringLiteral("none")));
        env.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), dir_.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KELVRA_DAVID_URL"), QString::fromStdString(world_.base()));
        env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "BROWSER", "OMBREL_FIRST_FRAME"})
            env.remove(QString::fromLatin1(name));
        // The real xdg-utils, not a stand-in of the program's tests.
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        return env;
    }

    void startApp() {
        app_ = std::make_unique<QProcess>();
        app_->setProcessEnvironment(environment());
        app_->setProcessChannelMode(QProcess::ForwardedChannels);
        app_->start(kStage + QStringLiteral("/bin/ombrel"), {});
    }

    // Starts the staged app and waits for its main window on screen.
    XSession::Window launch() {
        startApp();
        std::optional<XSession::Window> main;
        EXPECT_TRUE(waitFor([&] {
            main = x_.find("ombrel", "Ombrel", false);
            return main && x_.viewable(*main);
        })) << "the main window did not show";
        return main.value_or(0);
    }

    // A program run to its end; its exit status, -1 when it did not end.
    int run(const QString& program, const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(program, arguments);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    std::vector<std::string> threadTargets() const {
        std::vector<std::string> out;
        for (const Json& r : world_.control("GET", "requests?method=GET"))
            if (r.value("path", "").rfind("/api/david/v1/thread", 0) == 0)
                out.push_back(r.value("target", ""));
        return out;
    }

    bool served(const std::string& target) const {
        for (const std::string& t : threadTargets())
            if (t == target)
                return true;
        return false;
    }

    // Opens the tray menu with a click on the icon.
    bool openTrayMenu() {
        std::optional<XSession::Window> icon;
        if (!waitFor([&] { return (icon = x_.find("ombrel", nullptr, true)) && x_.viewable(*icon); }))
            return false;
        x_.click(*icon);
        if (!waitFor([&] { return !x_.popups("ombrel").empty(); }, 10000))
            return false;
        // The menu takes the keyboard once it is on screen.
        QTest::qWait(500);
        return true;
    }

    QTemporaryDir dir_;
    testing_support::TeamWorld world_;
    XSession x_;
    std::unique_ptr<QProcess> app_;
};

TEST_F(Desktop, TheTrayKeepsTheAppAndItsMenuActs) {
    ASSERT_TRUE(x_.start(true));
    preferences({{QStringLiteral("setupDone"), true}});
    const XSession::Window main = launch();
    ASSERT_NE(main, 0u);

    // Closing the window leaves the app in the tray.
    x_.close(main);
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(main); }));
    QTest::qWait(500);
    EXPECT_EQ(app_->state(), QProcess::Running);

    // "Open Ombrel" by its shortcut while the menu is open.
    ASSERT_TRUE(openTrayMenu());
    x_.key("o", true);
    std::optional<XSession::Window> again;
    EXPECT_TRUE(waitFor([&] { return (again = x_.find("ombrel", "Ombrel", false)) && x_.viewable(*again); }));

    // A second launch shows the running app's window and ends at once.
    x_.close(*again);
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(*again); }));
    EXPECT_EQ(run(kStage + QStringLiteral("/bin/ombrel"), {}), 0);
    EXPECT_TRUE(waitFor([&] { return (again = x_.find("ombrel", "Ombrel", false)) && x_.viewable(*again); }));

    // "Quit Ombrel" ends it.
    ASSERT_TRUE(openTrayMenu());
    x_.key("q", true);
    EXPECT_TRUE(app_->waitForFinished(20000));
    EXPECT_EQ(app_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app_->exitCode(), 0);
}

TEST_F(Desktop, WithoutATrayClosingTheWindowQuits) {
    ASSERT_TRUE(x_.start(false));
    const XSession::Window main = launch();
    ASSERT_NE(main, 0u);
    x_.close(main);
    EXPECT_TRUE(app_->waitForFinished(20000));
    EXPECT_EQ(app_->exitCode(), 0);
}

TEST_F(Desktop, LinksSelectTheThreadInTheRunningApp) {
    ASSERT_TRUE(x_.start(true));
    preferences({{QStringLiteral("setupDone"), true}, {QStringLiteral("pane"), QStringLiteral("Environment")}});
    ASSERT_NE(launch(), 0u);
    // The app has placed its entry and claimed the links.
    ASSERT_TRUE(waitFor([&] {
        QFile list(dir_.filePath(QStringLiteral("config/mimeapps.list")));
        return list.open(QIODevice::ReadOnly) && list.readAll().contains("x-scheme-handler/ombrel=com.kelvra.Ombrel.desktop");
    })) << "no handler for ombrel: links";
    // The first thread list has come, so the selection it restores is settled.
    ASSERT_TRUE(waitFor([&] { return !world_.control("GET", "requests?path=/api/david/v1/threads").empty(); }));

    const struct {
        const char* link;
        const char* selected;
        const char* target;  // what reaches the team server
    } cases[] = {
        {"ombrel://thread/t-2", "t-2", "/api/david/v1/thread/t-2"},
        // Crafted ids stay one segment of the thread route.
        {"ombrel://thread/..%2F..%2Fstatus", "../../status", "/api/david/v1/thread/..%2F..%2Fstatus"},
        {"ombrel://thread/x%3Fcached=1%23y", "x?cached=1#y", "/api/david/v1/thread/x%3Fcached%3D1%23y"},
        {"ombrel://thread/a%2F..%2Fb", "a/../b", "/api/david/v1/thread/a%2F..%2Fb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // xdg-open waits for the second ombrel and answers with its status.
        EXPECT_EQ(run(QStringLiteral("/usr/bin/xdg-open"), {QString::fromLatin1(c.link)}), 0);
        EXPECT_TRUE(waitFor([&] { return savedPreferences().value(u"selectedThread").toString() == QString::fromUtf8(c.selected); }))
            << savedPreferences().value(u"selectedThread").toString().toStdString();
        EXPECT_EQ(savedPreferences().value(u"pane").toString(), QStringLiteral("Environment"));
        EXPECT_TRUE(waitFor([&] { return served(c.target); })) << "not asked for " << c.target;
    }
    // Nothing but thread routes was asked for with a thread id in it.
    for (const std::string& target : threadTargets())
        EXPECT_TRUE(target.rfind("/api/david/v1/thread/", 0) == 0 || target.rfind("/api/david/v1/threads", 0) == 0)
            << target;
    EXPECT_EQ(app_->state(), QProcess::Running);

    // "." and ".." name no thread: selected, but never asked for.
    const std::size_t asked = threadTargets().size();
    EXPECT_EQ(run(QStringLiteral("/usr/bin/xdg-open"), {QStringLiteral("ombrel://thread/..")}), 0);
    EXPECT_TRUE(waitFor([&] { return savedPreferences().value(u"selectedThread").toString() == u".."; }));
    QTest::qWait(1000);
    EXPECT_EQ(threadTargets().size(), asked);
}

TEST_F(Desktop, AWindowKeptOffScreenStillStartsTheStore) {
    ASSERT_TRUE(x_.start(true));
    // As a window manager that starts the app minimised into the tray does:
    // the main window never maps, so it never draws a frame.
    ASSERT_TRUE(x_.keepOffScreen("ombrel", "Ombrel"));
    preferences({{QStringLiteral("setupDone"), true}});
    startApp();
    auto asked = [&](const char* path) { return !world_.requests(path).empty(); };
    // The connection loop: the hub the app starts reads the thread list.
    EXPECT_TRUE(waitFor([&] { return asked("/api/david/v1/threads"); })) << "no connection loop";
    // The update watcher: the staged tree has a version, so it checks.
    EXPECT_TRUE(waitFor([&] { return asked("/downloads/update.json"); })) << "no update watcher";
    const std::optional<XSession::Window> main = x_.find("ombrel", "Ombrel", false);
    ASSERT_TRUE(main) << "the app made no main window";
    EXPECT_FALSE(x_.viewable(*main)) << "the premise: the window is not on screen";
    std::optional<XSession::Window> icon;
    EXPECT_TRUE(waitFor([&] { return (icon = x_.find("ombrel", nullptr, true)) && x_.viewable(*icon); }))
        << "the tray shows no icon";
    EXPECT_EQ(app_->state(), QProcess::Running);
}

TEST_F(Desktop, QuittingEndsTheProgramsItRuns) {
    ASSERT_TRUE(x_.start(true));
    // A claude that ignores TERM, in a folder the app always searches (the
    // login shell's PATH is the system's): the setup page's check of Claude
    // Code runs it, and it would run for a minute.
    const QString pidFile = dir_.filePath(QStringLiteral("claude.pid"));
    const QString claude = dir_.filePath(QStringLiteral("home/.local/bin/claude"));
    QDir().mkpath(QFileInfo(claude).absolutePath());
    QFile script(claude);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\ntrap '' TERM\nexec sleep 60\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    ASSERT_NE(launch(), 0u);
    qint64 pid = 0;
    ASSERT_TRUE(waitFor([&] {
        QFile file(pidFile);
        pid = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
        return pid > 0;
    })) << "the check did not run claude";
    EXPECT_FALSE(gone(pid));

    ASSERT_TRUE(openTrayMenu());
    QElapsedTimer quitting;
    quitting.start();
    x_.key("q", true);
    EXPECT_TRUE(app_->waitForFinished(30000));
    // Two seconds for the program to end when asked, then it is killed.
    EXPECT_LT(quitting.elapsed(), 3000) << "the app waited for the program";
    EXPECT_EQ(app_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app_->exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return gone(pid); }, 1000)) << "claude outlived the app";
    if (!gone(pid))
        ::kill(pid_t(pid), SIGKILL);
}

TEST_F(Desktop, StayOnTopShowsInTheWindowState) {
    ASSERT_TRUE(x_.start(false));
    for (const bool onTop : {true, false}) {
        SCOPED_TRACE(onTop);
        preferences({{QStringLiteral("onTop"), onTop}});
        const XSession::Window main = launch();
        ASSERT_NE(main, 0u);
        QProcess xprop;
        xprop.setProcessEnvironment(environment());
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(main), QStringLiteral("_NET_WM_STATE")});
        ASSERT_TRUE(xprop.waitForFinished(20000));
        const QByteArray state = xprop.readAllStandardOutput();
        EXPECT_EQ(state.contains("_NET_WM_STATE_ABOVE"), onTop) << state.toStdString();
        x_.close(main);
        EXPECT_TRUE(app_->waitForFinished(20000));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
