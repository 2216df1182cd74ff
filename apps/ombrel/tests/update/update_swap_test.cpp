// The swap script with real processes, the packaging and signing tools, and
// one update from end to end without a window: a tree packed and signed by
// the release tools, checked, downloaded, staged and swapped in by the
// script once the "app" has quit.
#include "app_loop.h"
#include "app_update_steps.h"
#include "build_paths.h"
#include "hub_client.h"
#include "store.h"
#include "test_support.h"
#include "update_support.h"
#include "updater.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombrel;
using namespace testing_support;

namespace {

// Looks at one level only, and takes hidden names too, so a staging folder left behind as
// ".ombrel-update-test" would show up beside the install folder. The names are sorted because a
// directory iterator promises no order and the tests compare whole lists.
QStringList namesIn(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext())
        out.append(QFileInfo(it.next()).fileName());
    out.sort();
    return out;
}

// Every entry under the folder with what it holds: a file's bytes, a
// link's target; for "nothing of it was touched" checks.
QStringList snapshot(const QString& folder) {
    QStringList out;
    // Without FollowSymlinks the walk does not enter a linked folder, so a link shows up as one
    // entry and the tree it points to is not walked.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // A line reads "bin/other-tool = theirs" for a file, "share/" for a folder and "name ->
        // target" for a link. Links are tested first because isDir and a read both follow them,
        // which would record the target in place of the link.
        QString line = QDir(folder).relativeFilePath(path);
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isDir())
            line += u'/';
        else
            line += QStringLiteral(" = ") + QString::fromUtf8(readFile(path));
        out.append(line);
    }
    out.sort();
    return out;
}

// The version in the tree's marker, read from disk at each call, so the same path gives "1.0.0"
// before a swap and "1.0.1" after it. Parsing is told not to throw: text that is not JSON gives a
// value that is no object, and so an empty string.
QString versionOf(const QString& tree) {
    const auto marker = nlohmann::json::parse(
        readFile(tree + QStringLiteral("/share/ombrel/ombrel-install.json")).toStdString(), nullptr, false);
    return marker.is_object() && marker.contains("version")
               ? QString::fromStdString(marker["version"].get<std::string>())
               : QString();
}

// A process standing in for the running app.
class FakeApp {
public:
    // The sleep of 600 seconds outlasts the longest wait here, the 240 seconds given to the script
    // that runs at its own pace, so the process ends only when a test ends it.
    FakeApp() {
        process_.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        process_.waitForStarted();
        // Kept apart because QProcess reports a process id of 0 once the process has ended, while
        // several tests hand the script the id of an app that is already gone.
        pid_ = process_.processId();
    }
    ~FakeApp() { quit(); }
    // Also once it has quit.
    qint64 pid() const { return pid_; }
    // Waiting after the kill also reaps the process, so its id is really gone and not a zombie's.
    // A second call does nothing, which lets the destructor follow a test that has already called
    // it.
    void quit() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

private:
    QProcess process_;
    qint64 pid_ = 0;
};

