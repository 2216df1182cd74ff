// The installer against fake tools that record their arguments, the real
// connect-ai of the carried program, and files in a private home.
#include "app_loop.h"
#include "build_paths.h"
#include "hub_client.h"
#include "installer.h"
#include "tool_place.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <utime.h>

namespace {

using Json = nlohmann::json;
using namespace ombrel;
namespace Installer = ombrel::Installer;
using namespace std::chrono_literals;

using testing_support::readFile;
using testing_support::writeFile;

// GoogleTest builds a new fixture for each test, so a test gets its own ToolPlace with its own
// fakes and its own record of runs. Tests that need neither use plain TEST with a temporary
// folder. The helpers only forward to the place, which keeps the shell bodies and the expected
// runs readable.
class InstallerTest : public ::testing::Test {
protected:
    QString bin() const { return place_.bin(); }
    // Writing a tool under a name already in use replaces it, which lets one test go from a
    // failing fake to a working one. With no body the fake simply succeeds: GrokAndSettings relies
    // on that for its second grok.
    void tool(const QString& name, const QByteArray& body = QByteArray()) { place_.tool(name, body); }
    // One string per run, in order: the arguments joined by tabs, without the program's name. A
    // tab keeps an argument with blanks apart from its neighbours, so "a b" followed by "c" reads
    // "a b\tc".
    QStringList runs() const { return place_.runs(); }

