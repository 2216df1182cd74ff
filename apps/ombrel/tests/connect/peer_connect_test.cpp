// The connections against the real Claude Code and Codex tools, pinned in
// lock files and installed by scripts/setup.sh. The program runs in user and
// network namespaces of its own (private_network.h), so the tools have no
// network; their home, data and Codex folders are in a temporary folder.
#include "app_loop.h"
#include "build_paths.h"
#include "installer.h"
#include "installing_store.h"
#include "private_network.h"
#include "store.h"
#include "tool_place.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using namespace ombrel;
namespace Installer = ombrel::Installer;

// Each test gets a Peers object of its own, so the folders, fakes and log in place_ start anew.
// The tests talk to the tools through Installer or a Store, then read the fakes' log to see which
// commands were chosen.
class Peers : public ::testing::Test {
protected:
    // GTEST_FAIL returns from SetUp at once, and gtest then skips the test body, so no real tool
    // starts unless both conditions hold.
    void SetUp() override {
        if (!crew::test::networkProblem().empty())
            GTEST_FAIL() << "these tests run the tools without network, and " << crew::test::networkProblem();
        const std::string codex = crew::test::codexProgram(CODEX_CLI_DIR);
        if (!QFileInfo(QStringLiteral(CLAUDE_CLI)).isExecutable() || codex.empty())
            GTEST_FAIL() << "the pinned tools are not installed: run scripts/setup.sh";
        // Folders with blanks in their names, as a path must stay one argument.
        place_.env().set("XDG_DATA_HOME", QFile::encodeName(place_.path(QStringLiteral("data home"))));
        // The tests work on a copy, so they can change its version and leave the carried folder as
        // it is. 2.6.0 must agree with kInstalled.
        copyPlugin(QStringLiteral("source"), QStringLiteral("2.6.0"));
        place_.env().set("OMBREL_PLUGIN_SOURCE", QFile::encodeName(place_.path(QStringLiteral("source"))));
        place_.carry(testing_support::kelvraTeamsProgram());
        // The real tools behind fakes that log what they were asked.
        place_.tool(QStringLiteral("claude"), "exec '" CLAUDE_CLI "' \"$@\"\n");
        // The single quotes keep a path with blanks one word for the shell, and "$@" hands each
        // argument on unchanged.
        place_.tool(QStringLiteral("codex"), "exec '" + QByteArray::fromStdString(codex) + "' \"$@\"\n");
    }

    // The carried plug-in under another name, with the version given.
    void copyPlugin(const QString& name, const QString& version) {
        const QString to = place_.path(name);
        // With the folder still there, cp would put the new copy inside it and the old manifest
        // would stay in use.
        QDir(to).removeRecursively();
        // The -a keeps file modes and links as they are in the carried plug-in.
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), testing_support::pluginFolder(), to});
        const QString manifest = to + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json");
        QFile f(manifest);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        Json json = Json::parse(f.readAll().toStdString());
        f.close();
        json["version"] = version.toStdString();
        // Truncate matters because the rewritten text can be shorter than the old one, and a
        // leftover tail would make the manifest invalid JSON.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(json.dump(2)));
    }
    // Lies under the XDG_DATA_HOME of SetUp, blank included, so an expected command or argument
    // built from it also shows that the path was not split.
    QString placed() const { return place_.path(QStringLiteral("data home/Ombrel/plugin")); }
    // The claude commands since the last call, without "plugin".
    QStringList claudeRuns() {
        // Reading empties the log, so a call whose result is dropped marks a new start. A logged
        // "plugin\tlist\t--json" loses its first 7 characters, "plugin" and the tab, and becomes
        // "list --json".
        QStringList lines = place_.runs();
        place_.forgetRuns();
        for (QString& line : lines)
            line = line.mid(7).replace(u'\t', u' ');
        return lines;
    }
    // Goes through the fake and is logged like the installer's own commands, so the tests call
    // claudeRuns() afterwards to drop it.
    void claude(const QStringList& arguments) { Installer::run(QStringLiteral("claude"), arguments); }

    testing_support::ToolPlace place_;
};

const QString kInstalled = QStringLiteral("Kelvra David 2.6.0 is installed in Claude Code.");