// An install folder and a staging folder beside it with the next version,
// as staging leaves them.
class Swap : public ::testing::Test {
protected:
    // Fills in the four paths that startScript and the checks use, so it comes before them, and a
    // test with several cases calls it again for each. For "apps" and "Ombrel" the trees are
    // apps/Ombrel and apps/.ombrel-update-test/Ombrel: the staged tree already bears its final
    // name.
    void prepare(const QString& parentName, const QString& name) {
        parent = place.path(parentName);
        install = parent + u'/' + name;
        stage = parent + QStringLiteral("/.ombrel-update-test");
        staged = stage + u'/' + name;
        writeTree(install, "1.0.0");
        writeTree(staged, "1.0.1");
        // Set last, since the staging folder first has to exist and writing the staged tree is
        // what makes it. Only its owner may enter it.
        QFile::setPermissions(stage, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Runs the install tree's script as relaunch does, from `cwd`, with
    // these argument texts.
    void startScript(qint64 pid, const QStringList& paths, const QString& cwd, const QStringList& more = {}) {
        // The paths go in the order install tree, staged tree, staging folder. The tests that add
        // "0.02" make the script look more often for the app's end; the slow test leaves it out
        // and gets the script's own pace.
        script.setWorkingDirectory(cwd);
        script.setProcessChannelMode(QProcess::ForwardedChannels);
        // Each path is an argument of its own and is never joined into a command line, so the
        // shell that runs the script does not parse it. The script is the one inside the install
        // tree, the very folder it is about to move.
        script.start(QStringLiteral("/bin/sh"),
                     QStringList{install + QStringLiteral("/libexec/ombrel-update"), QString::number(pid)} + paths +
                         more);
        // A failed assertion here leaves only this helper, not the test. The test then stops at
        // its own check of finished(), which is false for a process that is not running.
        ASSERT_TRUE(script.waitForStarted());
    }

    // One entry per line of the file in which the trees' programs record their starts, as "1.0.1
    // <path of the program>". A path with a line break would come out as two entries, so the test
    // with such names reads the file whole.
    QStringList starts() {
        return QString::fromUtf8(readFile(place.starts())).split(u'\n', Qt::SkipEmptyParts);
    }
    // True once for each run: waitForFinished gives false for a process already known to have
    // ended. A script killed by a signal counts as not finished, so the exit codes checked
    // afterwards are the script's own.
    bool finished() { return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit; }

    UpdatePlace place;
    QString parent, install, stage, staged;
    // Declared last and so destroyed first: QProcess kills a script that is still running, and
    // that happens before the place it works in is destroyed.
    QProcess script;
};

// The plain course of a swap: the script is started while the app lives, must hold still until the
// app has gone, then puts the staged tree in the install folder's place, clears up beside it and
// starts the new program.
TEST_F(Swap, OnceTheAppQuitsTheNewTreeTakesItsPlaceAndStarts) {
    prepare(QStringLiteral("apps"), QStringLiteral("Ombrel"));
    FakeApp app;
    startScript(app.pid(), {install, staged, stage}, parent, {QStringLiteral("0.02")});
    // It waits while the app runs.
    QTest::qWait(500);
    EXPECT_EQ(script.state(), QProcess::Running);
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.0"));
    app.quit();
    ASSERT_TRUE(finished());
    EXPECT_EQ(script.exitCode(), 0);
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.1"));
    // One name left means that both the old tree, wherever it was moved to, and the staging folder
    // are gone.
    EXPECT_EQ(namesIn(parent), QStringList{QStringLiteral("Ombrel")});
    // Polled, because the started program writes its own line and the script may end before that
    // line is there.
    ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }));
    EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.1 ") + install + QStringLiteral("/bin/ombrel")});
}

// A killed child that nobody has waited for keeps its process id, and a signal-0 probe of that id
// still succeeds. A script that relied on the probe alone would wait for such an app until it gave
// up.
TEST_F(Swap, AZombieCountsAsQuit) {
    prepare(QStringLiteral("apps"), QStringLiteral("Ombrel"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child only sleeps until the signal comes. Should pause return, _exit ends it without
        // running the exit handlers and buffers copied from the test program.
        pause();
        _exit(0);
    }
    kill(child, SIGKILL);
    // Not reaped: the child stays a zombie while the script looks.
    startScript(child, {install, staged, stage}, parent, {QStringLiteral("0.02")});
    const bool ended = finished();
    // Reaped only after the script has ended, since reaping sooner would remove the zombie the
    // test is about, and before the assertion, so that a failure leaves no zombie behind.
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.1"));
}

TEST_F(Swap, ANewTreeThatCannotMoveLeavesTheOldOneAndReopensIt) {
    prepare(QStringLiteral("apps"), QStringLiteral("Ombrel"));
    // Only the tree inside goes; the staging folder stays. The script thus gets a valid folder to
    // clear up but nothing to move into place, and has to leave or put back 1.0.0 and start that.
    ASSERT_TRUE(QDir(staged).removeRecursively());
    FakeApp app;
    app.quit();
    startScript(app.pid(), {install, staged, stage}, parent, {QStringLiteral("0.02")});
    ASSERT_TRUE(finished());
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.0"));
    EXPECT_EQ(namesIn(parent), QStringList{QStringLiteral("Ombrel")});
    ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }));
    EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.0 ") + install + QStringLiteral("/bin/ombrel")});
}