    testing_support::ToolPlace place_;
};

TEST(SetupTexts, IntrosAndErrors) {
    EXPECT_EQ(setupIntro(AIChoice::claudeCode), u"Connect the David tools and live messages in Claude Code.");
    EXPECT_EQ(setupIntro(AIChoice::codex),
              u"Connect the David tools, then open Codex from Ombrel for live messages.");
    EXPECT_EQ(setupIntro(AIChoice::gemini), u"Add the David tools to Gemini CLI using your Ombrel sign-in.");
    EXPECT_EQ(setupIntro(AIChoice::antigravity), u"Add the David tools to Antigravity using your Ombrel sign-in.");
    EXPECT_EQ(setupIntro(AIChoice::cursor), u"Add the David tools to Cursor using your Ombrel sign-in.");
    EXPECT_EQ(setupIntro(AIChoice::grok), u"Add the David tools to Grok CLI using your Ombrel sign-in.");
    // The choice without a named assistant gives empty text and not a general sentence, so whoever
    // shows the intro has to cope with having none.
    EXPECT_EQ(setupIntro(AIChoice::other), u"");
    EXPECT_EQ(SetupError::missing(QStringLiteral("Codex")).description(),
              u"Codex is not installed on this computer, or Ombrel cannot find it.");
    // The text of a failure passes through unchanged, unlike missing, which sets the given name
    // into a sentence. The later tests compare whole descriptions and depend on this.
    EXPECT_EQ(SetupError::failed(QStringLiteral("x")).description(), u"x");
    EXPECT_EQ(SetupError::noPlugin().description(),
              u"This copy of Ombrel has no Kelvra David plugin inside. Download Ombrel again.");
}

// The installer compares the version Claude Code lists with the one in the carried manifest. A
// manifest that drifted from the build's version would make the app announce and compare the wrong
// number.
TEST(SetupTexts, CarriedManifestHasTheProgramVersion) {
    const Json manifest = Json::parse(readFile(testing_support::pluginFolder() + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json")).toStdString());
    EXPECT_EQ(manifest["version"], KELVRA_VERSION);
    // pluginReady looks for this same key in Claude Code's list, so a manifest without it could
    // never pass the check that ends a connect.
    EXPECT_TRUE(manifest["mcpServers"]["kelvra-teams"].contains("command"));
    // The permission has to be right in the source folder already, because the copy carries it
    // over. Codex is given the path of codex-brief as a command, which needs the executable bit.
    for (const char* script : {"/kelvra-david/bin/run", "/kelvra-david/bin/codex-brief"})
        EXPECT_TRUE(QFileInfo(testing_support::pluginFolder() + QString::fromUtf8(script)).isExecutable()) << script;
}

// marketplaceStep sorts Claude Code's marketplace list into three answers: no entry of ours, an
// entry at the placed folder, or an entry somewhere else. The folder and the link are real ones on
// disk, so that the comparison can follow them.
TEST(ListReaders, Marketplace) {
    QTemporaryDir dir;
    const QString placed = dir.filePath(QStringLiteral("plugin"));
    QDir().mkpath(placed);
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(placed, link));
    // Puts a foreign marketplace first, so a reader that took the first entry instead of searching
    // by name would fail. The member's name is a parameter because the folder may be listed as
    // path or as installLocation.
    auto entry = [](const char* member, const QString& path) {
        return QByteArray::fromStdString(
            Json::array({{{"name", "other"}, {"path", "/x"}}, {{"name", "kelvra-teams"}, {member, path.toStdString()}}}).dump());
    };
    // One element that is not an object voids the whole list, even when our entry stands before
    // it. Folders are compared by where they lead and not by their spelling: the link and
    // "plugin/../plugin" both count as the placed folder. When both members are there path
    // decides, so a matching installLocation does not rescue a wrong path.
    struct Case {
        const char* name;
        QByteArray list;
        MarketplaceStep step;
    } cases[] = {
        {"not JSON", "oops", MarketplaceStep::absent},
        {"no entry", "[{\"name\":\"other\"}]", MarketplaceStep::absent},
        {"an array holding a non-object", "[{\"name\":\"kelvra-teams\",\"path\":\"/x\"}, 3]", MarketplaceStep::absent},
        {"installLocation through a link", entry("installLocation", link), MarketplaceStep::atFolder},
        {"path with dot-dot", entry("path", placed + QStringLiteral("/../plugin")), MarketplaceStep::atFolder},
        {"another folder", entry("path", dir.path()), MarketplaceStep::elsewhere},
        {"path wins over installLocation",
         R"([{"name":"kelvra-teams","path":"/elsewhere","installLocation":")" + placed.toUtf8() + "\"}]",
         MarketplaceStep::elsewhere},
        {"no folder at all", "[{\"name\":\"kelvra-teams\"}]", MarketplaceStep::elsewhere},
    };
    for (const Case& c : cases)
        EXPECT_EQ(marketplaceStep(c.list, placed), c.step) << c.name;
}

// Two readers share one list: pluginStep picks the command to run next, and pluginReady is the
// stricter check afterwards. They are tested side by side because they may disagree on purpose.
TEST(ListReaders, Plugin) {
    const QByteArray server = R"("mcpServers":{"kelvra-teams":{"command":"run"}})";
    // Only a real false disables an entry; the text "yes" leaves it enabled. A version that is
    // missing or is the number 2.6 counts as another version, since only the text "2.6.0" matches.
    // Of two entries with the same id the first decides, so a disabled one hides an enabled one
    // behind it.
    struct Case {
        const char* name;
        QByteArray list;
        PluginStep step;
        // May be false while step is ready: the entry is current and enabled, so there is no
        // command to run, but its server has no command member. The member's presence is what
        // counts, so a null command passes.
        bool ready;
    } cases[] = {
        {"not JSON", "{", PluginStep::absent, false},
        {"an object", "{\"id\":\"kelvra-teams@kelvra-teams\"}", PluginStep::absent, false},
        {"no version", "[{\"id\":\"kelvra-teams@kelvra-teams\"," + server + "}]", PluginStep::otherVersion, false},
        {"older version", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.5.0\"," + server + "}]",
         PluginStep::otherVersion, false},
        {"number version", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":2.6}]", PluginStep::otherVersion, false},
        {"disabled", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"enabled\":false," + server + "}]",
         PluginStep::disabled, false},
        {"enabled as text", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"enabled\":\"yes\"," + server + "}]",
         PluginStep::ready, true},
        {"no mcpServers", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"enabled\":true}]",
         PluginStep::ready, false},
        {"server without command",
         "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"mcpServers\":{\"kelvra-teams\":{\"args\":[]}}}]",
         PluginStep::ready, false},
        {"null command counts",
         "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"mcpServers\":{\"kelvra-teams\":{\"command\":null}}}]",
         PluginStep::ready, true},
        {"only the first entry", "[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\",\"enabled\":false," + server +
                                     "},{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"2.6.0\"," + server + "}]",
         PluginStep::disabled, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pluginStep(c.list, QStringLiteral("2.6.0")), c.step) << c.name;
        EXPECT_EQ(pluginReady(c.list, QStringLiteral("2.6.0")), c.ready) << c.name;
    }
}

// The login shell's PATH, from fake shells.
TEST_F(InstallerTest, SearchPathFromTheLoginShell) {
    const QString home = place_.home();
    // The folders the installer adds itself, in their order. The first case depends on the
    // positions: sections 0 to 6 run up to the .bun folder, 7 is /usr/bin and 8 is /bin.
    const QString fixed = home + QStringLiteral("/.local/bin:") + home + QStringLiteral("/.claude/local:") + home +
                          QStringLiteral("/.grok/bin:/opt/homebrew/bin:/usr/local/bin:") + home +
                          QStringLiteral("/.npm-global/bin:") + home + QStringLiteral("/.bun/bin:/usr/bin:/bin");
    const QString args = place_.path(QStringLiteral("shell.args"));
    // In the first case the text between the first two markers is "/a::/usr/bin:/a:/b". The empty
    // part and the second /a are dropped, leaving /a, /usr/bin and /b; the fixed folders follow
    // without /usr/bin, which is already there. A single marker is treated like none. The shell
    // that never exits has printed both markers before the limit, so its answer still counts.
    struct Case {
        const char* name;
        QByteArray body;
        QString expected;
    } cases[] = {
        {"noise around the markers",
         "echo welcome\nprintf 'x__OB__/a::/usr/bin:/a:/b__OB__y__OB__z'\necho bye >&2\n",
         QStringLiteral("/a:/usr/bin:/b:") + fixed.section(u':', 0, 6) + QStringLiteral(":/bin")},
        {"no markers", "echo /a:/b\n", fixed},
        {"one marker", "printf '__OB__/a'\n", fixed},
        {"never exits", "printf '__OB__/a__OB__'\ntrap '' TERM\nwhile :; do sleep 1; done\n", QStringLiteral("/a:") + fixed},
        {"failing", "exit 3\n", fixed},
    };
    for (const Case& c : cases) {
        const QString shell = place_.path(QStringLiteral("shell"));
        // Removing first makes a new file for the next case. A shell left from an earlier case may
        // still be reading its script and must not run into the new body.
        QFile::remove(shell);
        // The fake notes its arguments, one per line, before the case's body runs, so they are on
        // record even for the bodies that fail or never exit.
        writeFile(shell, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.toUtf8() + "'\n" + c.body, true);
        place_.env().set("SHELL", QFile::encodeName(shell));
        // The limit is short because the shell that never exits uses it up in full.
        EXPECT_EQ(Installer::searchPath(500ms), c.expected) << c.name;
        // The two lines are the two arguments: the flags and the command. The shell has to be both
        // interactive and a login shell, since people set PATH in the profile files as well as in
        // the rc files. The markers separate the value from whatever those files print.
        EXPECT_EQ(readFile(args), "-ilc\nprintf '__OB__%s__OB__' \"$PATH\"\n") << c.name;
    }
    // A shell that cannot be started is no error: the fixed folders alone are the answer.
    place_.env().set("SHELL", "/nonexistent/shell");
    EXPECT_EQ(Installer::searchPath(500ms), fixed);
    // Without SHELL the passwd entry's shell (or /bin/sh) answers; the fixed
    // folders end the list either way.
    place_.env().unset("SHELL");
    // This may start the real shell of the account running the test, whose profile can be slow,
    // hence the much longer limit.
    const QStringList found = Installer::searchPath(8s).split(u':');
    // The real PATH is unknown here, so only the merge rule is checked: a folder such as /usr/bin,
    // probably in the shell's answer as well, must still appear exactly once.
    for (const QString& folder : fixed.split(u':'))
        EXPECT_EQ(found.count(folder), 1) << folder.toStdString();
}

TEST_F(InstallerTest, RunningPrograms) {
    // The fakes differ in where they write. oops fails with text on standard output only, which
    // then has to serve as the reason; errs writes to both, and its standard error wins, with the
    // blanks around it trimmed.
    tool(QStringLiteral("oops"), "echo oops\nexit 1\n");
    tool(QStringLiteral("loud"), "echo out\necho warned >&2\n");
    tool(QStringLiteral("errs"), "echo out\necho '  bad thing  ' >&2\nexit 2\n");
    tool(QStringLiteral("env"), "printf '%s' \"$PATH\"\n");
    try {
        // The message names the program and at most its first three arguments, joined by blanks.
        // Of "a b", "c", "d", "e" and "f" the last two are left out, giving "oops a b c d".
        Installer::run(QStringLiteral("oops"), {QStringLiteral("a b"), QStringLiteral("c"), QStringLiteral("d"),
                                                QStringLiteral("e"), QStringLiteral("f")});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.kind(), SetupError::Kind::failed);
        EXPECT_EQ(e.description(), u"oops a b c d failed: oops");
    }
    // After a success only standard output is returned, newline included. A warning on standard
    // error must not mix into it, because callers parse such output as JSON.
    EXPECT_EQ(Installer::run(QStringLiteral("loud"), {}), "out\n");
    try {
        Installer::run(QStringLiteral("errs"), {QStringLiteral("x")});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"errs x failed: bad thing");
    }
    // The child gets the installer's own search path as its PATH, not the one the app was started
    // with, so a tool finds its helpers in the same folders in which it was found itself.
    EXPECT_EQ(Installer::run(QStringLiteral("env"), {}), Installer::path().toUtf8());
    EXPECT_EQ(runs().first(), u"a b\tc\td\te\tf") << "arguments pass unchanged, blanks included";

    // Only the fakes' folder: none of these is in it.
    Installer::setPath(bin());
    // Known commands appear under the name a user knows, claude as Claude Code for instance. A
    // command without such a name appears as it is.
    for (auto [name, shown] : {std::pair{"claude", "Claude Code"}, {"codex", "Codex"}, {"grok", "Grok CLI"}, {"tool", "tool"}}) {
        try {
            Installer::run(QString::fromUtf8(name), {});
            ADD_FAILURE() << name;
        } catch (const SetupError& e) {
            EXPECT_EQ(e.description(), QString::fromUtf8(shown) + QStringLiteral(" is not installed on this computer, or Ombrel cannot find it."));
        }
    }
    // The file has the right name in the right folder but no executable bit, so find must pass
    // over it. runProgram takes a path and does no search, and there the failed start itself has
    // to throw.
    writeFile(bin() + QStringLiteral("/plain"), "not executable");
    EXPECT_FALSE(Installer::find(QStringLiteral("plain")));
    EXPECT_THROW(Installer::runProgram(bin() + QStringLiteral("/plain"), {}), std::runtime_error);
}

