// The connections against the real Claude Code and Codex tools, pinned in
// lock files and installed by scripts/setup.sh. Each runs without network
// (unshare -rn) with its home, data and Codex folders in a temporary folder.
#include "app_loop.h"
#include "hub_process.h"
#include "installer.h"
#include "store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using namespace ombrel;
namespace Installer = ombrel::Installer;

// Runs the real tools through small shell wrappers in a temporary folder, so that each Installer
// call can be judged by the sentence it returns and by the commands the tool received. SetUp
// prepares the environment, the plug-in source and the wrappers before it points the Installer's
// path at them. The tests then connect, directly or through a Store, and read the log with
// claudeRuns(), which also empties it; commands a test runs itself must therefore be read away
// before the call under test. Changing the source with copyPlugin() between calls plays a newer or
// an older app.
class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool is a failure, not a skip. The macro returns from SetUp here, and gtest
        // then leaves the test body out but still runs TearDown.
        if (!QFileInfo(QStringLiteral(CLAUDE_CLI)).isExecutable() || !QFileInfo(QStringLiteral(CODEX_CLI)).isExecutable())
            GTEST_FAIL() << "the pinned tools are not installed: run scripts/setup.sh";
        // The space in this folder's name ends up in the placed plug-in's path, so a path split at
        // spaces cannot pass: the Codex test expects it whole, as one entry of the arguments.
        place_.env().set("XDG_DATA_HOME", QFile::encodeName(place_.path(QStringLiteral("data home"))));
        place_.env().set("CODEX_HOME", QFile::encodeName(place_.path(QStringLiteral("codex home"))));
        place_.env().set("TOOL_LOG", QFile::encodeName(log()));
        copyPlugin(QStringLiteral("source"), QStringLiteral("2.6.0"));
        place_.env().set("OMBREL_PLUGIN_SOURCE", QFile::encodeName(place_.path(QStringLiteral("source"))));
        QDir().mkpath(bin());
        // Each tool runs in namespaces of its own with no network; the
        // wrapper logs what it was asked.
        for (auto [name, real] : {std::pair{"claude", CLAUDE_CLI}, {"codex", CODEX_CLI}})
            wrapper(QString::fromUtf8(name), real);
        Installer::setPath(bin() + QStringLiteral(":/usr/bin:/bin"));
    }
    // The path is set on the Installer, not on the fixture, so it would outlast the test and send
    // the next user of it to this test's folder.
    void TearDown() override { Installer::setPath(std::nullopt); }

    QString bin() const { return place_.path(QStringLiteral("bin")); }
    QString log() const { return place_.path(QStringLiteral("tool.log")); }
    // "$*" puts all arguments on one log line, so one run is one line, while "$@" hands them on
    // unchanged. With exec the tool's exit status is the wrapper's own. The tool's path stands in
    // single quotes and may hold spaces, but no single quote.
    void wrapper(const QString& name, const char* real) {
        QFile f(bin() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho \"$*\" >> \"$TOOL_LOG\"\nexec unshare -rn '" + QByteArray(real) + "' \"$@\"\n");
        f.close();
        f.setPermissions(f.permissions() | QFile::ExeOwner);
    }
    // The carried plug-in under another name, with the version given.
    void copyPlugin(const QString& name, const QString& version) {
        const QString to = place_.path(name);
        // With the old folder still there, cp -a would put the new copy inside it instead of in
        // its place.
        QDir(to).removeRecursively();
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral(OMBREL_PLUGIN_DIR), to});
        const QString manifest = to + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json");
        QFile f(manifest);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        Json json = Json::parse(f.readAll().toStdString());
        // Closed first, because an open QFile cannot be opened again. The manifest is then written
        // anew as a whole, with only its version changed.
        f.close();
        json["version"] = version.toStdString();
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(json.dump(2)));
    }
    // The claude commands since the last call, without "plugin".
    QStringList claudeRuns() {
        QFile f(log());
        QStringList lines;
        if (f.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
        f.close();
        // The wrapper's >> creates the log again at the next run. Without a log, the list is
        // empty.
        QFile::remove(log());
        // Seven characters are "plugin" and its space: "plugin list --json" becomes "list --json".
        // The cut goes by length alone, so a line that starts otherwise loses its beginning too.
        for (QString& line : lines)
            line.remove(0, 7);
        return lines;
    }
    void claude(const QStringList& arguments) { Installer::run(QStringLiteral("claude"), arguments); }

    testing_support::HubPlace place_;
};

const QString kInstalled = QStringLiteral("Kelvra David 2.6.0 is installed in Claude Code.");