TEST_F(Swap, PathsAreArgumentsNeverShellText) {
    // The names are ones a shell or a command would misread if a path were ever pasted into shell
    // text or taken for an option. They are used for real folders, so each case is a full swap.
    struct Case {
        const char* name;
        QString parent;
        QString folder;
        bool relative;  // given relative to the script's folder
    };
    const Case cases[] = {
        {"spaces", QStringLiteral("my apps"), QStringLiteral("My Ombrel"), false},
        {"quotes", QStringLiteral("it's \"here\""), QStringLiteral("O'mbrel \"x\""), false},
        {"command substitution", QStringLiteral("$(touch pwned)"), QStringLiteral("`touch pwned2` $(touch pwned3)"),
         false},
        {"a leading dash", QStringLiteral("dash"), QStringLiteral("-rf"), true},
        {"a leading dash and a line break", QStringLiteral("dash2"), QStringLiteral("-n\nx"), true},
    };
    // All cases share one QProcess and one file of starts. Each run must therefore end before the
    // next begins, and the file is removed first so that a line from the case before cannot pass
    // for this one's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(place.starts());
        prepare(c.parent, c.folder);
        const QString name = QFileInfo(install).fileName();
        const QString stageName = QFileInfo(stage).fileName();
        // For "-rf" the script gets "-rf", ".ombrel-update-test/-rf" and ".ombrel-update-test",
        // which resolve because it runs in the parent folder. Only a relative path can begin with
        // a dash; an absolute one begins with a slash.
        const QStringList paths = c.relative ? QStringList{name, stageName + u'/' + name, stageName}
                                             : QStringList{install, staged, stage};
        FakeApp app;
        app.quit();
        startScript(app.pid(), paths, parent, {QStringLiteral("0.02")});
        ASSERT_TRUE(finished());
        EXPECT_EQ(script.exitCode(), 0);
        EXPECT_EQ(versionOf(install), QStringLiteral("1.0.1"));
        EXPECT_EQ(namesIn(parent), QStringList{name});
        // A relative install folder is expected back with "./" before it, as in "1.0.1
        // ./-rf/bin/ombrel", so that the name cannot be read as an option.
        ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }));
        // The whole file: a name may hold a line break.
        EXPECT_EQ(QString::fromUtf8(readFile(place.starts())),
                  QStringLiteral("1.0.1 ") + (c.relative ? QStringLiteral("./") + name : install) +
                      QStringLiteral("/bin/ombrel\n"));
        // A substitution that ran would create its file in the working directory, which is the
        // parent folder for the script; the place's own folder is checked as well.
        for (const char* file : {"pwned", "pwned2", "pwned3"}) {
            EXPECT_FALSE(QFileInfo::exists(parent + u'/' + QLatin1String(file)));
            EXPECT_FALSE(QFileInfo::exists(place.path(QLatin1String(file))));
        }
    }
}