// A tool that never ends is ended after the limit and reaped.
TEST_F(InstallerTest, ProgramThatNeverEnds) {
    const QString pidFile = place_.path(QStringLiteral("pid"));
    // The tool ignores TERM, so asking it to stop is not enough and only a kill ends it. It writes
    // its pid first, to let the test look for the process afterwards.
    tool(QStringLiteral("hang"), "echo $$ > '" + pidFile.toUtf8() + "'\ntrap '' TERM\nwhile :; do sleep 1; done\n");
    // The limit is a setting of the installer and not an argument of run. The message is built
    // from it: 700 ms reads "0.7 seconds".
    Installer::setRunLimit(700ms);
    try {
        Installer::run(QStringLiteral("hang"), {QStringLiteral("mcp"), QStringLiteral("add")});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"hang mcp add did not finish within 0.7 seconds.");
    }
    const qint64 pid = readFile(pidFile).trimmed().toLongLong();
    // A file without a number parses as 0, and kill with pid 0 addresses the test's own process
    // group. The check below would then say nothing about the tool.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists as a zombie, so a failing call shows that it was waited for as well as ended.
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "the tool was reaped";
}

// The app quits while programs run in the thread pool, which it waits for
// at its end: they are asked to end, killed after the grace, and nothing
// starts after that.
TEST_F(InstallerTest, QuittingEndsTheProgramsThatRun) {
    const QString log = place_.path(QStringLiteral("signals"));
    // Each writes its pid to a file named by its first argument.
    tool(QStringLiteral("polite"), "echo $$ > \"$1\"\nwhile :; do sleep 0.1; done\n");
    // This one handles TERM by writing a line and carrying on, which leaves proof that it was
    // asked. A shell runs a trap only after its current command ends, so the sleeps are kept to a
    // tenth of a second.
    tool(QStringLiteral("stubborn"), "echo $$ > \"$1\"\ntrap 'echo TERM >> \"" + log.toUtf8() +
                                         "\"' TERM\nwhile :; do sleep 0.1; done\n");
    auto pidIn = [&](const QString& file) { return readFile(file).trimmed().toLongLong(); };
    // Starts a fake on a pool thread, as the app does, and returns once its pid is on file.
    // Without that wait endRunning could come before the program exists and the test would measure
    // nothing.
    auto start = [&](const char* name) {
        const QString file = place_.path(QString::fromLatin1(name) + QStringLiteral(".pid"));
        // polite is started twice under the same file name. A pid left by the first start would
        // end the wait at once and name a process already gone.
        QFile::remove(file);
        // Being ended makes run throw, which is the expected outcome here. It is caught inside the
        // job because an exception let out would come back from waitForFinished in the test's own
        // thread.
        QFuture<void> job = QtConcurrent::run([name, file] {
            try {
                Installer::run(QString::fromLatin1(name), {file});
            } catch (const std::exception&) {
            }
        });
        // The lambda returns a value, and an ASSERT macro would need a function returning void, so
        // this is an EXPECT and the test goes on after a failure.
        EXPECT_TRUE(testing_support::eventually([&] { return pidIn(file) > 0; })) << name << " did not start";
        return std::pair{job, pid_t(pidIn(file))};
    };
    // As in the test above, this is true only once the process has been reaped as well as ended,
    // so it is asked after the job has finished.
    auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0; };

    // Programs that end when asked: no wait for the grace.
    auto [politeJob, polite] = start("polite");
    QElapsedTimer quitting;
    quitting.start();
    // The grace is twice the bound checked below. Finishing within 5 seconds therefore shows that
    // the call returns when the programs have ended and does not sit out the grace.
    Installer::endRunning(10s);
    EXPECT_LT(quitting.elapsed(), 5000);
    politeJob.waitForFinished();
    EXPECT_TRUE(gone(polite));
    // endRunning leaves the installer refusing new work. Without this call the next two programs
    // would be ended as soon as they started, as the late one further down is.
    Installer::runAgain();

    // One that stays is killed once the grace has passed.
    auto [stubbornJob, stubborn] = start("stubborn");
    // A polite program runs beside the stubborn one, so one call has to deal with both: one ends
    // when asked, the other has to be killed.
    auto [secondJob, second] = start("polite");
    quitting.restart();
    Installer::endRunning(1s);
    // The lower bound shows that the stubborn program got its grace of 1 second before the kill;
    // the 100 ms below that allow for timer differences.
    EXPECT_GE(quitting.elapsed(), 900);
    EXPECT_LT(quitting.elapsed(), 5000);
    stubbornJob.waitForFinished();
    secondJob.waitForFinished();
    EXPECT_TRUE(gone(stubborn));
    EXPECT_TRUE(gone(second));
    // KILL cannot be trapped, so a line in the log can only come from a TERM sent before it.
    EXPECT_TRUE(readFile(log).startsWith("TERM")) << "asked first";

    // Quitting: a program started now is ended at once.
    quitting.restart();
    // runAgain has not been called since the last endRunning, so the installer is still quitting.
    // The caller gets an error of its own kind for this, not the one for a failed or overlong
    // program.
    try {
        Installer::run(QStringLiteral("stubborn"), {place_.path(QStringLiteral("late.pid"))});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("stubborn ") + place_.path(QStringLiteral("late.pid")) +
                                       QStringLiteral(" was ended: Ombrel is quitting."));
    }
    EXPECT_LT(quitting.elapsed(), 5000);
    // Work is allowed again, and the quick tool proves it. The state belongs to the installer and
    // not to the fixture, so leaving it set could reach into later tests.
    Installer::runAgain();
    tool(QStringLiteral("quick"), "echo done\n");
    EXPECT_EQ(Installer::run(QStringLiteral("quick"), {}), "done\n");
}

