// Finding and starting the hub with real processes: the build's
// kelvra-teams as the carried program, the program's fake older hub, and
// scripts standing in for programs that misbehave.
#include "app_loop.h"
#include "build_paths.h"
#include "hub_client.h"
#include "hub_process.h"
#include "hub_records.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include <signal.h>

namespace {

using ombrel::Hub;
using ombrel::HubError;
using testing_support::finish;
using testing_support::HubPlace;
using testing_support::processGone;


// Parts compare as numbers, so 2.10 is newer than 2.9. The rows fit these readings: a part that is
// no number or too large counts as 0 ("2.x.1" equals "2.0.1", and the twenty nines are older than
// 1), an empty part is dropped ("1..2" equals "1.2"), and missing parts at the end count as 0.
TEST(HubVersions, IsOlderComparesDottedNumbers) {
    const struct {
        const char* a;
        const char* b;
        bool older;
    } cases[] = {
        {"2.5.9", "2.6.0", true},     {"2.6", "2.6.0", false},       {"2.6.0", "2.6.0", false},
        {"2.6.0-beta", "2.6.0", false}, {"", "0.1", true},             {"1..2", "1.2", false},
        {"1.2", "1..2", false},       {"2.10", "2.9", false},        {"2.9", "2.10", true},
        {"+2.6", "2.6", false},       {"-1", "0", true},             {"0", "-1", false},
        {"2.x.1", "2.0.1", false},    {"99999999999999999999", "1", true}, {"1. 2", "1.2", true},
        {"0", "", false},             {"3", "2.99", false},          {"2.6.0.1", "2.6.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " than " + c.b);
        EXPECT_EQ(ombrel::isOlder(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.older);
    }
}

TEST(HubFolder, FollowsTheVariableAsTheHubReadsIt) {
    testing_support::ScopedEnv env;
    env.set("HOME", "/home/ann");
    // Relative values are resolved against the current folder, so the expected paths are built
    // from it.
    const QString cwd = QDir::currentPath();
    const struct {
        // Without a value the variable is removed, which selects the default folder under the
        // home.
        std::optional<QByteArray> set;
        QString folder;
    } cases[] = {
        {std::nullopt, QStringLiteral("/home/ann/.kelvra/crew-post")},
        {QByteArray("/srv/kd"), QStringLiteral("/srv/kd")},
        {QByteArray("~/kd"), QStringLiteral("/home/ann/kd")},
        {QByteArray("~"), QStringLiteral("/home/ann")},
        {QByteArray("~/a/../kd/"), QStringLiteral("/home/ann/kd")},
        {QByteArray("~bob/kd"), cwd + QStringLiteral("/~bob/kd")},
        {QByteArray("kd"), cwd + QStringLiteral("/kd")},
    };
    // A tilde stands for the home only when alone or before a slash; "~bob/kd" is taken as an
    // ordinary relative path. The result is also cleaned: "~/a/../kd/" becomes /home/ann/kd.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set ? c.set->toStdString() : "unset");
        if (c.set)
            env.set("KELVRA_DAVID_LISTENER_HOME", *c.set);
        else
            env.unset("KELVRA_DAVID_LISTENER_HOME");
        EXPECT_EQ(Hub::folder(), c.folder);
    }
}

// The steps build on each other: nothing there, then a script without and with the right to
// execute, then the real program, whose place in libexec becomes the answer.
TEST(HubProgram, LooksInTheInstallTree) {
    HubPlace place;
    EXPECT_FALSE(Hub::program());
    place.carryScript("#!/bin/sh\n", false);
    EXPECT_FALSE(Hub::program()) << "a resource that is not executable is no program";
    place.carryScript("#!/bin/sh\n", true);
    EXPECT_EQ(Hub::program(), place.path(QStringLiteral("install/share/ombrel/kelvra-teams")));
    place.carry(testing_support::kelvraTeamsProgram());
    EXPECT_EQ(Hub::program(), place.path(QStringLiteral("install/libexec/kelvra-teams")));
}

TEST(HubProgram, TellsHubProcessesByTheirExecutable) {
    HubPlace place;
    EXPECT_FALSE(Hub::isHubProcess(QCoreApplication::applicationPid()));
    // One above the 32-bit limit, 2147483648 would turn into a negative number if it were narrowed
    // to a 32-bit process id. It must be refused, not cut down.
    EXPECT_FALSE(Hub::isHubProcess(qint64(std::numeric_limits<qint32>::max()) + 1));
    EXPECT_FALSE(Hub::isHubProcess(-1));
    const qint64 old = place.startOldHub();
    EXPECT_TRUE(Hub::isHubProcess(old));

    // An executable replaced on disk (an update) reads "kelvra-teams (deleted)".
    const QString copy = place.path(QStringLiteral("kelvra-teams"));
    // A copy is run because the file is removed below; the build's own program has to stay.
    ASSERT_TRUE(QFile::copy(testing_support::oldHubProgram(), copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);
    QProcess deleted;
    // With a state folder of its own, so that it does not meet the first.
    deleted.setProgram(copy);
    deleted.setArguments({QStringLiteral("hub")});
    QProcessEnvironment elsewhere = QProcessEnvironment::systemEnvironment();
    elsewhere.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), place.path(QStringLiteral("other")));
    deleted.setProcessEnvironment(elsewhere);
    deleted.start();
    ASSERT_TRUE(deleted.waitForStarted());
    // The hub's file shows that the copy is up and running before its executable is taken away.
    ASSERT_TRUE(testing_support::eventually([&] { return QFile::exists(place.path(QStringLiteral("other/hub.json"))); }));
    ASSERT_TRUE(QFile::remove(copy));
    EXPECT_TRUE(Hub::isHubProcess(deleted.processId()));
    // Kept now, because QProcess reports 0 as the id once the process has finished.
    const qint64 gone = deleted.processId();
    deleted.terminate();
    deleted.waitForFinished(10000);
    EXPECT_FALSE(Hub::isHubProcess(gone));
}

// The word after the last space counts, without the line's end. An empty version is still a
// version and differs from none: "a 3.1 " gives the empty one, while silence or invalid UTF-8
// gives none. The exit code is not looked at, and the error stream does not count.
TEST(HubVersions, TheCarriedProgramsVersionIsTheLastWordItPrints) {
    const struct {
        const char* name;
        QByteArray script;
        std::optional<QString> version;
    } cases[] = {
        {"name and version", "#!/bin/sh\nprintf 'kelvra-teams 2.6.0\\n'\n", QStringLiteral("2.6.0")},
        {"spaces between", "#!/bin/sh\nprintf 'a  b   3.1\\n'\n", QStringLiteral("3.1")},
        {"blanks after the last word leave an empty one", "#!/bin/sh\nprintf 'a 3.1 \\n'\n", QString()},
        {"the version alone", "#!/bin/sh\nprintf '2.7.0'\n", QStringLiteral("2.7.0")},
        {"a failing command still prints", "#!/bin/sh\nprintf 'x 1.2\\n'\nexit 3\n", QStringLiteral("1.2")},
        {"nothing printed", "#!/bin/sh\nexit 0\n", std::nullopt},
        {"not UTF-8", "#!/bin/sh\nprintf 'kelvra-teams 2.6.0\\377\\n'\n", std::nullopt},
        {"only the error stream", "#!/bin/sh\necho 'kelvra-teams 9.9.9' >&2\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new place for each row, so that no script from the row before can be found.
        HubPlace place;
        place.carryScript(c.script);
        Hub hub;
        EXPECT_EQ(finish(hub.bundledVersion()), c.version);
    }
    HubPlace place;
    Hub hub;
    EXPECT_EQ(finish(hub.bundledVersion()), std::nullopt) << "no program";
}

TEST(HubVersions, AVersionCommandThatNeverEndsIsKilledAndReaped) {
    HubPlace place;
    const QString pidFile = place.path(QStringLiteral("version.pid"));
    // The shell writes its own process id and is then replaced by sleep through exec, which keeps
    // that id. So the file names the very process that has to be killed.
    place.carryScript("#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 60\n");
    const qint64 old = place.startOldHub();
    Hub hub;
    // A short limit keeps the test quick; the command would sleep for 60 seconds.
    hub.setVersionLimit(std::chrono::milliseconds(300));
    QElapsedTimer clock;
    clock.start();
    finish(hub.connect());
    // No version: the older hub answering is kept, not replaced.
    ASSERT_TRUE(hub.address());
    EXPECT_EQ(hub.address()->pid, old);
    // Well below those 60 seconds, so connect() cannot have waited for the command to end by
    // itself.
    EXPECT_LT(clock.elapsed(), 5000);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 sleeper = file.readAll().trimmed().toLongLong();
    ASSERT_GT(sleeper, 0);
    // A killed process that nobody has waited for keeps its entry under /proc, so a missing entry
    // proves the reaping as well.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(sleeper))) << "killed and reaped";
    EXPECT_FALSE(processGone(old));
}

// connect() with the build's program carried, for each state of hub.json.
TEST(HubConnect, StartsTheCarriedHubWhenNoneAnswers) {
    // None of these files leads to a hub that answers, so each must end in a start. The process id
    // 999999999 is above the largest one Linux hands out, so it names no running process.
    const struct {
        const char* name;
        std::optional<QByteArray> hubJson;
    } cases[] = {
        {"no hub.json", std::nullopt},
        {"not JSON", "{\"port\": "},
        {"a hub that died", R"({"port": 9, "token": "t", "pid": 999999999})"},
        {"the port as text", R"({"port": "9", "token": "t"})"},
        {"no token", R"({"port": 9, "pid": 999999999})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubPlace place;
        place.carry(testing_support::kelvraTeamsProgram());
        // The started hub must not think it runs inside an AI chat.
        place.env().set("KELVRA_DAVID_SESSION", "4242");
        if (c.hubJson)
            place.writeHubJson(*c.hubJson);
        Hub hub;
        finish(hub.connect());
        ASSERT_TRUE(hub.address());
        // Read back from what the started hub wrote, so the address is checked against the hub's
        // own file and not against the row's text.
        const auto published = place.hubJson();
        ASSERT_TRUE(published);
        EXPECT_EQ(hub.address()->port, published->value("port", 0));
        ASSERT_TRUE(hub.address()->pid);
        const qint64 pid = *hub.address()->pid;
        EXPECT_TRUE(Hub::isHubProcess(pid));
        // Linux shows here the environment the process was started with, which is what it
        // inherited from the app.
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
        const QByteArray variables = environ.readAll();
        EXPECT_FALSE(variables.contains("KELVRA_DAVID_SESSION=")) << "the started hub inherits the chat's id";
        EXPECT_TRUE(variables.contains("KELVRA_DAVID_LISTENER_HOME="));
        // A real request shows that the address and token work, and the version that the carried
        // program is answering.
        const auto status = finish(hub.get<ombrel::Status>(QStringLiteral("/status")));
        EXPECT_EQ(status.version, QStringLiteral("2.6.0"));
    }
}

TEST(HubConnect, AStateFolderUnderTheHomeIsWhereTheHubWritesIt) {
    HubPlace place;
    place.carry(testing_support::kelvraTeamsProgram());
    // No shell expands this tilde; the app and the hub each get it as written and must arrive at
    // the same folder, or connect() would look in the wrong place.
    place.env().set("KELVRA_DAVID_LISTENER_HOME", "~/kd-state");
    Hub hub;
    finish(hub.connect());
    ASSERT_TRUE(hub.address());
    EXPECT_TRUE(QFile::exists(place.home() + QStringLiteral("/kd-state/hub.json")));
    // Taken literally, the value would have created a folder named "~" in the current one.
    EXPECT_FALSE(QDir(QStringLiteral("~")).exists());
    place.owns(*hub.address()->pid);
}

TEST(HubConnect, AnOlderHubIsToldToEndAndReplaced) {
    HubPlace place;
    place.carry(testing_support::kelvraTeamsProgram());
    // 2.5.9 is older than the carried 2.6.0, and the fake hub's file names its process, so it can
    // be replaced.
    const qint64 old = place.startOldHub("2.5.9");
    Hub hub;
    finish(hub.connect());
    ASSERT_TRUE(hub.address());
    EXPECT_NE(hub.address()->pid, old);
    EXPECT_EQ(finish(hub.get<ombrel::Status>(QStringLiteral("/status"))).version, QStringLiteral("2.6.0"));
    // A different process id alone would not prove the end of the old hub; two could be running
    // side by side.
    EXPECT_TRUE(processGone(old));
}

// Replacing takes an older version, a known process and a program to start instead. Each row lacks
// one of these, and the hub that answers stays in use.
TEST(HubConnect, AHubThatCannotBeReplacedIsKept) {
    const struct {
        const char* name;
        QByteArray version;
        bool dropPid;
        bool carried;
    } cases[] = {
        {"same version", "2.6.0", false, true},
        {"newer version", "2.7.0", false, true},
        {"older, but hub.json names no process", "2.5.9", true, true},
        {"older, but the app carries no program", "2.5.9", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubPlace place;
        if (c.carried)
            place.carry(testing_support::kelvraTeamsProgram());
        const qint64 old = place.startOldHub(c.version);
        if (c.dropPid) {
            // Only the process id is taken out of the running hub's file; port and token stay, so
            // the hub can still be reached.
            auto published = *place.hubJson();
            published.erase("pid");
            place.writeHubJson(QByteArray::fromStdString(published.dump()));
        }
        Hub hub;
        finish(hub.connect());
        ASSERT_TRUE(hub.address());
        // The token is the fake hub's, so connect() settled on the running hub and not on a new
        // one.
        EXPECT_EQ(hub.address()->token, QStringLiteral("old-token"));
        EXPECT_EQ(hub.address()->pid, c.dropPid ? std::nullopt : std::optional<qint64>(old));
        EXPECT_FALSE(processGone(old));
    }
}

// No hub and no program to start one: the error is notRunning, which keeps this apart from a start
// that was tried and failed.
TEST(HubConnect, WithoutAProgramNoRunningHubMeansNotRunning) {
    HubPlace place;
    Hub hub;
    const auto error = testing_support::failureOf<HubError>(hub.connect());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HubError::Kind::notRunning);
    EXPECT_FALSE(hub.address());
}

TEST(HubConnect, AProgramThatCannotStartFailsWithItsError) {
    HubPlace place;
    // There for the lookup, but not executable.
    QDir().mkpath(place.path(QStringLiteral("install/libexec")));
    QFile file(place.path(QStringLiteral("install/libexec/kelvra-teams")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a program");
    file.close();
    // Read and write only, so the lookup in libexec finds the file but the system refuses to run
    // it.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    Hub hub;
    const auto error = testing_support::failureOf<HubError>(hub.connect());
    ASSERT_TRUE(error);
    // The kind is launch, not notRunning: a program was found, and starting it is what failed.
    EXPECT_EQ(error->kind(), HubError::Kind::launch);
    EXPECT_FALSE(error->description().isEmpty());
}

}  // namespace