TEST_F(Peers, ClaudeCode) {
    // What gets registered with the tool is this placed copy in the data folder, not the source
    // folder.
    const QString placed = place_.path(QStringLiteral("data home/Ombrel/plugin"));
    {
        // A fresh home, through the Store: add and install.
        Store store;
        store.setAI(AIChoice::claudeCode);
        store.connectAI();
        ASSERT_TRUE(testing_support::eventually([&] { return !store.connecting(); }, 240));
        EXPECT_FALSE(store.connectProblem()) << store.connectProblem()->toStdString();
        EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), kInstalled);
    }
    const QStringList fresh = claudeRuns();
    EXPECT_TRUE(fresh.contains(QStringLiteral("marketplace add ") + placed)) << fresh.join(u'\n').toStdString();
    EXPECT_TRUE(fresh.contains(u"install kelvra-teams@kelvra-teams --scope user")) << fresh.join(u'\n').toStdString();

    // Again: the marketplace is updated, nothing installed.
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    // The whole list is compared, so an install, enable or plug-in update that is not needed fails
    // here, as does another order.
    EXPECT_EQ(claudeRuns(), (QStringList{QStringLiteral("marketplace list --json"),
                                         QStringLiteral("marketplace update kelvra-teams"), QStringLiteral("list --json"),
                                         QStringLiteral("list --json")}));

    // Disabled: enabled again.
    claude({QStringLiteral("plugin"), QStringLiteral("disable"), QStringLiteral("kelvra-teams@kelvra-teams")});
    // Drops the test's own disable command from the log.
    claudeRuns();
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    EXPECT_TRUE(claudeRuns().contains(u"enable kelvra-teams@kelvra-teams"));

    // A new app version: update.
    copyPlugin(QStringLiteral("source"), QStringLiteral("2.7.0"));
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}),
              u"Kelvra David 2.7.0 is installed in Claude Code.");
    EXPECT_TRUE(claudeRuns().contains(u"update kelvra-teams@kelvra-teams"));
    // Back to the version kInstalled names. The next connectClaude must carry the lower version
    // over too, since its sentence is compared with 2.6.0.
    copyPlugin(QStringLiteral("source"), QStringLiteral("2.6.0"));

    // A later launch finds the plug-in without being asked.
    Store store;
    // Codex first, so that choosing Claude Code below is a change. connectAI() is not called on
    // this Store: the entry has to come from its own look at the tool.
    store.setAI(AIChoice::codex);
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    store.setAI(AIChoice::claudeCode);
    ASSERT_TRUE(testing_support::eventually([&] { return store.connectedAIs().contains(AIChoice::claudeCode); }, 60));
    EXPECT_EQ(store.connectedAIs().value(AIChoice::claudeCode), kInstalled);
}

TEST_F(Peers, ClaudeMarketplaceElsewhere) {
    copyPlugin(QStringLiteral("elsewhere"), QStringLiteral("2.6.0"));
    claude({QStringLiteral("plugin"), QStringLiteral("marketplace"), QStringLiteral("add"),
            place_.path(QStringLiteral("elsewhere"))});
    claudeRuns();
    EXPECT_EQ(Installer::connectClaude([](const QString&) {}), kInstalled);
    const QStringList runs = claudeRuns();
    const QString placed = place_.path(QStringLiteral("data home/Ombrel/plugin"));
    // The same marketplace name points to another folder, so it is removed before it is added from
    // the placed one. The commands after these three are left open.
    EXPECT_EQ(runs.mid(0, 3), (QStringList{QStringLiteral("marketplace list --json"),
                                           QStringLiteral("marketplace remove kelvra-teams"),
                                           QStringLiteral("marketplace add ") + placed}));
}

TEST_F(Peers, Codex) {
    EXPECT_EQ(Installer::connectCodex([](const QString&) {}),
              u"Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
    const QByteArray listed = Installer::run(QStringLiteral("codex"), {QStringLiteral("mcp"), QStringLiteral("list"),
                                                                      QStringLiteral("--json")});
    // Without exceptions, unreadable output becomes a discarded value that is no array, so the
    // check below fails and prints the raw text.
    const Json servers = Json::parse(listed.toStdString(), nullptr, false);
    ASSERT_TRUE(servers.is_array()) << listed.toStdString();
    const std::string run = place_.path(QStringLiteral("data home/Ombrel/plugin/kelvra-david/bin/run")).toStdString();
    bool found = false;
    for (const Json& server : servers)
        if (server.value("name", "") == "kelvra-teams") {
            found = true;
            EXPECT_EQ(server["transport"]["command"], "sh") << server.dump();
            EXPECT_EQ(server["transport"]["args"], (Json{run, "david"})) << server.dump();
        }
    EXPECT_TRUE(found) << listed.toStdString();
    QFile hooks(place_.path(QStringLiteral("codex home/hooks.json")));
    ASSERT_TRUE(hooks.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(hooks.readAll().toStdString())["hooks"].size(), 5u);
    // A second time: the real remove of the registration, then add.
    EXPECT_NO_THROW(Installer::connectCodex([](const QString&) {}));
}

}  // namespace