TEST_F(InstallerTest, PlacingTheCopy) {
    // A made-up source with its own version, 9.1, shows that the version is read from the folder
    // the variable names and not from the build. It holds an executable and a relative link, the
    // two things a plain copy of contents would lose.
    const QString source = place_.path(QStringLiteral("source"));
    writeFile(source + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json"), R"({"version":"9.1"})");
    writeFile(source + QStringLiteral("/kelvra-david/bin/run"), "#!/bin/sh\n", true);
    ASSERT_TRUE(QFile::link(QStringLiteral("bin/run"), source + QStringLiteral("/kelvra-david/runner")));
    place_.env().set("OMBREL_PLUGIN_SOURCE", QFile::encodeName(source));
    EXPECT_EQ(Installer::bundledVersion(), u"9.1");

    const QString expected = place_.placed();
    EXPECT_EQ(Installer::placedFolder(), expected);
    // An old copy holding a link into a folder that must survive.
    const QString keep = place_.path(QStringLiteral("keep"));
    // The old copy contains a link to this folder. Clearing that copy must remove the link itself;
    // a removal that followed it would delete precious, which is checked after the placing.
    writeFile(keep + QStringLiteral("/precious"), "x");
    QDir().mkpath(expected);
    ASSERT_TRUE(QFile::link(keep, expected + QStringLiteral("/old")));
    // Leftovers under the name the new copy is prepared in, as an interrupted run would leave
    // them. They must neither stop the placing nor remain after it.
    writeFile(place_.path(QStringLiteral("data/Ombrel/plugin-new/stale")), "x");

    EXPECT_EQ(Installer::place(), expected);
    EXPECT_TRUE(QFileInfo(expected + QStringLiteral("/kelvra-david/bin/run")).isExecutable());
    // The link is relative, so in the copy it has to lead to the copy's own bin/run. A target
    // inside the source folder would break as soon as the app moved or was updated.
    EXPECT_EQ(QFileInfo(expected + QStringLiteral("/kelvra-david/runner")).symLinkTarget(),
              expected + QStringLiteral("/kelvra-david/bin/run"));
    EXPECT_TRUE(QFileInfo(expected + QStringLiteral("/kelvra-david/runner")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(expected + QStringLiteral("/old")));
    EXPECT_TRUE(QFileInfo::exists(keep + QStringLiteral("/precious")));
    EXPECT_FALSE(QFileInfo::exists(place_.path(QStringLiteral("data/Ombrel/plugin-new"))));

    // The variable is taken at its word even when the folder does not exist; only reading the
    // version shows that nothing is there.
    place_.env().set("OMBREL_PLUGIN_SOURCE", QFile::encodeName(place_.path(QStringLiteral("nothing"))));
    EXPECT_EQ(Installer::bundled(), place_.path(QStringLiteral("nothing")));
    EXPECT_FALSE(Installer::bundledVersion());
    // With a working claude in place the plug-in is the only thing missing, so the error can have
    // no other cause. It has to come before the first command, or Claude Code would be left with
    // half a set-up.
    tool(QStringLiteral("claude"));
    try {
        Installer::connectClaude([](const QString&) {});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.kind(), SetupError::Kind::noPlugin);
    }
    EXPECT_TRUE(runs().isEmpty()) << "no command ran";
}

// What bin/run of a placed copy prints when run with these arguments.
QByteArray runLauncher(const QString& plugin, const QStringList& arguments, const QString& path) {
    // Starts from the test's own environment and replaces only PATH, so the caller decides whether
    // a kelvra-teams can be found along it.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), path);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("sh"), QStringList{plugin + QStringLiteral("/kelvra-david/bin/run")} + arguments);
    // Neither the wait nor the exit code is checked. A launcher that fails or hangs shows up as
    // output that differs from what the test expects.
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

// The programs a run under strace made: each successful execve's path, and
// how many processes it created (fork, vfork, clone).
struct Traced {
    QStringList programs;
    int created = 0;
};

Traced readTrace(const QString& log) {
    Traced traced;
    for (const QByteArray& line : readFile(log).split('\n')) {
        // With -f strace puts the pid before the call, hence the blank in the pattern. A line such
        // as 12 execve("/bin/sh", ["/bin/sh", "run"], ...) = 0 yields /bin/sh. Attempts that end
        // in an error are passed over, so looking for a program in several folders adds nothing.
        if (line.contains(" execve(\"") && line.endsWith(" = 0")) {
            const qsizetype from = line.indexOf('"') + 1;
            traced.programs << QString::fromUtf8(line.mid(from, line.indexOf('"', from) - from));
        } else if (line.contains("fork(") || line.contains("clone(") || line.contains("clone3(")) {
            // "fork(" also matches vfork, while clone3 needs a pattern of its own because a digit
            // stands before its bracket. The result of the call is not looked at: a mere attempt
            // to make a process counts.
            ++traced.created;
        }
    }
    return traced;
}

// The launcher, started both ways a host starts it (by its path, as Claude
// Code does, and as "sh run" from its own folder, as Codex may), against a
// table of `program` contents: it runs the recorded program when that is an
// executable file, kelvra-teams along PATH otherwise, with every argument
// intact. Every hook goes through it, so it must start no process of its
// own: strace shows the launcher's own start and the program's exec, nothing
// in between.
TEST(Launcher, RunsTheRecordedProgramAndStartsNothingElse) {
    QTemporaryDir dir;
    const QString plugin = dir.filePath(QStringLiteral("placed copy/kelvra-david"));
    QDir().mkpath(plugin + QStringLiteral("/bin"));
    const QString run = plugin + QStringLiteral("/bin/run");
    // The real script is tested, but in a copy, since the cases write a program file beside it.
    // The copy keeps the executable bit, and its folder has a blank in its name to catch missing
    // quotes.
    ASSERT_TRUE(QFile::copy(testing_support::pluginFolder() + QStringLiteral("/kelvra-david/bin/run"), run));
    // Stand-ins that say which they are and show each argument in brackets,
    // with the shell's built-ins only.
    const QByteArray says = "printf '%s' \"$0\"; printf ' [%s]' \"$@\"; echo\n";
    const QString recorded = dir.filePath(QStringLiteral("my tools/kelvra teams"));
    writeFile(recorded, "#!/bin/sh\n" + says, true);
    const QString alongPath = dir.filePath(QStringLiteral("path/kelvra-teams"));
    writeFile(alongPath, "#!/bin/sh\n" + says, true);
    const QString plain = dir.filePath(QStringLiteral("my tools/plain"));
    // Same content as the recorded program but without the executable bit, so only the permission
    // can make the launcher turn it down.
    writeFile(plain, "#!/bin/sh\n" + says);
    const QString programFile = plugin + QStringLiteral("/program");
    // strace is optional: without it the choice of program, the arguments and the empty standard
    // error are still checked, and only the process counts are left out.
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        std::fprintf(stderr, "strace is missing: the launcher's processes are not counted\n");

    struct Case {
        const char* name;
        std::optional<QByteArray> program;  // the file's bytes; none: no file
        QString runs;
    } cases[] = {
        {"no program file", std::nullopt, alongPath},
        {"an empty file", QByteArray(), alongPath},
        {"an empty line", QByteArray("\n"), alongPath},
        {"a path with spaces and a newline", recorded.toUtf8() + '\n', recorded},
        {"a path with spaces, no newline", recorded.toUtf8(), recorded},
        {"a file that is not executable", plain.toUtf8() + '\n', alongPath},
        {"a folder", dir.filePath(QStringLiteral("my tools")).toUtf8() + '\n', alongPath},
        {"a path that is gone", dir.filePath(QStringLiteral("gone")).toUtf8() + '\n', alongPath},
    };
    // These arguments break in different ways when a script forgets its quotes: two blanks shrink
    // to one, the empty argument disappears, and the quotes, dollar and star invite another
    // expansion. The expected tail is " [prompt] [two  spaces] [] " followed by the last one in
    // brackets.
    const QStringList arguments{QStringLiteral("prompt"), QStringLiteral("two  spaces"), QString(), QStringLiteral("'\"$x*")};
    QByteArray shown;
    for (const QString& argument : arguments)
        shown += " [" + argument.toUtf8() + ']';
    for (const Case& c : cases) {
        // The program file of the case before has to go, or a case without a file would find that
        // one.
        QFile::remove(programFile);
        if (c.program)
            writeFile(programFile, *c.program);
        for (const bool bySh : {false, true}) {
            const QString how = bySh ? QStringLiteral("sh run in its folder: ") : QStringLiteral("by its path: ");
            const QString log = dir.filePath(QStringLiteral("trace"));
            QStringList command = bySh ? QStringList{QStringLiteral("/bin/sh"), QStringLiteral("run")} : QStringList{run};
            // The trace goes to its own file and -qq silences strace's remarks, because standard
            // error is expected to be empty below. -f follows children, so a process made by the
            // launcher could not go unseen.
            if (!strace.isEmpty())
                command = QStringList{strace, QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log,
                                      QStringLiteral("-e"), QStringLiteral("trace=execve,fork,vfork,clone,clone3")} +
                          command;
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PATH"), QFileInfo(alongPath).path() + QStringLiteral(":/usr/bin:/bin"));
            // A variable of the same name from the caller is not taken for the file's.
            environment.insert(QStringLiteral("program"), recorded);
            process.setProcessEnvironment(environment);
            // "sh run" names the script without a folder, so it works only from here. The launcher
            // then has to find the program file beside the plug-in with nothing but "run" to go
            // by.
            process.setWorkingDirectory(plugin + QStringLiteral("/bin"));
            const QString program = command.takeFirst();
            process.start(program, command + arguments);
            ASSERT_TRUE(process.waitForFinished(10000)) << c.name;
            EXPECT_EQ(process.readAllStandardOutput(), c.runs.toUtf8() + shown + '\n') << how.toStdString() << c.name;
            EXPECT_EQ(process.readAllStandardError(), "") << how.toStdString() << c.name;
            if (strace.isEmpty())
                continue;
            const Traced traced = readTrace(log);
            // Exactly two programs: the start and the exec into the chosen one. Started by its
            // path, the script is listed under that path, as the kernel loads its interpreter
            // within the same call. Any helper such as cat or dirname would add an entry.
            EXPECT_EQ(traced.programs, (QStringList{bySh ? QStringLiteral("/bin/sh") : run, c.runs}))
                << how.toStdString() << c.name;
            EXPECT_EQ(traced.created, 0) << how.toStdString() << c.name;
        }
    }
}

// The install tree's program and plug-in, found from the app's own folder;
// the placed copy's launcher runs that program from anywhere.
TEST_F(InstallerTest, InstallTreeAndBuildTree) {
    // The variable would win over the search, so it has to go before the install tree can be
    // tested.
    place_.env().unset("OMBREL_PLUGIN_SOURCE");
    EXPECT_FALSE(Installer::bundled()) << "an install tree without the plug-in";
    place_.carry(testing_support::kelvraTeamsProgram());
    const QString share = place_.path(QStringLiteral("install/share/ombrel/plugin"));
    // Only the parent is made. If the plug-in folder itself existed, cp would put the copy inside
    // it, one level too deep.
    QDir().mkpath(QFileInfo(share).absolutePath());
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), testing_support::pluginFolder(), share}), 0);
    const QString program = place_.path(QStringLiteral("install/libexec/kelvra-teams"));
    EXPECT_EQ(ombrel::Hub::program(), program);
    EXPECT_EQ(Installer::bundled(), share);
    EXPECT_EQ(Installer::bundledVersion(), QStringLiteral(KELVRA_VERSION));

    const QString placed = Installer::place();
    // The placed copy lies far from the install tree, so it records the program's absolute path.
    // The newline at the end is one of the forms the launcher test covers.
    EXPECT_EQ(readFile(placed + QStringLiteral("/kelvra-david/program")), program.toUtf8() + '\n');
    // No kelvra-teams is expected along this PATH, so the answer can only come from the recorded
    // program.
    EXPECT_EQ(runLauncher(placed, {QStringLiteral("version")}, QStringLiteral("/usr/bin:/bin")),
              "kelvra-crew-bell " KELVRA_VERSION "\n");

    // No program carried: nothing recorded, and the launcher looks along PATH.
    QFile::remove(program);
    writeFile(bin() + QStringLiteral("/kelvra-teams"), "#!/bin/sh\necho \"along PATH: $*\"\n", true);
    // Placing again replaces the copy as a whole. The program file written above has to disappear
    // with it, or the launcher would keep a path that no longer exists.
    Installer::place();
    EXPECT_FALSE(QFileInfo::exists(placed + QStringLiteral("/kelvra-david/program")));
    EXPECT_EQ(runLauncher(placed, {QStringLiteral("a b")}, bin() + QStringLiteral(":/usr/bin:/bin")), "along PATH: a b\n");

    // Run from the build tree with no install root: what the build made.
    ombrel::Hub::setInstallRoot(std::nullopt);
    // Without an install root Hub falls back to what the build made, both for the program and for
    // the plug-in. The root is static state, which is why the test sets it again before it ends.
    EXPECT_TRUE(ombrel::Hub::fromBuildTree());
    EXPECT_EQ(ombrel::Hub::program(), QFileInfo(testing_support::kelvraTeamsProgram()).absoluteFilePath());
    EXPECT_EQ(Installer::bundled(), QDir::cleanPath(testing_support::pluginFolder()));
    ombrel::Hub::setInstallRoot(place_.path(QStringLiteral("install")));
    EXPECT_FALSE(ombrel::Hub::fromBuildTree());
}