TEST_F(Swap, ArgumentsThatAreNotAProcessIdChangeNothing) {
    // Prepared once for all five values, since a refused call must leave both trees as they were
    // for the next one.
    prepare(QStringLiteral("apps"), QStringLiteral("Ombrel"));
    // 0 would ask about the whole process group, which never ends.
    for (const QStringList& args : {QStringList{QStringLiteral("")}, QStringList{QStringLiteral("12x")},
                                    QStringList{QStringLiteral("-1")}, QStringList{QStringLiteral("0")},
                                    QStringList{QStringLiteral("007")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral("/bin/sh"), QStringList{install + QStringLiteral("/libexec/ombrel-update")} + args +
                                                    QStringList{install, staged, stage});
        ASSERT_TRUE(script.waitForFinished(30000));
        // The exit codes these tests hold the script to are 0 for a finished swap, 1 for an app
        // that never quit, 2 for arguments it does not accept and 3 for a folder it will not
        // replace.
        EXPECT_EQ(script.exitCode(), 2);
        EXPECT_EQ(versionOf(install), QStringLiteral("1.0.0"));
        // Unlike a swap that fails later on, this refusal does not clear the staging folder away.
        EXPECT_TRUE(QFileInfo::exists(staged));
    }
}

// The swap removes the whole install folder, so the app and the script both
// take only a folder that holds the app's listed entries and nothing else.
TEST_F(Swap, OnlyAFolderHoldingNothingButItsOwnEntriesIsReplaced) {
    // Stands outside every install folder and is the target of the link in one case. It is
    // compared at the end, to show that nothing was removed through that link.
    const QString outside = place.path(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/keep"), "kept");
    // One change made to a fresh install tree, and the answer that both updates::replaceable and
    // the script must give for it. A listed entry that is absent is allowed; an entry that is not
    // listed is not.
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
        bool ours;
        bool needsUnprivileged = false;
    };
    const std::vector<Case> cases = {
        {"exactly the app's tree", [](const QString&) {}, true},
        {"the app's tree less a file of its own",
         [](const QString& root) { QFile::remove(root + QStringLiteral("/bin/ombrel")); }, true},
        {"another app's data in share",
         [](const QString& root) { writeFile(root + QStringLiteral("/share/other-app/data"), "theirs"); }, false},
        {"another program beside the app's",
         [](const QString& root) { writeFile(root + QStringLiteral("/bin/other-tool"), "theirs"); }, false},
        {"a hidden file at the top",
         [](const QString& root) { writeFile(root + QStringLiteral("/.profile"), "theirs"); }, false},
        {"an empty folder of another app", [](const QString& root) { QDir().mkpath(root + QStringLiteral("/lib")); },
         false},
        {"a link the list does not name",
         [&outside](const QString& root) { QFile::link(outside, root + QStringLiteral("/share/elsewhere")); }, false},
        {"no list of its entries",
         [](const QString& root) { QFile::remove(root + QStringLiteral("/share/ombrel/ombrel-install.entries")); },
         false},
        {"another app's marker",
         [](const QString& root) {
             // The list of entries still matches the tree exactly, so only the app id in the
             // marker can cause the refusal. The version stays 1.0.0 for the check made after the
             // script has run.
             writeFile(root + QStringLiteral("/share/ombrel/ombrel-install.json"),
                       R"({"app_id":"org.example.Other","version":"1.0.0"})");
         },
         false},
        {"a name with a line break that reads as two listed names",
         [](const QString& root) {
             // README is written and listed first, so the list holds the lines
             // "share/ombrel/ombrel-install.json" and "README". The file added next has a name
             // that prints as just those two lines, so a comparison line by line would take it for
             // listed entries.
             writeFile(root + QStringLiteral("/README"), "ours");
             writeEntries(root);
             writeFile(root + QStringLiteral("/share/ombrel/ombrel-install.json\nREADME"), "theirs");
         },
         false},
        {"a folder it cannot read",
         [](const QString& root) {
             // After these steps the list names bin/other-tool, which is gone, and bin holds an
             // unlisted file in its stead. The absent entry alone would be accepted, so the answer
             // depends on noticing that bin could not be listed.
             writeFile(root + QStringLiteral("/bin/other-tool"), "theirs");
             writeEntries(root);
             QFile::remove(root + QStringLiteral("/bin/other-tool"));
             writeFile(root + QStringLiteral("/bin/hidden"), "theirs");
             // Mode 0300 lets the owner enter the folder and write to it but not list it. The
             // installed program can still be started by its full path, which the check of the
             // starts relies on.
             chmod(QFile::encodeName(root + QStringLiteral("/bin")).constData(), 0300);
         },
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && geteuid() == 0)
            continue;  // root reads every folder
        QFile::remove(place.starts());
        // A parent folder for each case, "case-1", "case-2" and so on, keeps one case's changed
        // tree out of the next one's checks.
        prepare(QStringLiteral("case-") + QString::number(++n), QStringLiteral("Ombrel"));
        c.change(install);
        Hub::setInstallRoot(install);
        // The app's own answer comes first, on the same changed tree the script is then given: the
        // folder's canonical path if it may be replaced, and nothing otherwise.
        EXPECT_EQ(updates::replaceable(),
                  c.ours ? std::optional<QString>(QFileInfo(install).canonicalFilePath()) : std::nullopt);

        const QStringList before = snapshot(install);
        FakeApp app;
        app.quit();
        startScript(app.pid(), {install, staged, stage}, parent, {QStringLiteral("0.02")});
        ASSERT_TRUE(finished());
        // Makes bin listable again after the case that took the read permission away, so that the
        // tree can be examined and removed.
        chmod(QFile::encodeName(install + QStringLiteral("/bin")).constData(), 0755);
        // Holds for both outcomes: a refusal clears the staging folder away too.
        EXPECT_EQ(namesIn(parent), QStringList{QStringLiteral("Ombrel")});
        ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }));
        if (c.ours) {
            EXPECT_EQ(script.exitCode(), 0);
            EXPECT_EQ(versionOf(install), QStringLiteral("1.0.1"));
            EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.1 ") + install + QStringLiteral("/bin/ombrel")});
        } else {
            // Refused: nothing moved, nothing removed, the installed app
            // started again.
            EXPECT_EQ(script.exitCode(), 3);
            // For the unreadable folder the first snapshot was taken while bin could not be listed
            // and a second would be taken after its mode was restored, so the two would differ
            // though nothing had been touched.
            if (!c.needsUnprivileged) {
                EXPECT_EQ(snapshot(install), before);
            }
            EXPECT_TRUE(readFile(install + QStringLiteral("/share/ombrel/ombrel-install.json")).contains("1.0.0"));
            EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.0 ") + install + QStringLiteral("/bin/ombrel")});
        }
    }
    EXPECT_EQ(snapshot(outside), QStringList{QStringLiteral("keep = kept")});
}

