// The Store's connection actions with fake tools: what reaches its
// properties, in which order, and when the refresh after an update runs.
#include "app_loop.h"
#include "installer.h"
#include "installing_store.h"
#include "store.h"
#include "tool_place.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

using namespace ombrel;
namespace Installer = ombrel::Installer;
using testing_support::eventually;

// The list output that counts as ready: the plug-in enabled, at the carried version 2.6.0. kOlder
// has the same id at 2.5.0, so it is found but not ready.
const QByteArray kReady =
    R"([{"id":"kelvra-teams@kelvra-teams","version":"2.6.0","enabled":true,"mcpServers":{"kelvra-teams":{"command":"run"}}}])";
const QByteArray kOlder = R"([{"id":"kelvra-teams@kelvra-teams","version":"2.5.0"}])";

using testing_support::writeFile;

// Nothing real is started: each test writes the fakes it needs, and a tool it does not write
// counts as not installed.
class StoreConnect : public ::testing::Test {
protected:
    // Sets only the name. A test that uses fakeClaude writes the file itself, and the fake reads
    // it anew at each run, so rewriting it changes what the next check sees.
    void SetUp() override { place_.env().set("PLUGIN_LIST", QFile::encodeName(list())); }

    QString list() const { return place_.path(QStringLiteral("plugin-list.json")); }
    // A claude that prints PLUGIN_LIST for the plug-in list.
    void fakeClaude() { place_.tool(QStringLiteral("claude"), "[ \"$2\" = list ] && cat \"$PLUGIN_LIST\"\nexit 0\n"); }
    // Fields stay separated by tabs, and reading does not empty the log, so counts grow until
    // forgetRuns is called.
    QStringList runs() const { return place_.runs(); }
    // Read from disk at each call, so it can be polled while a job is still to write its record.
    QString preferences() const {
        return QString::fromUtf8(testing_support::readFile(place_.path(QStringLiteral("config/Ombrel/preferences.json"))));
    }

    testing_support::ToolPlace place_;
};

TEST_F(StoreConnect, AnotherAppAddsAnEmptyEntry) {
    testing_support::InstallingStore store;
    store.setAI(AIChoice::other);
    // Watched through its changes: on a loaded machine the work can end
    // before connectAI returns.
    QStringList seen;
    // The "(none)" stands for the reset at the end, so the list shows when connecting ended as
    // well as each text.
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.connectAI();
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_EQ(seen.value(0), u"Starting");
    // The fallback "absent" tells a missing entry from one that is there with an empty text.
    EXPECT_EQ(store.connectedAIs().value(AIChoice::other, QStringLiteral("absent")), u"");
    EXPECT_FALSE(store.connectProblem());
    EXPECT_TRUE(runs().isEmpty());
}

TEST_F(StoreConnect, ProgressArrivesInOrder) {
    place_.tool(QStringLiteral("codex"));
    testing_support::InstallingStore store;
    store.setAI(AIChoice::codex);
    QStringList seen;
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.connectAI();
    // The choice is fixed when Connect starts.
    store.setAI(AIChoice::grok);
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    // Compared as a whole, so a text that is lost, doubled or out of place fails, and so does
    // anything after the reset.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Starting"), QStringLiteral("Copying the plugin"),
                                 QStringLiteral("Adding it to Codex"), QStringLiteral("Adding the Ombrel delivery hooks"),
                                 QStringLiteral("(none)")}));
    // The result belongs to Codex, the choice at the time of connectAI, though Grok is the current
    // choice when it arrives.
    EXPECT_EQ(store.connectedAIs().value(AIChoice::codex),
              u"Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
    EXPECT_FALSE(store.connectedAIs().contains(AIChoice::grok));
}