// The steps build on each other: each one starts from the plug-in state that the step before left
// in the same home.
TEST_F(Peers, ClaudeCode) {
    const QString placed = this->placed();
    {
        // A fresh home, through the Store: add and install.
        testing_support::InstallingStore store;
        store.setAI(AIChoice::claudeCode);
        store.connectAI();
        // The limit is wide because the real tool does the whole install here.
        ASSERT_TRUE(testing_support::eventually([&] { return !store.connecting(); }, 240));
        EXPECT_FALSE(store.connectProblem()) << store.connectProblem()->toStdString();
        EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), kInstalled);
    }
    // Searched and not compared as a whole: setting the choice to Claude Code starts a check of
    // its own, whose list command can fall anywhere in this log.
    const QStringList fresh = claudeRuns();
    EXPECT_TRUE(fresh.contains(QStringLiteral("marketplace add ") + placed)) << fresh.join(u'\n').toStdString();
    EXPECT_TRUE(fresh.contains(u"install kelvra-teams@kelvra-teams --scope user")) << fresh.join(u'\n').toStdString();
    {
        // Claude Code's own copy of the plug-in starts the carried program.
        const QByteArray list = Installer::run(QStringLiteral("claude"),
                                               {QStringLiteral("plugin"), QStringLiteral("list"), QStringLiteral("--json")});
        claudeRuns();
        std::string installed;
        // Invalid JSON gives a discarded value here and no exception. The is_object test passes
        // over it, so installed stays empty and the ASSERT below prints the raw output.
        for (const Json& entry : Json::parse(list.toStdString(), nullptr, false))
            if (entry.is_object() && entry.value("id", "") == "kelvra-teams@kelvra-teams")
                installed = entry.value("installPath", "");
        ASSERT_FALSE(installed.empty()) << list.toStdString();
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // With PATH cut down to the system folders, bin/run has to find its program without help
        // from the test's own PATH.
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        run.setProcessEnvironment(environment);
        // Given to sh as one argument, the script needs no execute permission and its path may
        // hold blanks.
        run.start(QStringLiteral("sh"), {QString::fromStdString(installed) + QStringLiteral("/bin/run"), QStringLiteral("version")});
        ASSERT_TRUE(run.waitForFinished(10000));
        EXPECT_EQ(run.readAllStandardOutput(), "kelvra-crew-bell 2.6.0\n");
    }

    // Again: the marketplace is updated, nothing installed.
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    // An exact list is possible as no Store is alive to add a check. The plug-in is enabled at
    // 2.6.0, so no install, enable or update stands between the two list commands.
    EXPECT_EQ(claudeRuns(), (QStringList{QStringLiteral("marketplace list --json"),
                                         QStringLiteral("marketplace update kelvra-teams"), QStringLiteral("list --json"),
                                         QStringLiteral("list --json")}));

    // Disabled: enabled again.
    claude({QStringLiteral("plugin"), QStringLiteral("disable"), QStringLiteral("kelvra-teams@kelvra-teams")});
    // Drops the disable command, so that what is read next comes from connectClaude alone.
    claudeRuns();
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    EXPECT_TRUE(claudeRuns().contains(u"enable kelvra-teams@kelvra-teams"));

    // A new app version: update.
    copyPlugin(QStringLiteral("source"), QStringLiteral("2.7.0"));
    // The source now says 2.7.0 while Claude Code holds 2.6.0, which makes this an update and not
    // an install. The sentence must carry the new number.
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}),
              u"Kelvra David 2.7.0 is installed in Claude Code.");
    EXPECT_TRUE(claudeRuns().contains(u"update kelvra-teams@kelvra-teams"));
    // Back to 2.6.0, so that the connect further down ends with kInstalled again.
    copyPlugin(QStringLiteral("source"), QStringLiteral("2.6.0"));

    // A later launch finds the plug-in without being asked.
    testing_support::InstallingStore store;
    // With Codex chosen the Store checks nothing, and the direct connectClaude call does not tell
    // it anything. The entry awaited below can therefore come only from the check that choosing
    // Claude Code starts.
    store.setAI(AIChoice::codex);
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(testing_support::eventually([&] { return store.connectedAIs().contains(AIChoice::claudeCode); }, 60));
    EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), kInstalled);
}

// The same marketplace name is already registered from another folder. An update would keep
// reading that folder, so the installer has to remove the entry before it adds the placed one.
TEST_F(Peers, ClaudeMarketplaceElsewhere) {
    copyPlugin(QStringLiteral("elsewhere"), QStringLiteral("2.6.0"));
    claude({QStringLiteral("plugin"), QStringLiteral("marketplace"), QStringLiteral("add"),
            place_.path(QStringLiteral("elsewhere"))});
    claudeRuns();
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    const QStringList runs = claudeRuns();
    const QString placed = this->placed();
    // Only the opening commands matter here; mid also copes with a shorter log, which then fails
    // the comparison.
    EXPECT_EQ(runs.mid(0, 3), (QStringList{QStringLiteral("marketplace list --json"),
                                           QStringLiteral("marketplace remove kelvra-teams"),
                                           QStringLiteral("marketplace add ") + placed}));
}

TEST_F(Peers, Codex) {
    EXPECT_EQ(Installer::connectCodex([](const QString&) {}),
              u"Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
    // Asks Codex itself what it has registered, so the test does not depend on how Codex stores
    // it.
    const QByteArray listed = Installer::run(QStringLiteral("codex"), {QStringLiteral("mcp"), QStringLiteral("list"),
                                                                      QStringLiteral("--json")});
    const Json servers = Json::parse(listed.toStdString(), nullptr, false);
    // Also catches output that is not JSON, since the parse above gives a discarded value for it,
    // which is no array.
    ASSERT_TRUE(servers.is_array()) << listed.toStdString();
    const std::string run = (placed() + QStringLiteral("/kelvra-david/bin/run")).toStdString();
    bool found = false;
    for (const Json& server : servers)
        if (server.value("name", "") == "kelvra-teams") {
            found = true;
            EXPECT_EQ(server["transport"]["command"], "sh") << server.dump();
            // Two plain strings in braces make a JSON array. The path must be one element of it,
            // although "data home" has a blank.
            EXPECT_EQ(server["transport"]["args"], (Json{run, "david"})) << server.dump();
        }
    EXPECT_TRUE(found) << listed.toStdString();
    QFile hooks(place_.codexHome() + QStringLiteral("/hooks.json"));
    ASSERT_TRUE(hooks.open(QIODevice::ReadOnly));
    // Counts the entries under "hooks" in a file that began absent from this test's own Codex
    // folder.
    EXPECT_EQ(Json::parse(hooks.readAll().toStdString())["hooks"].size(), 5u);
    // A second time: the real remove of the registration, then add.
    EXPECT_NO_THROW(Installer::connectCodex([](const QString&) {}));
}

}  // namespace

// The result is stored and not acted on here, so a machine that refuses the namespaces gets a
// readable failure from SetUp in each test. Linux does not let a process with several threads
// enter a new user namespace, hence the order.
int main(int argc, char** argv) {
    // Before Qt or gtest starts a thread.
    crew::test::networkProblem() = crew::test::enterPrivateNetwork();
    // Must outlive the tests, as the Store's results reach them through the event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