// Release files copied into ~/.local, where another app keeps its data: the
// marker under share/ombrel makes ~/.local look like the app's folder, yet
// the app refuses to replace it before downloading anything, and the swap
// script, started on it all the same, refuses it too.
TEST_F(Swap, ASharedPrefixIsNeverReplaced) {
    // Set before the store is made, so that configuration looked up there comes from the test's
    // folder and not from the user's.
    place.env().set("XDG_CONFIG_HOME", place.path(QStringLiteral("config")).toUtf8());
    ASSERT_TRUE(place.startServer());
    // Set by hand in place of prepare, because the trees need a key in the marker and another
    // app's files. The staged tree is named ".local" too, after the folder it would replace.
    parent = place.path(QStringLiteral("home"));
    install = parent + QStringLiteral("/.local");
    stage = parent + QStringLiteral("/.ombrel-update-test");
    staged = stage + QStringLiteral("/.local");
    writeTree(install, "1.0.0", {place.key().publicKey()});
    writeTree(staged, "1.0.1");
    writeFile(install + QStringLiteral("/share/other-app/data"), "the other app's data");
    writeFile(install + QStringLiteral("/bin/other-tool"), "#!/bin/sh\n");
    const QStringList before = snapshot(install);
    Hub::setInstallRoot(install);
    EXPECT_EQ(updates::replaceable(), std::nullopt);

    // The archive is really published, and the offer carries its true digest and size, so the
    // refusal cannot come from a download that would have failed anyway.
    const QByteArray archive = tarGz(treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1"));
    place.publish(QStringLiteral("Ombrel-1.0.1.tar.gz"), archive);
    Store store;
    store.setUpdateSteps(std::make_unique<AppUpdateSteps>());
    store.setUpdate(UpdateOffer{QStringLiteral("1.0.1"), {},
                                QString::fromStdString(place.base()) + QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz"),
                                sha256Hex(archive), archive.size()});
    store.installUpdate();
    // Checked straight after the call, without running the event loop: the refusal is there before
    // installUpdate returns.
    EXPECT_EQ(store.updateProblem(), UpdateError::cannotReplace().text());
    EXPECT_EQ(store.updating(), std::nullopt);
    // Lets the event loop run, so that a download started in spite of the refusal would have time
    // to reach the server and show among its requests.
    QTest::qWait(200);
    EXPECT_TRUE(place.requests("/downloads/Ombrel-1.0.1.tar.gz").empty());
    EXPECT_FALSE(QFileInfo::exists(updates::updatesFolder()));
    EXPECT_EQ(snapshot(install), before);

    // The second guard by itself: the script is started directly, as if the app had not refused,
    // and must reach the same answer.
    FakeApp app;
    app.quit();
    startScript(app.pid(), {install, staged, stage}, parent, {QStringLiteral("0.02")});
    ASSERT_TRUE(finished());
    EXPECT_EQ(script.exitCode(), 3);
    EXPECT_EQ(snapshot(install), before);
    EXPECT_EQ(readFile(install + QStringLiteral("/share/other-app/data")), QByteArray("the other app's data"));
    EXPECT_EQ(namesIn(parent), QStringList{QStringLiteral(".local")});
    ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }));
    EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.0 ") + install + QStringLiteral("/bin/ombrel")});
}

