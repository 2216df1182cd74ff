// The Store's connection actions with fake tools: what reaches its
// properties, in which order, and when the refresh after an update runs.
#include "app_loop.h"
#include "hub_process.h"
#include "installer.h"
#include "store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using namespace ombrel;
namespace Installer = ombrel::Installer;
using testing_support::eventually;

// The two lists differ in what the check looks at: this one has version 2.6.0, enabled, with a
// server command, while kOlder has 2.5.0 and is expected not to count as ready.
const QByteArray kReady =
    R"([{"id":"kelvra-teams@kelvra-teams","version":"2.6.0","enabled":true,"mcpServers":{"kelvra-teams":{"command":"run"}}}])";
const QByteArray kOlder = R"([{"id":"kelvra-teams@kelvra-teams","version":"2.5.0"}])";

class StoreConnect : public ::testing::Test {
protected:
    // Points the data folder, the Codex folder, the plug-in source and the fake tool's files at
    // known places, so a run does not touch the user's own. This must happen before a test
    // constructs its Store.
    void SetUp() override {
        place_.env().set("XDG_DATA_HOME", QFile::encodeName(place_.path(QStringLiteral("data"))));
        place_.env().set("CODEX_HOME", QFile::encodeName(place_.path(QStringLiteral("codex"))));
        place_.env().set("OMBREL_PLUGIN_SOURCE", OMBREL_PLUGIN_DIR);
        place_.env().set("TOOL_LOG", QFile::encodeName(log()));
        place_.env().set("PLUGIN_LIST", QFile::encodeName(list()));
        QDir().mkpath(bin());
        // The test's own bin folder comes first, so a fake tool there is found before an installed
        // one of the same name.
        Installer::setPath(bin() + QStringLiteral(":/usr/bin:/bin"));
    }
    // The search path is shared by the whole process, so it is put back for the tests that follow.
    void TearDown() override { Installer::setPath(std::nullopt); }

    QString bin() const { return place_.path(QStringLiteral("bin")); }
    QString log() const { return place_.path(QStringLiteral("tool.log")); }
    QString list() const { return place_.path(QStringLiteral("plugin-list.json")); }
    void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        // The script has to be flushed and closed before anything runs it; the execute bit is
        // added to the permissions the file already has.
        f.close();
        if (executable)
            f.setPermissions(f.permissions() | QFile::ExeOwner);
    }
    // A claude that logs its arguments and prints PLUGIN_LIST for the
    // plug-in list.
    void fakeClaude() {
        // Each call appends its arguments as one line to the log. Only a second argument of "list"
        // prints the prepared list. The final exit 0 is needed because the failed comparison would
        // otherwise give other commands a failing status.
        writeFile(bin() + QStringLiteral("/claude"),
                  "#!/bin/sh\necho \"$*\" >> \"$TOOL_LOG\"\n"
                  "[ \"$2\" = list ] && cat \"$PLUGIN_LIST\"\nexit 0\n",
                  true);
    }
    // One entry per call of the fake tool. A missing log gives an empty list, which the tests read
    // as the tool never having run.
    QStringList runs() const {
        QFile f(log());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }
    QString preferences() const {
        QFile f(place_.path(QStringLiteral("config/Ombrel/preferences.json")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    testing_support::HubPlace place_;
};

TEST_F(StoreConnect, AnotherAppAddsAnEmptyEntry) {
    Store store;
    store.setAI(AIChoice::other);
    store.connectAI();
    // Checked before the event loop runs, so connectAI() itself must set the first progress text
    // rather than leave it to later work.
    EXPECT_EQ(store.connecting(), u"Starting");
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    // The fallback "absent" tells a missing entry from an empty one: the entry must exist and have
    // no text.
    EXPECT_EQ(store.connectedAIs().value(AIChoice::other, QStringLiteral("absent")), u"");
    EXPECT_FALSE(store.connectProblem());
    EXPECT_TRUE(runs().isEmpty());
}

TEST_F(StoreConnect, ProgressArrivesInOrder) {
    // A codex that accepts anything and prints nothing is enough for each step to succeed.
    writeFile(bin() + QStringLiteral("/codex"), "#!/bin/sh\nexit 0\n", true);
    Store store;
    store.setAI(AIChoice::codex);
    QStringList seen;
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.connectAI();
    // The choice is fixed when Connect starts.
    store.setAI(AIChoice::grok);
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    // The sequence ends with the unset value, so connecting is cleared after the last step. The
    // texts name Codex although the choice was changed to Grok on the way.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Starting"), QStringLiteral("Copying the plugin"),
                                 QStringLiteral("Adding it to Codex"), QStringLiteral("Adding the Ombrel delivery hooks"),
                                 QStringLiteral("(none)")}));
    EXPECT_EQ(store.connectedAIs().value(AIChoice::codex),
              u"Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
    EXPECT_FALSE(store.connectedAIs().contains(AIChoice::grok));
}