TEST_F(StoreConnect, FailureEndsConnecting) {
    testing_support::InstallingStore store;
    store.setAI(AIChoice::claudeCode);
    // An entry of another tool, put in beforehand to show that a failed connect leaves it alone.
    store.setConnectedAIs({{AIChoice::codex, QStringLiteral("earlier")}});
    store.connectAI();
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_EQ(store.connectProblem(), u"Claude Code is not installed on this computer, or Ombrel cannot find it.");
    EXPECT_EQ(store.connectedAIs().size(), 1);
    // The next attempt clears it first (a missing tool may fail it again
    // before connectAI returns), a change of ai too.
    QStringList problems;
    // Started only after the first failure has settled, so the list holds the second attempt's
    // changes alone: the clearing, then the same text again.
    auto watch = QObject::connect(&store, &Store::connectProblemChanged,
                                  [&] { problems << store.connectProblem().value_or(QStringLiteral("(none)")); });
    store.connectAI();
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    // Ends the watch before setAI below changes the problem once more.
    QObject::disconnect(watch);
    EXPECT_EQ(problems, (QStringList{QStringLiteral("(none)"),
                                     QStringLiteral("Claude Code is not installed on this computer, or Ombrel cannot find it.")}));
    store.setAI(AIChoice::cursor);
    EXPECT_FALSE(store.connectProblem());

    QStringList seen;
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.openCodexForOmbrel();
    // Checked without waiting: with no Codex desktop found, both changes come before
    // openCodexForOmbrel returns.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Opening Codex"), QStringLiteral("(none)")}));
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_EQ(store.connectProblem(), u"Codex desktop is not installed on this computer, or Ombrel cannot find it.");
}

// Claude Code that never takes the plug-in: the progress texts, then the
// failure's text, and connecting ends.
TEST_F(StoreConnect, FailureAfterProgress) {
    fakeClaude();
    // The fake exits with 0 for every command, so marketplace and install seem to succeed. Only
    // the list, still empty after the install, shows that nothing was taken.
    writeFile(list(), "[]");
    testing_support::InstallingStore store;
    store.setAI(AIChoice::claudeCode);
    QStringList seen;
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.connectAI();
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    // "Checking" comes after the install text, which places the failure at the final look at the
    // list and not at a command.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Starting"), QStringLiteral("Copying the plugin"),
                                 QStringLiteral("Adding it to Claude Code"), QStringLiteral("Installing Kelvra David 2.6.0"),
                                 QStringLiteral("Checking"), QStringLiteral("(none)")}));
    EXPECT_EQ(store.connectProblem(), u"Claude Code did not take the plugin. Try Connect again, or update Claude Code.");
    EXPECT_FALSE(store.connectedAIs().contains(AIChoice::claudeCode));
}

TEST_F(StoreConnect, CheckRunsOnEveryAssignmentOfClaudeCode) {
    fakeClaude();
    // Written before the choice is set, as setAI starts the check right away.
    writeFile(list(), kOlder);
    testing_support::InstallingStore store;
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    // A condition that is never true makes this a plain wait that lets results arrive. It is
    // needed because the log shows that the fake started, not that its answer has reached the
    // Store.
    testing_support::eventually([] { return false; }, 0.3);
    EXPECT_TRUE(store.connectedAIs().isEmpty()) << "an older version is not ready";
    EXPECT_EQ(runs().first(), u"plugin\tlist\t--json");

    // Swapped while no check runs; choosing Codex next must not read it.
    writeFile(list(), kReady);
    store.setAI(AIChoice::codex);
    testing_support::eventually([] { return false; }, 0.3);
    EXPECT_EQ(runs().size(), 1) << "other choices check nothing";
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(eventually([&] { return store.connectedAIs().contains(AIChoice::claudeCode); }));
    EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), u"Kelvra David 2.6.0 is installed in Claude Code.");
    // Known now: later assignments run nothing.
    store.setAI(AIChoice::claudeCode);
    testing_support::eventually([] { return false; }, 0.3);
    // One run for the older list and one for the ready list. The third assignment of Claude Code
    // adds none, as the entry is already there.
    EXPECT_EQ(runs().size(), 2);
    EXPECT_FALSE(store.connectProblem());
}