// The one slow test: the script's own pace, 600 looks 0.1 s apart.
TEST_F(Swap, AnAppThatNeverQuitsIsLeftAsItWasAfterAboutAMinute) {
    prepare(QStringLiteral("apps"), QStringLiteral("Ombrel"));
    FakeApp app;
    QElapsedTimer clock;
    clock.start();
    startScript(app.pid(), {install, staged, stage}, parent);
    // finished() gives up after 60 seconds, about as long as the script itself waits (600 x 0.1
    // s), so this test has a longer limit. The lower bound of 55 seconds leaves some slack in the
    // other direction.
    ASSERT_TRUE(script.waitForFinished(240000));
    EXPECT_GE(clock.elapsed(), 55000);
    EXPECT_EQ(script.exitCode(), 1);
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.0"));
    EXPECT_EQ(namesIn(parent), QStringList{QStringLiteral("Ombrel")});
    // The app is still running, so the script must not start a second one; the pause gives a late
    // start time to show.
    QTest::qWait(300);
    EXPECT_TRUE(starts().isEmpty());
}

TEST_F(Swap, RelaunchStartsTheScriptDetached) {
    prepare(QStringLiteral("my apps"), QStringLiteral("Ombrel"));
    FakeApp app;
    // The staging folder is not passed, only the tree inside it, yet it has to be gone at the end.
    // The fixture's own script process plays no part here, so the result is seen only in the
    // files.
    updates::relaunch(staged, install, app.pid());
    QTest::qWait(300);
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.0"));
    app.quit();
    ASSERT_TRUE(eventually([&] { return !starts().isEmpty(); }, 30));
    EXPECT_EQ(starts(), QStringList{QStringLiteral("1.0.1 ") + install + QStringLiteral("/bin/ombrel")});
    EXPECT_EQ(versionOf(install), QStringLiteral("1.0.1"));
    // Polled separately, as the new program's line may appear while the script is still clearing
    // up.
    EXPECT_TRUE(eventually([&] { return namesIn(parent) == QStringList{QStringLiteral("Ombrel")}; }));

    // A tree without the script cannot start one.
    QFile::remove(install + QStringLiteral("/libexec/ombrel-update"));
    EXPECT_THROW(updates::relaunch(staged, install, app.pid()), UpdateFailure);
}

// ---- the release tools

QString run(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    p.waitForFinished(60000);
    if (code)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Each test gets a signing key of its own from the release program. The public half goes into the
// packages and the private file signs the lists, so package, signature and check all hang on one
// fresh pair.
class Release : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any packaging: the child processes inherit it, and the packaging script takes
        // the release program from there.
        place.env().set("OMBREL_RELEASE", QFile::encodeName(testing_support::releaseProgram()));
        int code = -1;
        publicKey = run(testing_support::releaseProgram(), {QStringLiteral("keygen"), keyFile()}, &code);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(publicKey.size(), 44);
        struct stat info {};
        ASSERT_EQ(stat(QFile::encodeName(keyFile()).constData(), &info), 0);
        // The mask drops the file type and keeps all the permission bits, the special ones
        // included, so only a private key file that its owner alone can read and write passes.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    QString keyFile() const { return place.path(QStringLiteral("release.pem")); }
    // package.sh of a tree of this version; the archive's path.
    QString package(const std::string& version, const QStringList& oldKeys = {}) {
        const QString tree = place.path(QStringLiteral("build-") + QString::fromStdString(version));
        writeTree(tree, version, oldKeys);
        const QString archive = place.downloads() + QStringLiteral("/Ombrel-") + QString::fromStdString(version) +
                                QStringLiteral(".tar.gz");
        int code = -1;
        run(testing_support::packageScript(), {tree, publicKey, archive}, &code);
        // An expectation and not an assertion, because an assertion returns without a value and
        // cannot stand in a function that returns one.
        EXPECT_EQ(code, 0);
        return archive;
    }

    UpdatePlace place;
    QString publicKey;
};