TEST_F(StoreConnect, FailureEndsConnecting) {
    Store store;
    store.setAI(AIChoice::claudeCode);
    // An entry from an earlier success must survive a failure with another assistant; the size
    // check below counts on exactly this one.
    store.setConnectedAIs({{AIChoice::codex, QStringLiteral("earlier")}});
    store.connectAI();
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_EQ(store.connectProblem(), u"Claude Code is not installed on this computer, or Ombrel cannot find it.");
    EXPECT_EQ(store.connectedAIs().size(), 1);
    // The next attempt clears it at once, a change of ai too.
    store.connectAI();
    EXPECT_FALSE(store.connectProblem());
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_TRUE(store.connectProblem());
    store.setAI(AIChoice::cursor);
    EXPECT_FALSE(store.connectProblem());

    QStringList seen;
    QObject::connect(&store, &Store::connectingChanged,
                     [&] { seen << store.connecting().value_or(QStringLiteral("(none)")); });
    store.openCodexForOmbrel();
    // No event loop runs between the call and this check, so both changes happen inside
    // openCodexForOmbrel() when the desktop app cannot be found.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Opening Codex"), QStringLiteral("(none)")}));
    ASSERT_TRUE(eventually([&] { return !store.connecting(); }));
    EXPECT_EQ(store.connectProblem(), u"Codex desktop is not installed on this computer, or Ombrel cannot find it.");
}

TEST_F(StoreConnect, CheckRunsOnEveryAssignmentOfClaudeCode) {
    fakeClaude();
    writeFile(list(), kOlder);
    Store store;
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    // The condition can never hold, so this waits out the full time while events are handled. It
    // is how these tests show that nothing more happens.
    testing_support::eventually([] { return false; }, 0.3);
    EXPECT_TRUE(store.connectedAIs().isEmpty()) << "an older version is not ready";
    EXPECT_EQ(runs().first(), u"plugin list --json");

    writeFile(list(), kReady);
    store.setAI(AIChoice::codex);
    testing_support::eventually([] { return false; }, 0.3);
    EXPECT_EQ(runs().size(), 1) << "other choices check nothing";
    // The choice returns to Claude Code after the list was replaced, so this check reads 2.6.0 and
    // records the connection.
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(eventually([&] { return store.connectedAIs().contains(AIChoice::claudeCode); }));
    EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), u"Kelvra David 2.6.0 is installed in Claude Code.");
    // Known now: later assignments run nothing.
    store.setAI(AIChoice::claudeCode);
    testing_support::eventually([] { return false; }, 0.3);
    // Two runs in all: one that found 2.5.0 and one that found 2.6.0. The third assignment finds
    // the entry already there and starts no tool.
    EXPECT_EQ(runs().size(), 2);
    EXPECT_FALSE(store.connectProblem());
}

TEST_F(StoreConnect, RefreshAfterUpdate) {
    fakeClaude();
    writeFile(list(), kOlder);
    // The existence of this folder is what separates a user who has connected before from one who
    // never has.
    const QString placed = place_.path(QStringLiteral("data/Ombrel/plugin"));
    {
        // Never connected: no copy, no refresh, nothing recorded.
        Store store;
        store.start();
        testing_support::eventually([] { return false; }, 0.5);
        EXPECT_FALSE(QFileInfo::exists(placed));
        EXPECT_TRUE(runs().isEmpty());
        EXPECT_FALSE(preferences().contains(u"pluginRefreshed"));
    }
    // An empty folder is enough to count as an earlier connection, so the next Store refreshes
    // although nothing was ever installed here.
    QDir().mkpath(placed);
    {
        // An older plug-in in Claude Code: placed again and updated.
        Store store;
        store.start();
        // Waits for the key and the version together; the record is what lets the next start skip
        // the work.
        ASSERT_TRUE(eventually([&] { return preferences().contains(u"pluginRefreshed") && preferences().contains(u"2.6.0"); }))
            << preferences().toStdString();
        EXPECT_TRUE(QFileInfo::exists(placed + QStringLiteral("/kelvra-david/bin/run")));
        EXPECT_TRUE(runs().contains(u"plugin update kelvra-teams@kelvra-teams")) << runs().join(u'\n').toStdString();
    }
    // Removes the calls logged by the refresh, so the empty log at the end speaks for the third
    // Store alone. The preferences file stays, as it holds the record being tested.
    QFile::remove(log());
    {
        // Recorded for this version: skipped.
        Store store;
        store.start();
        testing_support::eventually([] { return false; }, 0.5);
        EXPECT_TRUE(runs().isEmpty());
    }
}

// No fake claude is written here. The copy is still placed and the version still recorded, so the
// lack of the tool does not make each start try again.
TEST_F(StoreConnect, RefreshRecordsWithoutClaude) {
    const QString placed = place_.path(QStringLiteral("data/Ombrel/plugin"));
    QDir().mkpath(placed);
    Store store;
    store.start();
    ASSERT_TRUE(eventually([&] { return preferences().contains(u"pluginRefreshed"); }));
    EXPECT_TRUE(QFileInfo::exists(placed + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json")));
}

}  // namespace