// Three launches share one home, so the placed folder and the preferences carry over from one
// Store to the next.
TEST_F(StoreConnect, RefreshAfterUpdate) {
    fakeClaude();
    writeFile(list(), kOlder);
    const QString placed = place_.placed();
    {
        // Never connected: no copy, no refresh, nothing recorded.
        testing_support::InstallingStore store;
        store.start();
        // Nothing is expected to happen, so there is no condition to wait for, only time in which
        // a wrong refresh would show.
        testing_support::eventually([] { return false; }, 0.5);
        EXPECT_FALSE(QFileInfo::exists(placed));
        EXPECT_TRUE(runs().isEmpty());
        EXPECT_FALSE(preferences().contains(u"pluginRefreshed"));
    }
    // The folder's existence is what stands for an earlier connection, and an empty one is enough.
    QDir().mkpath(placed);
    {
        // An older plug-in in Claude Code: placed again and updated.
        testing_support::InstallingStore store;
        store.start();
        // The record is awaited because the checks below rely on the placing and the update being
        // done by then. The fake's list still says 2.5.0 after the update, and the version is
        // recorded all the same.
        ASSERT_TRUE(eventually([&] { return preferences().contains(u"pluginRefreshed") && preferences().contains(u"2.6.0"); }))
            << preferences().toStdString();
        // The folder was made empty above, so this file proves that the plug-in was placed again.
        EXPECT_TRUE(QFileInfo::exists(placed + QStringLiteral("/kelvra-david/bin/run")));
        EXPECT_TRUE(runs().contains(u"plugin\tupdate\tkelvra-teams@kelvra-teams")) << runs().join(u'\n').toStdString();
    }
    // Without this, the update logged above would make the emptiness check below fail.
    place_.forgetRuns();
    {
        // Recorded for this version: skipped.
        testing_support::InstallingStore store;
        store.start();
        testing_support::eventually([] { return false; }, 0.5);
        EXPECT_TRUE(runs().isEmpty());
    }
}

// A Store destroyed while its job runs a program does not wait for it; the
// job ends later on its own, and its end reaches nothing of the Store (a
// continuation whose context went with the Store asserts in a debug build).
TEST_F(StoreConnect, AStoreDestroyedWhileAJobRunsLeavesItBehind) {
    // The sleep sets the scale for the time limit below: a Store that waited for the program would
    // need nearly 2000 ms, well over 1500.
    place_.tool(QStringLiteral("claude"), "sleep 2\nexit 1\n");
    // No case sets a choice, so connect and check rely on the one a new Store has leading to
    // claude.
    const struct {
        const char* name;
        std::function<void(Store&)> begin;
    } cases[] = {
        {"connect", [](Store& store) { store.connectAI(); }},
        {"check", [](Store& store) { store.checkAI(); }},
        {"refresh after an update", [](Store& store) { store.start(); }},
    };
    // Needed for the refresh case, which does nothing unless the plug-in folder exists.
    QDir().mkpath(place_.placed());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A line left by the case before would end the wait for the program's start at once.
        place_.forgetRuns();
        QElapsedTimer destroying;
        {
            testing_support::InstallingStore store;
            c.begin(store);
            ASSERT_TRUE(eventually([&] { return !runs().isEmpty(); })) << "the program did not start";
            // Started as the last step of the block, so it measures the Store's destruction and
            // not the wait for the program.
            destroying.start();
        }
        EXPECT_LT(destroying.elapsed(), 1500) << "the Store waited for the program";
        // The abandoned job must end before the next case empties the log and before place_ goes
        // with the test.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
        // Whatever the job's end queued runs now.
        QTest::qWait(100);
    }
}

// No claude is written here. The refresh still places the plug-in and records it, so a computer
// without Claude Code does not repeat the work at each launch.
TEST_F(StoreConnect, RefreshRecordsWithoutClaude) {
    const QString placed = place_.placed();
    QDir().mkpath(placed);
    testing_support::InstallingStore store;
    store.start();
    ASSERT_TRUE(eventually([&] { return preferences().contains(u"pluginRefreshed"); }));
    // Only the placing can have made this file, as the folder was created empty.
    EXPECT_TRUE(QFileInfo::exists(placed + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json")));
}

}  // namespace
