// The whole update on a desktop of the test's own: version 1.0.0, a copy of
// the staged install tree whose program is the update driver (the app's
// entry that presses "Install") and whose marker holds a key made for this
// run, checks a server of the test's own, which serves 1.0.1 (the staged
// tree as an archive, signed with that key) from its downloads folder. The app
// downloads, stages, starts the swap and quits; 1.0.1 then runs from the
// same folder, with the old tree and the staging folder gone.
#include "x_session.h"

#include <QCryptographicHash>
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
#include <httplib.h>
#include <openssl/evp.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using testing_support::XSession;

const QString kStage = QStringLiteral(OMBREL_STAGE);

bool waitFor(const std::function<bool()>& condition, int ms) {
    return QTest::qWaitFor(condition, ms);
}

// An Ed25519 pair made for this run; the repository holds no key.
class Ed25519 {
public:
    Ed25519() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~Ed25519() { EVP_PKEY_free(key_); }
    Ed25519(const Ed25519&) = delete;
    Ed25519& operator=(const Ed25519&) = delete;

    QString publicKey() const {
        QByteArray raw(32, '\0');
        size_t size = 32;
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
        return QString::fromLatin1(raw.left(qsizetype(size)).toBase64());
    }

    QByteArray sign(const QByteArray& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        size_t size = 64;
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) != 1)
            return {};
        return signature.left(qsizetype(size));
    }

private:
    EVP_PKEY* key_;
};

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

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The staged tree copied to `folder`, its marker naming `version` and the key.
bool copyTree(const QString& folder, const QString& version, const QString& key) {
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), kStage, folder}))
        return false;
    // The swap script is a file of the tree.
    const QString script = folder + QStringLiteral("/libexec/ombrel-update");
    if (!QFile::exists(script) && !QFile::copy(QStringLiteral(OMBREL_SWAP_SCRIPT), script))
        return false;
    const QString marker = folder + QStringLiteral("/share/ombrel/ombrel-install.json");
    QJsonObject values = readJson(marker);
    values.insert(QStringLiteral("version"), version);
    values.insert(QStringLiteral("update_keys"), QJsonArray{key});
    return writeFile(marker, QJsonDocument(values).toJson(QJsonDocument::Compact));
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

// GET /downloads/<name> from a folder, on a loopback port of its own; every
// other request 404.
class Downloads {
public:
    explicit Downloads(const QString& folder) {
        server_.Get("/downloads/([A-Za-z0-9._-]+)", [folder](const httplib::Request& req, httplib::Response& res) {
            QFile file(folder + QLatin1Char('/') + QString::fromStdString(req.matches[1].str()));
            if (!file.open(QIODevice::ReadOnly)) {
                res.status = 404;
                return;
            }
            const QByteArray bytes = file.readAll();
            res.set_content(bytes.toStdString(), "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Downloads() {
        server_.stop();
        thread_.join();
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (app_ && app_->state() != QProcess::NotRunning) {
            app_->kill();
            app_->waitForFinished(5000);
        }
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
        env.insert(QStringLiteral("KELVRA_DAVID_URL"), server_->base());
        env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        return env;
    }

    QTemporaryDir dir_;
    std::unique_ptr<Downloads> server_;
    XSession x_;
    std::unique_ptr<QProcess> app_;
};

TEST_F(UpdateEndToEnd, TheAppReturnsAsTheNewVersionInTheSameFolder) {
    ASSERT_TRUE(dir_.isValid());
    const Ed25519 key;
    const QString downloads = dir_.filePath(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(downloads));

    // 1.0.1: the staged tree under "Ombrel", packed as the release is.
    const QString work = dir_.filePath(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    ASSERT_TRUE(copyTree(work + QStringLiteral("/Ombrel"), QStringLiteral("1.0.1"), key.publicKey()));
    const QString archive = downloads + QStringLiteral("/Ombrel-1.0.1.tar.gz");
    ASSERT_TRUE(run(QStringLiteral("tar"), {QStringLiteral("-C"), work, QStringLiteral("-czf"), archive, QStringLiteral("Ombrel")}));
    QFile packed(archive);
    ASSERT_TRUE(packed.open(QIODevice::ReadOnly));
    const QByteArray bytes = packed.readAll();
    const QJsonObject entry{{QStringLiteral("url"), QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz")},
                            {QStringLiteral("sha256"),
                             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
                            {QStringLiteral("size"), bytes.size()}};
    const QByteArray payload = QJsonDocument(QJsonObject{
        {QStringLiteral("version"), QStringLiteral("1.0.1")},
        {QStringLiteral("notes"), QStringLiteral("Faster start.")},
        {QStringLiteral("platforms"), QJsonObject{{QStringLiteral("linux-x86_64"), entry}}},
    }).toJson(QJsonDocument::Compact);
    const QByteArray signature = key.sign(payload);
    ASSERT_EQ(signature.size(), 64);
    ASSERT_TRUE(writeFile(downloads + QStringLiteral("/update.json"),
                          QJsonDocument(QJsonObject{{QStringLiteral("payload"), QString::fromLatin1(payload.toBase64())},
                                                    {QStringLiteral("signature"),
                                                     QString::fromLatin1(signature.toBase64())}})
                              .toJson()));

    server_ = std::make_unique<Downloads>(downloads);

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