// A Claude Code that never lists the plug-in as ready: every step runs, and
// the check at the end gives the text that asks for another try.
TEST_F(InstallerTest, ClaudeNeverTakesThePlugin) {
    // The real version is used, as it is what the installer compares the list with; an entry has
    // to carry it to get past the version step.
    const QString version = QStringLiteral(KELVRA_VERSION);
    const QString list = place_.path(QStringLiteral("plugin-list.json"));
    place_.env().set("PLUGIN_LIST", QFile::encodeName(list));
    // The marketplace list is not JSON: read as empty, so the marketplace is added.
    tool(QStringLiteral("claude"), "[ \"$2\" = list ] && cat \"$PLUGIN_LIST\"\n[ \"$3\" = list ] && echo oops\nexit 0\n");
    const QString id = QStringLiteral("\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"") + version + u'"';
    // The cases cover the answers of pluginStep: absent installs, another version updates,
    // disabled enables, and ready runs nothing. The fake exits with 0 but changes nothing, so the
    // list reads the same after the step as before.
    struct Case {
        const char* name;
        QString list;
        QString step;  // what the plug-in list makes run; empty: nothing
    } cases[] = {
        {"not JSON", QStringLiteral("{"), QStringLiteral("install\tkelvra-teams@kelvra-teams\t--scope\tuser")},
        {"an older version that stays", QStringLiteral("[{\"id\":\"kelvra-teams@kelvra-teams\",\"version\":\"0.1\"}]"),
         QStringLiteral("update\tkelvra-teams@kelvra-teams")},
        {"disabled and staying so", QStringLiteral("[{") + id + QStringLiteral(",\"enabled\":false}]"), QStringLiteral("enable\tkelvra-teams@kelvra-teams")},
        {"no mcpServers", QStringLiteral("[{") + id + QStringLiteral("}]"), {}},
        {"a server without command", QStringLiteral("[{") + id + QStringLiteral(",\"mcpServers\":{\"kelvra-teams\":{\"args\":[]}}}]"), {}},
    };
    const QString placed = place_.placed();
    for (const Case& c : cases) {
        writeFile(list, c.list.toUtf8());
        // Without this the runs of the earlier cases would stand before those of this one.
        place_.forgetRuns();
        QStringList reported;
        try {
            Installer::connectClaude([&](const QString& text) { reported << text; });
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SetupError& e) {
            EXPECT_EQ(e.description(), u"Claude Code did not take the plugin. Try Connect again, or update Claude Code.")
                << c.name;
        }
        // The reported steps are the same in all cases, even where nothing is installed: they tell
        // the user the stage, not the command.
        EXPECT_EQ(reported, (QStringList{QStringLiteral("Copying the plugin"), QStringLiteral("Adding it to Claude Code"),
                                         QStringLiteral("Installing Kelvra David ") + version, QStringLiteral("Checking")}))
            << c.name;
        // The plug-in list is read twice, first to choose the step and last to judge the result.
        // Since the fake's commands all succeed, only that second reading can notice that the
        // plug-in was not taken.
        QStringList expected{QStringLiteral("plugin\tmarketplace\tlist\t--json"),
                             QStringLiteral("plugin\tmarketplace\tadd\t") + placed, QStringLiteral("plugin\tlist\t--json")};
        if (!c.step.isEmpty())
            expected << QStringLiteral("plugin\t") + c.step;
        expected << QStringLiteral("plugin\tlist\t--json");
        EXPECT_EQ(runs(), expected) << c.name;
    }
}

// Codex with a fake whose remove fails: the registration still runs.
TEST_F(InstallerTest, CodexRegistersAndMergesHooks) {
    // Removing a server that was never registered fails, as on a first connect. That failure must
    // not stop the add.
    tool(QStringLiteral("codex"), "[ \"$2\" = remove ] && { echo 'no such server' >&2; exit 1; }\nexit 0\n");
    QStringList reported;
    const QString result = Installer::connectCodex([&](const QString& text) { reported << text; });
    EXPECT_EQ(result, u"Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
    EXPECT_EQ(reported, (QStringList{QStringLiteral("Copying the plugin"), QStringLiteral("Adding it to Codex"),
                                     QStringLiteral("Adding the Ombrel delivery hooks")}));
    const QString placed = place_.placed();
    // remove comes before add, so an earlier entry of the same name does not stay in the way.
    // Codex is told to run the launcher through sh, not the program itself, so the registration
    // survives a change of the program's place.
    EXPECT_EQ(runs(), (QStringList{QStringLiteral("mcp\tremove\tkelvra-teams"),
                                   QStringLiteral("mcp\tadd\tkelvra-teams\t--\tsh\t") + placed +
                                       QStringLiteral("/kelvra-david/bin/run\tdavid")}));
    const Json hooks = Json::parse(readFile(place_.codexHome() + QStringLiteral("/hooks.json")).toStdString());
    // The command is a line for a shell, so the path stands in single quotes and may contain
    // blanks.
    EXPECT_EQ(hooks["hooks"]["Stop"][0]["hooks"][0]["command"],
              "'" + (placed + QStringLiteral("/kelvra-david/bin/codex-brief")).toStdString() + "'");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(placed + QStringLiteral("/kelvra-david/bin/codex-brief")).constData(), &info), 0);
    // The mask drops the file type but keeps the special bits, so the mode has to be exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // Now both remove and add fail. The text names add, which shows that the failure of remove was
    // swallowed and that of add was not.
    tool(QStringLiteral("codex"), "echo 'bad config' >&2\nexit 1\n");
    try {
        Installer::connectCodex([](const QString&) {});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"codex mcp add kelvra-teams failed: bad config");
    }
    Installer::setPath(place_.path(QStringLiteral("empty")));
    try {
        Installer::connectCodex([](const QString&) {});
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"Codex is not installed on this computer, or Ombrel cannot find it.");
    }
}