TEST_F(Release, ThePackageHoldsTheTreeUnderOmbrelWithTheGivenKeyOnly) {
    // The tree goes in with an older key in its marker; the package must come out with the given
    // key in its place and not beside it.
    const QString archive = package("1.0.1", {QStringLiteral("b2xkIGtleSBvbGQga2V5IG9sZCBrZXkgb2xkIGtleSE=")});
    const QStringList names = run(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive}).split(u'\n');
    for (const QString& name : names)
        EXPECT_TRUE(name == u"Ombrel/" || name.startsWith(QStringLiteral("Ombrel/"))) << name.toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("Ombrel/bin/ombrel")));
    const QString out = place.path(QStringLiteral("out"));
    QDir().mkpath(out);
    run(QStringLiteral("tar"), {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), out});
    const auto marker = nlohmann::json::parse(
        readFile(out + QStringLiteral("/Ombrel/share/ombrel/ombrel-install.json")).toStdString());
    EXPECT_EQ(marker["update_keys"], nlohmann::json::array({publicKey.toStdString()}));
    EXPECT_EQ(marker["version"], "1.0.1");
    EXPECT_EQ(marker["app_id"], "com.kelvra.Ombrel");
    // Its list of entries names what the archive holds, and only that.
    QStringList members;
    // Takes the leading folder off, so "Ombrel/bin/ombrel" becomes "bin/ombrel". The entry for the
    // folder itself would become an empty name, which the list does not hold. Both sides are
    // sorted, as their orders need not agree.
    for (const QString& name : names)
        if (name != u"Ombrel/")
            members.append(name.mid(int(qstrlen("Ombrel/"))));
    members.sort();
    QStringList listed = QString::fromUtf8(readFile(out + QStringLiteral("/Ombrel/share/ombrel/ombrel-install.entries")))
                             .split(u'\n', Qt::SkipEmptyParts);
    listed.sort();
    EXPECT_EQ(listed, members);
    EXPECT_TRUE(listed.contains(QStringLiteral("share/ombrel/ombrel-install.entries")));
    // The tree it was given keeps its own marker.
    EXPECT_TRUE(readFile(place.path(QStringLiteral("build-1.0.1/share/ombrel/ombrel-install.json"))).contains("b2xk"));

    // A key of 8 characters, where the release program's has 44, and then a tree that does not
    // exist: both must end in an error, and the bad key must leave no archive.
    int code = -1;
    run(testing_support::packageScript(),
        {place.path(QStringLiteral("build-1.0.1")), QStringLiteral("c2hvcnQ="), place.path(QStringLiteral("x.tgz"))},
        &code);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(QFileInfo::exists(place.path(QStringLiteral("x.tgz"))));
    run(testing_support::packageScript(), {place.path(QStringLiteral("nothing")), publicKey, place.path(QStringLiteral("x.tgz"))},
        &code);
    EXPECT_NE(code, 0);
}

