// The whole update on a desktop of the test's own: version 1.0.0, a copy of
// the staged install tree whose program is the update driver (the app's
// entry that presses "Install") and whose marker holds a key made for this
// run, checks the local team server, which serves 1.0.1 (the staged tree
// packed by the release tools, its list signed with that key) from its
// downloads folder. The app downloads, stages, starts the swap and quits;
// 1.0.1 then runs from the same folder, with the old tree and the staging
// folder gone. And the trees that `cmake --install` makes: only one in a
// folder of its own may be replaced.
#include "build_paths.h"
#include "hub_client.h"
#include "team_server.h"
#include "update_support.h"
#include "updater.h"
#include "x_session.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

using testing_support::XSession;

const QString kStage = QStringLiteral(OMBREL_STAGE);

bool waitFor(const std::function<bool()>& condition, int ms) {
    return QTest::qWaitFor(condition, ms);
}

bool run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, arguments);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QJsonObject readJson(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// The staged tree copied to `folder`, its marker naming `version` and the key.
bool copyTree(const QString& folder, const QString& version, const QString& key) {
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), kStage, folder}))
        return false;
    const QString marker = folder + QStringLiteral("/share/ombrel/ombrel-install.json");
    QJsonObject values = readJson(marker);
    values.insert(QStringLiteral("version"), version);
    values.insert(QStringLiteral("update_keys"), QJsonArray{key});
    return testing_support::writeFile(marker, QJsonDocument(values).toJson(QJsonDocument::Compact));
}

// The processes whose program is this file.
QList<qint64> running(const QString& program) {
    const QString path = QFileInfo(program).canonicalFilePath();
    QList<qint64> pids;
    // Missing while the swap moves the trees.
    if (path.isEmpty())
        return pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == path)
            pids.append(pid);
    }
    return pids;
}

class UpdateEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (app_ && app_->state() != QProcess::NotRunning) {
            app_->kill();
            app_->waitForFinished(5000);
        }
        if (server_)
            server_->stop();
        for (const qint64 pid : running(install()))
            ::kill(pid_t(pid), SIGTERM);
        // The hub the apps started outlives them.
        const qint64 hub = readJson(dir_.filePath(QStringLiteral("state/hub.json"))).value(u"pid").toInteger();
        if (hub > 0)
            ::kill(pid_t(hub), SIGTERM);
    }

    QString install() const { return dir_.filePath(QStringLiteral("apps/Ombrel/bin/ombrel")); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        x_.enter(env);
        for (const char* name : {"home", "run", "config", "data", "cache", "state"})
            QDir().mkpath(dir_.filePath(QString::fromLatin1(name)));
        QFile::setPermissions(dir_.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), dir_.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KELVRA_DAVID_URL"), QString::fromStdString(server_->base()));
        env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        return env;
    }

    QTemporaryDir dir_;
    std::unique_ptr<teamserver::TeamServer> server_;
    XSession x_;
    std::unique_ptr<QProcess> app_;
};