TEST_F(InstallerTest, GrokAndSettings) {
    // The carried program has to be in place before the next line, which takes the value of
    // Hub::program() without a check.
    place_.carry(testing_support::kelvraTeamsProgram());
    const QString program = *ombrel::Hub::program();
    // The npm grok refuses the "--" form; its text reaches the user.
    tool(QStringLiteral("grok"), "[ \"$4\" = -- ] && { echo \"error: unknown option '--'\" >&2; exit 1; }\n");
    // The words are mcp, add, kelvra-teams and --, so the fake's fourth argument is the separator
    // and this call is refused.
    try {
        Installer::connectMCP(AIChoice::grok);
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"grok mcp add kelvra-teams failed: error: unknown option '--'");
    }
    tool(QStringLiteral("grok"));
    EXPECT_EQ(Installer::connectMCP(AIChoice::grok),
              u"Ombrel was added to your MCP settings. Reopen Grok CLI to load it.");
    // Only the last run is compared, because the refused attempt is on record too. Grok is given
    // the program directly, without the launcher that Codex gets.
    EXPECT_EQ(runs().last(), QStringLiteral("mcp\tadd\tkelvra-teams\t--\t") + program + QStringLiteral("\tdavid"));

    // The real connect-ai writes the settings file.
    EXPECT_EQ(Installer::connectMCP(AIChoice::cursor), u"Ombrel was added to your MCP settings. Reopen Cursor to load it.");
    const Json cursor = Json::parse(readFile(place_.home() + QStringLiteral("/.cursor/mcp.json")).toStdString(), nullptr, false);
    // One entry, under the name the program's own check for a second David
    // copy in Cursor looks for.
    EXPECT_EQ(cursor["mcpServers"],
              (Json{{"kelvra-david", {{"command", program.toStdString()}, {"args", {"david"}}, {"type", "stdio"}}}}))
        << cursor.dump();
    // With the variable unset the settings belong under the home folder, where the next check
    // looks for them.
    place_.env().unset("GEMINI_CLI_HOME");
    EXPECT_EQ(Installer::connectMCP(AIChoice::gemini), u"Ombrel was added to your MCP settings. Reopen Gemini CLI to load it.");
    EXPECT_TRUE(QFileInfo::exists(place_.home() + QStringLiteral("/.gemini/settings.json")));
    EXPECT_EQ(Installer::connectMCP(AIChoice::antigravity),
              u"Ombrel was added to your MCP settings. Reopen Antigravity to load it.");
    // Antigravity's file lies below the same .gemini folder, but it is a file of its own beside
    // the settings just written.
    EXPECT_TRUE(QFileInfo::exists(place_.home() + QStringLiteral("/.gemini/config/mcp_config.json")));

    // An array is valid JSON but has no place for a server entry. The program has to refuse it and
    // leave the file as it was, since it is the user's.
    writeFile(place_.home() + QStringLiteral("/.cursor/mcp.json"), "[]");
    try {
        Installer::connectMCP(AIChoice::cursor);
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        // The message uses the program's file name, not its full path, and the same limit of three
        // arguments as in RunningPrograms: here connect-ai, cursor and the program's path.
        EXPECT_TRUE(e.description().startsWith(QFileInfo(program).fileName() + QStringLiteral(" connect-ai cursor ") + program +
                                               QStringLiteral(" failed: ")))
            << e.description().toStdString();
        EXPECT_TRUE(e.description().endsWith(u"must contain a JSON object")) << e.description().toStdString();
    }
    EXPECT_EQ(readFile(place_.home() + QStringLiteral("/.cursor/mcp.json")), "[]");
}