TEST_F(Release, TheSignedListIsWhatTheAppReads) {
    const QString archive = package("1.0.1");
    const QString notes = place.path(QStringLiteral("notes.txt"));
    writeFile(notes, "Quicker start.");
    int code = -1;
    const QString list = run(testing_support::releaseProgram(),
                             {QStringLiteral("sign"), keyFile(), archive, QStringLiteral("1.0.1"),
                              QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz"), notes},
                             &code);
    ASSERT_EQ(code, 0);
    // The list is given to the app's own reader with the signer's public key. The path in it
    // starts with a slash and is resolved against the server address, which yields the full
    // download address expected below.
    const std::optional<UpdateOffer> offer =
        updates::offer(list.toUtf8(), {publicKey}, QUrl(QStringLiteral("https://example.com")));
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, (UpdateOffer{QStringLiteral("1.0.1"), QStringLiteral("Quicker start."),
                                   QStringLiteral("https://example.com/downloads/Ombrel-1.0.1.tar.gz"),
                                   sha256Hex(readFile(archive)), QFileInfo(archive).size()}));
    EXPECT_EQ(run(testing_support::releaseProgram(), {QStringLiteral("public-key"), keyFile()}), publicKey);

    // Each pair is a version and a download path: a version with path parts in it, a path whose
    // double slash would name another host, and a path without a leading slash. The signing tool
    // must refuse them itself.
    for (const QStringList& bad : {QStringList{QStringLiteral("99/../x"), QStringLiteral("/d/a")},
                                   QStringList{QStringLiteral("1.0.1"), QStringLiteral("//evil/a")},
                                   QStringList{QStringLiteral("1.0.1"), QStringLiteral("d/a")}}) {
        run(testing_support::releaseProgram(), QStringList{QStringLiteral("sign"), keyFile(), archive} + bad, &code);
        EXPECT_NE(code, 0) << bad.join(u' ').toStdString();
    }
    // keygen never overwrites a key.
    run(testing_support::releaseProgram(), {QStringLiteral("keygen"), keyFile()}, &code);
    EXPECT_NE(code, 0);
    // The same public key read from the file once more shows that the refused keygen left the
    // private key as it was.
    EXPECT_EQ(run(testing_support::releaseProgram(), {QStringLiteral("public-key"), keyFile()}), publicKey);
}

// 1.0.0 installed from its package; 1.0.1 packed, signed and published on
// the local team server. The check offers it, the download and the staging
// take it, the script swaps it in once the app is gone and starts it from
// the same folder.
TEST_F(Release, AnInstalledTreeUpdatesItselfFromTheTeamServer) {
    ASSERT_TRUE(place.startServer());
    const QString old = package("1.0.0");
    // The tree that came with the place is removed first, so that what stands there afterwards is
    // only what the package unpacked, marker and key included.
    ASSERT_TRUE(QDir(place.install()).removeRecursively());
    run(QStringLiteral("tar"), {QStringLiteral("-xzf"), old, QStringLiteral("-C"), place.path(QStringLiteral("apps"))});
    ASSERT_EQ(updates::currentVersion(), QStringLiteral("1.0.0"));
    ASSERT_EQ(updates::verificationKeys(), QStringList{publicKey});

    const QString archive = package("1.0.1");
    int code = -1;
    const QString list = run(testing_support::releaseProgram(),
                             {QStringLiteral("sign"), keyFile(), archive, QStringLiteral("1.0.1"),
                              QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz")},
                             &code);
    ASSERT_EQ(code, 0);
    // Signing comes after packing, since the list describes the finished archive; packing it again
    // after this point could leave the list out of step with it.
    place.publish(QStringLiteral("update.json"), list.toUtf8());

    Updater updater;
    const std::optional<UpdateOffer> offer = finish(updater.check());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, QStringLiteral("1.0.1"));
    const std::optional<QString> install = updates::replaceable();
    ASSERT_TRUE(install);
    const QString downloaded = finish(updater.download(*offer));
    const QString staged = finish(updater.stage(downloaded, *offer, *install));
    // The test removes the archive itself once it is staged. The later check that the updates
    // folder is empty therefore shows that nothing else was left in it.
    QFile::remove(downloaded);

    FakeApp app;
    // Started while the app still runs, since the script is given the id of a live process to wait
    // for; only then does the app quit.
    updates::relaunch(staged, *install, app.pid());
    app.quit();
    ASSERT_TRUE(eventually([&] { return !QString::fromUtf8(readFile(place.starts())).isEmpty(); }, 30));
    EXPECT_EQ(QString::fromUtf8(readFile(place.starts())).trimmed(),
              QStringLiteral("1.0.1 ") + *install + QStringLiteral("/bin/ombrel"));
    EXPECT_EQ(updates::currentVersion(), QStringLiteral("1.0.1"));
    EXPECT_EQ(updates::verificationKeys(), QStringList{publicKey});
    EXPECT_TRUE(eventually([&] { return namesIn(place.path(QStringLiteral("apps"))) == QStringList{QStringLiteral("Ombrel")}; }));
    EXPECT_EQ(namesIn(updates::updatesFolder()), QStringList());
    // With 1.0.1 in place, the same published list holds nothing newer, so the app is not offered
    // the version it already runs.
    EXPECT_EQ(finish(updater.check()), std::nullopt);
}

}  // namespace