TEST_F(UpdateEndToEnd, TheAppReturnsAsTheNewVersionInTheSameFolder) {
    ASSERT_TRUE(dir_.isValid());
    const testing_support::TestKey key;
    const QString downloads = dir_.filePath(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(downloads));

    // 1.0.1: the staged tree at that version, packed by the release tools.
    const QString work = dir_.filePath(QStringLiteral("work"));
    ASSERT_TRUE(copyTree(work, QStringLiteral("1.0.1"), key.publicKey()));
    const QString archive = downloads + QStringLiteral("/Ombrel-1.0.1.tar.gz");
    QProcess pack;
    QProcessEnvironment packing = QProcessEnvironment::systemEnvironment();
    packing.insert(QStringLiteral("OMBREL_RELEASE"), testing_support::releaseProgram());
    pack.setProcessEnvironment(packing);
    pack.setProcessChannelMode(QProcess::ForwardedChannels);
    pack.start(QStringLiteral("/bin/sh"), {testing_support::packageScript(), work, key.publicKey(), archive});
    ASSERT_TRUE(pack.waitForFinished(120000) && pack.exitCode() == 0);
    const QByteArray bytes = testing_support::readFile(archive);
    ASSERT_FALSE(bytes.isEmpty());
    nlohmann::json body = testing_support::listBody("1.0.1", "/downloads/Ombrel-1.0.1.tar.gz",
                                                    testing_support::sha256Hex(bytes).toStdString(), bytes.size());
    body["notes"] = "Faster start.";
    ASSERT_TRUE(testing_support::writeFile(downloads + QStringLiteral("/update.json"),
                                           testing_support::signedList(key, body)));

    teamserver::Options options;
    options.downloads = downloads.toStdString();
    server_ = std::make_unique<teamserver::TeamServer>(options);
    ASSERT_TRUE(server_->start());

    // 1.0.0: the same tree with the driver as its program.
    const QString apps = dir_.filePath(QStringLiteral("apps"));
    ASSERT_TRUE(QDir().mkpath(apps));
    ASSERT_TRUE(copyTree(apps + QStringLiteral("/Ombrel"), QStringLiteral("1.0.0"), key.publicKey()));
    ASSERT_TRUE(QFile::remove(install()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(OMBREL_UPDATE_DRIVER), install()));
    ASSERT_TRUE(QFile::setPermissions(install(), QFile::permissions(install()) | QFile::ExeOwner));

    ASSERT_TRUE(x_.start(false));
    app_ = std::make_unique<QProcess>();
    app_->setProcessEnvironment(environment());
    app_->setProcessChannelMode(QProcess::ForwardedChannels);
    app_->start(install(), {});
    const qint64 old = app_->processId();

    // It checks at start, installs when pressed, and quits by itself.
    ASSERT_TRUE(app_->waitForFinished(120000)) << "1.0.0 did not quit";
    EXPECT_EQ(app_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app_->exitCode(), 0);

    // 1.0.1 runs from the same folder.
    QList<qint64> now;
    ASSERT_TRUE(waitFor([&] {
        now = running(install());
        return !now.isEmpty();
    }, 60000)) << "no program started from " << install().toStdString();
    EXPECT_FALSE(now.contains(old));
    EXPECT_EQ(readJson(apps + QStringLiteral("/Ombrel/share/ombrel/ombrel-install.json")).value(u"version").toString(),
              QStringLiteral("1.0.1"))
        << QDir(apps + QStringLiteral("/Ombrel/share/ombrel")).entryList().join(u' ').toStdString();
    QFile program(install());
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    QFile staged(kStage + QStringLiteral("/bin/ombrel"));
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_TRUE(program.readAll() == staged.readAll()) << "the program is the new tree's, not the driver";
    // Nothing but the install folder beside it: the old tree and the
    // staging folder are gone; the archive went once staged.
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Ombrel")});
    QDirIterator cached(dir_.filePath(QStringLiteral("cache")), QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(cached.hasNext()) << cached.next().toStdString();
}

// The install writes the list of the entries it made, so a tree installed
// into a folder of its own can be replaced; installed into a prefix that
// other programs share, as /usr/local is, it never can.
TEST(InstalledTree, OnlyAnInstallIntoAFolderOfItsOwnIsReplaceable) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        QStringList others;  // files of other programs already in the prefix
        bool replaceable;
    };
    const Case cases[] = {
        {"a folder of its own", {}, true},
        {"a shared prefix",
         {QStringLiteral("bin/other-tool"), QStringLiteral("share/other-app/data"), QStringLiteral("lib/libother.so")},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = dir.filePath(QStringLiteral("prefix-") + QString::number(++n));
        for (const QString& other : c.others)
            ASSERT_TRUE(testing_support::writeFile(prefix + u'/' + other, "theirs"));
        ASSERT_TRUE(run(QStringLiteral(OMBREL_CMAKE),
                        {QStringLiteral("--install"), QStringLiteral(OMBREL_BUILD_TREE), QStringLiteral("--component"),
                         QStringLiteral("ombrel"), QStringLiteral("--prefix"), prefix}));
        const QStringList listed =
            QString::fromUtf8(testing_support::readFile(prefix + QStringLiteral("/share/ombrel/ombrel-install.entries")))
                .split(u'\n', Qt::SkipEmptyParts);
        for (const char* entry : {"bin/", "bin/ombrel", "libexec/ombrel-codex", "libexec/ombrel-update",
                                  "share/ombrel/ombrel-install.json", "share/ombrel/ombrel-install.entries"})
            EXPECT_TRUE(listed.contains(QString::fromUtf8(entry))) << entry;
        for (const QString& other : c.others)
            EXPECT_FALSE(listed.contains(other)) << other.toStdString();
        ombrel::Hub::setInstallRoot(prefix);
        EXPECT_EQ(ombrel::updates::replaceable().has_value(), c.replaceable);
        ombrel::Hub::setInstallRoot(std::nullopt);
        for (const QString& other : c.others)
            EXPECT_EQ(testing_support::readFile(prefix + u'/' + other), QByteArray("theirs"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