// The merge of the delivery hooks into Codex's hooks.json.
TEST_F(InstallerTest, HooksFile) {
    const QString folder = place_.path(QStringLiteral("codex"));
    const QString file = folder + QStringLiteral("/hooks.json");
    const std::string launcher = "/home/a/plugin/kelvra-david/bin/codex-brief";
    const std::string quoted = "'" + launcher + "'";
    auto entry = [](const std::string& command, int timeout) {
        return Json{{"type", "command"}, {"command", command}, {"timeout", timeout}};
    };
    // One hook to a group, the shape in which the installer adds its own.
    auto group = [](Json one) { return Json{{"hooks", Json::array({std::move(one)})}}; };
    // The entry expected for an event that had none of ours: a timeout of 3 for SessionEnd and 8
    // for the others. Only PostToolUse has a matcher, which accepts both kelvra-teams and
    // kelvra_teams in a tool's name, so other tools do not set it off.
    auto fresh = [&](const std::string& event, const std::string& command) {
        Json g = group(entry(command, event == "SessionEnd" ? 3 : 8));
        if (event == "PostToolUse")
            g["matcher"] = ".*kelvra[-_]teams.*";
        return g;
    };
    const char* events[] = {"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd"};
    // Adds our group behind whatever an event already holds; an event not there yet starts as
    // null, which push_back turns into an array. The parameter is a copy, so the cases cannot
    // affect one another.
    auto allFresh = [&](Json hooks, const std::string& command) {
        for (const char* event : events)
            hooks[event].push_back(fresh(event, command));
        return hooks;
    };

    // The cases fall into three kinds: a file that has to change, one that is already right and
    // must not be written, and one whose shape is refused with an error naming the section.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::optional<Json> after;          // none: left as it was
        std::string launcher;
        QString error;
    } cases[] = {
        {"no file", std::nullopt, Json{{"hooks", allFresh(Json::object(), quoted)}}, launcher, {}},
        {"bare launcher path",
         Json{{"hooks", {{"Stop", {group(entry(launcher, 30))}}, {"SessionEnd", {group(entry(launcher, 30))}}}}}.dump(),
         [&] {
             // A command without quotes is recognised as ours and quoted in place instead of
             // getting a second entry. Stop keeps its timeout of 30, but SessionEnd comes down
             // from 30 to 3, and the three missing events are added.
             Json hooks = {{"Stop", {group(entry(quoted, 30))}}, {"SessionEnd", {group(entry(quoted, 3))}}};
             for (const char* event : {"SessionStart", "UserPromptSubmit", "PostToolUse"})
                 hooks[event].push_back(fresh(event, quoted));
             return Json{{"hooks", hooks}};
         }(),
         launcher, {}},
        {"SessionEnd at 10 becomes 3",
         [&] {
             Json hooks = allFresh(Json::object(), quoted);
             // For SessionEnd 3 is an upper limit, so 10 is cut to 3. The next case has 2, which
             // is below it and stays.
             hooks["SessionEnd"][0]["hooks"][0]["timeout"] = 10;
             return Json{{"hooks", hooks}}.dump();
         }(),
         Json{{"hooks", allFresh(Json::object(), quoted)}}, launcher, {}},
        {"SessionEnd at 2 stays",
         [&] {
             Json hooks = allFresh(Json::object(), quoted);
             hooks["SessionEnd"][0]["hooks"][0]["timeout"] = 2;
             return Json{{"hooks", hooks}, {"other", "kept"}}.dump();
         }(),
         std::nullopt, launcher, {}},
        {"a quote in the path", std::nullopt, Json{{"hooks", allFresh(Json::object(), "'/home/o'\\''brien/codex-brief'")}},
         "/home/o'brien/codex-brief", {}},
        {"foreign groups kept",
         Json{{"z", 1},
              {"hooks",
               {{"Stop", {group(entry("other-tool", 5))}}, {"Custom", {group(entry("x", 1))}}}}}.dump(),
         Json{{"z", 1},
              {"hooks",
               allFresh(Json{{"Stop", {group(entry("other-tool", 5))}}, {"Custom", {group(entry("x", 1))}}}, quoted)}},
         launcher, {}},
        {"hooks as an array", R"({"hooks":[]})", std::nullopt, launcher,
         QStringLiteral("Codex hooks.json has an invalid hooks section.")},
        {"Stop as an object", R"({"hooks":{"Stop":{}}})", std::nullopt, launcher,
         QStringLiteral("Codex hooks.json has an invalid Stop section.")},
        {"a group that is not an object", R"({"hooks":{"SessionEnd":[1]}})", std::nullopt, launcher,
         QStringLiteral("Codex hooks.json has an invalid SessionEnd section.")},
        {"not an object", "[1]", std::nullopt, launcher,
         QStringLiteral("Codex hooks.json must contain a JSON object.")},
    };
    for (const Case& c : cases) {
        // The whole folder goes and not just the file, so in the case without a file the installer
        // also has to create the folder.
        QDir(folder).removeRecursively();
        if (c.before)
            writeFile(file, QByteArray::fromStdString(*c.before));
        const QByteArray before = readFile(file);
        try {
            Installer::installCodexBriefHook(folder, QString::fromStdString(c.launcher));
            EXPECT_TRUE(c.error.isEmpty()) << c.name;
        } catch (const SetupError& e) {
            EXPECT_EQ(e.description(), c.error) << c.name;
        }
        const QByteArray written = readFile(file);
        // No expected content means the file keeps its bytes, whether an error was thrown or there
        // was nothing to change.
        if (!c.after) {
            EXPECT_EQ(written, before) << c.name;
            continue;
        }
        EXPECT_EQ(Json::parse(written.toStdString(), nullptr, false), *c.after) << c.name << "\n" << written.toStdString();
        // Beyond equal values the text itself is fixed: nlohmann's default objects keep their keys
        // sorted, so dump gives one form and a user's file stays readable.
        EXPECT_EQ(written.toStdString(), c.after->dump(2) + "\n") << c.name << ": sorted keys, 2 spaces";
        // A second run finds every command and writes nothing.
        ::utime(QFile::encodeName(file).constData(), nullptr);
        struct stat first {};
        ::stat(QFile::encodeName(file).constData(), &first);
        Installer::installCodexBriefHook(folder, QString::fromStdString(c.launcher));
        struct stat second {};
        ::stat(QFile::encodeName(file).constData(), &second);
        // A file replaced by a new one under the same name has another inode, so equal numbers
        // show that the second run did not replace it. The bytes are compared as well.
        EXPECT_EQ(first.st_ino, second.st_ino) << c.name << ": written again";
        EXPECT_EQ(readFile(file), written) << c.name;
    }

    // "/" is not escaped, and a hooks.json that is a link is written through it.
    QDir(folder).removeRecursively();
    // People keep such files in a folder of their own and link to them. Replacing the link with a
    // plain file would cut that tie, so the link has to survive and its target has to change.
    const QString real = place_.path(QStringLiteral("dotfiles/hooks.json"));
    writeFile(real, "{}");
    QDir().mkpath(folder);
    ASSERT_TRUE(QFile::link(real, file));
    Installer::installCodexBriefHook(folder, QString::fromStdString(launcher));
    EXPECT_TRUE(QFileInfo(file).isSymLink());
    // The search is in the raw text: a slash written as "\/" would be the same JSON value but
    // would not be found here.
    EXPECT_TRUE(readFile(real).contains("/home/a/plugin/kelvra-david/bin/codex-brief"));

    // Text that cannot be parsed is an error and not an empty file. Treating it as empty would
    // overwrite whatever the user had in it.
    writeFile(real, "{oops");
    EXPECT_THROW(Installer::installCodexBriefHook(folder, QString::fromStdString(launcher)), std::exception);
    EXPECT_EQ(readFile(real), "{oops");
}

// The fixture carries no program unless a test asks for it. Both ways of connecting must then give
// an error fit to show, the first recognisable by its kind.
TEST_F(InstallerTest, NoCarriedProgram) {
    try {
        Installer::connectMCP(AIChoice::cursor);
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.kind(), SetupError::Kind::noPlugin);
    }
    EXPECT_FALSE(Installer::codexDesktop());
    try {
        // The work ends later, so its error appears only once finish has waited for it; the call
        // therefore has to stand inside the try as a whole.
        testing_support::finish(Installer::openCodexForOmbrel(true));
        ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.description(), u"Codex desktop is not installed on this computer, or Ombrel cannot find it.");
    }
}

}  // namespace
