// The file and transfer rows on a Store that talks to the hub it starts (the
// build's kelvra-teams) and the local team server: a download runs to
// "Saved to Downloads" in the test's own downloads folder, a delete, someone
// else's first-download file that asks first (Cancel sends nothing), and
// "Show in Folder" reaching a stand-in file manager on a private session bus,
// else the opener with the file's folder.
#include "app_loop.h"
#include "environment/file_row_models.h"
#include "live_store.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

using Json = nlohmann::json;
using ombrel::Store;
using ombrel::TeamFile;
using ombrel::Transfer;
using testing_support::eventually;
using testing_support::finish;

// Downloads and deletes are both posted to this path; the "action" in the body tells them apart.
const std::string kFiles = "/api/david/v1/files";

// The desktop's file manager as far as ShowItems goes: it notes what it was
// asked to show.
class StandInFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One entry for each call, holding the URIs of that call, so a test can check the number of
    // calls as well as their content.
    QList<QStringList> shown;

public Q_SLOTS:
    // The two parameters make up the D-Bus signature that callers of ShowItems send, so the second
    // one has to stay although it is not used.
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

// A private session bus (dbus-daemon --session) for one test, with the
// stand-in file manager on it when asked for.
class PrivateBus {
public:
    PrivateBus() {
        daemon_.setProgram(s("dbus-daemon"));
        // Without forking the daemon stays the child of this QProcess, so terminate() reaches it.
        // The address is printed to file descriptor 1, which is where readLine() gets it.
        daemon_.setArguments({s("--session"), s("--nofork"), s("--nopidfile"), s("--print-address=1")});
        daemon_.start();
        // Waits for a complete line, because reading earlier could give half an address. The
        // failure is added without a fatal assertion, which a constructor cannot use.
        if (!daemon_.waitForStarted(10000) || !QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 10000)) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return;
        }
        const QString address = QString::fromUtf8(daemon_.readLine().trimmed());
        // Qt keeps bus connections by name for the whole process. Counting up gives "files-app-1"
        // for the first bus and "files-app-2" for the next, so a new bus is not handed the
        // connection of an earlier one.
        static int count = 0;
        const QString tag = QString::number(++count);
        names_ = {s("files-app-") + tag, s("files-manager-") + tag};
        app = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, names_[0]));
        manager_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, names_[1]));
        EXPECT_TRUE(app->isConnected());
        EXPECT_TRUE(manager_->isConnected());
    }
    // The order matters: our own connection objects go first, since Qt closes a connection only
    // once nothing refers to it; then the names are released, and the daemon is stopped last, when
    // these connections no longer need it.
    ~PrivateBus() {
        app.reset();
        manager_.reset();
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.terminate();
        daemon_.waitForFinished(10000);
    }

    // The object is registered before the service name, so whoever sees the name on the bus also
    // finds the object behind it. A test that leaves this call out has a bus without a file
    // manager.
    void offerFileManager() {
        ASSERT_TRUE(manager_->registerObject(s("/org/freedesktop/FileManager1"), &fileManager,
                                             QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(manager_->registerService(s("org.freedesktop.FileManager1")));
    }

    // The connection a test gives to the model under test. It must not be used after this bus is
    // destroyed.
    std::unique_ptr<QDBusConnection> app;
    StandInFileManager fileManager;

private:
    QProcess daemon_;
    QStringList names_;
    std::unique_ptr<QDBusConnection> manager_;
};

class FilesLive : public testing_support::LiveStoreTest {
protected:
    // The temporary folder is checked first because its path goes into the environment below. That
    // happens before ready() connects, which is when the hub is started.
    void SetUp() override {
        ASSERT_TRUE(downloads_.isValid());
        LiveStoreTest::SetUp();
        // Never the person's own folder.
        place_.env().set("KELVRA_DAVID_DOWNLOADS", downloads_.path().toUtf8());
    }

    // Connected and through one refresh, with the files shared as given.
    Store& ready(const Json& files) {
        // The files are put on the server before the refresh, since the rows are built from the
        // environment that the refresh brings. The recorded requests are cleared at the end, so
        // filesCalls() counts only what the test itself causes.
        world_.control("POST", "files", files);
        store_ = std::make_unique<Store>(&windows_);
        finish(store_->hub().connect());
        finish(store_->refresh());
        EXPECT_TRUE(store_->environment());
        world_.control("DELETE", "requests");
        return *store_;
    }

    // Looks through the teams in the current environment and gives a copy of the first file with
    // this name. No value means that the environment has not arrived or that the file is not in
    // it, so it also serves to see a deletion.
    std::optional<TeamFile> file(const char* name) const {
        if (!store_->environment())
            return std::nullopt;
        for (const auto& team : store_->environment()->david)
            for (const TeamFile& f : team.files)
                if (f.name == s(name))
                    return f;
        return std::nullopt;
    }

    // The model of a row the place would make for this file.
    std::unique_ptr<ombrel::FileRowModel> row(const char* name, bool manages = false) {
        // The model works on the test's Store, so ready() has to run first. A missing file is
        // reported as a failure and leaves the model without one.
        auto model = std::make_unique<ombrel::FileRowModel>(*store_);
        const std::optional<TeamFile> f = file(name);
        EXPECT_TRUE(f) << "no file " << name;
        if (f)
            model->setFile(*f);
        model->setTeam(s("core"));
        model->setManages(manages);
        return model;
    }

    std::vector<Json> filesCalls() const { return world_.bodies("POST", kFiles); }

    // Takes "failed" as an end too, so a wait stops at once on a failed transfer and the test can
    // report its error instead of running into the time limit.
    std::optional<Transfer> finished(const QString& name) const {
        for (const Transfer& t : store_->transfers())
            if (t.name == name && (t.state == s("done") || t.state == s("failed")))
                return t;
        return std::nullopt;
    }

    QTemporaryDir downloads_;
    testing_support::RecordingLinkOpener opener_;
};

TEST_F(FilesLive, ADownloadIsSavedAndShownInItsFolder) {
    Store& store = ready({{"team", "core"}, {"name", "notes.txt"}, {"by", "ann"}, {"content", "hello"}});
    auto model = row("notes.txt");
    // The file has no keep text, so the download below goes out without a question and taking()
    // stays false.
    ASSERT_FALSE(model->deletable()) << "ann's file, and local does not manage";
    model->download();
    EXPECT_FALSE(model->taking());
    ASSERT_TRUE(eventually([&] { return finished(s("notes.txt")).has_value(); }));
    const Transfer t = *finished(s("notes.txt"));
    ASSERT_EQ(t.state, s("done")) << t.error.value_or(QString()).toStdString();
    const std::vector<Json> calls = filesCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["action"], "download");
    ASSERT_TRUE(t.path);
    // Only the folder is compared, as absolute paths; the name in it is left to the hub.
    EXPECT_EQ(QFileInfo(*t.path).absolutePath(), QDir(downloads_.path()).absolutePath());
    QFile saved(*t.path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("hello"));

    // The row's model is fed the finished transfer by hand, so its bus and its opener can be
    // swapped without a window.
    ombrel::TransferRowModel transfer;
    transfer.setTransfer(t);
    transfer.setOpener(&opener_);
    EXPECT_EQ(transfer.verb(), s("Saved to Downloads"));
    EXPECT_TRUE(transfer.showsInFolder());
    EXPECT_FALSE(transfer.running());

    {
        PrivateBus bus;
        bus.offerFileManager();
        transfer.setBus(*bus.app);
        // The spy is in place before the call, so the signal cannot be missed. Its argument is
        // true when a file manager took the request and false when the opener was used.
        QSignalSpy done(&transfer.shower(), &ombrel::ShowInFolder::shown);
        transfer.showInFolder();
        ASSERT_TRUE(done.wait(10000));
        EXPECT_TRUE(done[0][0].toBool());
        ASSERT_EQ(bus.fileManager.shown.size(), 1);
        // The file manager is given the file itself, as a fully encoded file URI, and the opener
        // must stay unused.
        EXPECT_EQ(bus.fileManager.shown[0], QStringList{QUrl::fromLocalFile(*t.path).toString(QUrl::FullyEncoded)});
        EXPECT_TRUE(opener_.opened.isEmpty());
    }
    {
        // A bus without a file manager: the folder opens instead.
        PrivateBus bus;
        // The first bus ended with its block, so the same model gets a new one before it is asked
        // again.
        transfer.setBus(*bus.app);
        QSignalSpy done(&transfer.shower(), &ombrel::ShowInFolder::shown);
        transfer.showInFolder();
        ASSERT_TRUE(done.wait(10000));
        EXPECT_FALSE(done[0][0].toBool());
        // The opener had nothing before this block, so the list holds exactly one entry: the
        // folder, not the file.
        EXPECT_EQ(opener_.opened, QList<QUrl>{QUrl::fromLocalFile(QDir(downloads_.path()).absolutePath())});
    }
    (void)store;
}

TEST_F(FilesLive, SomeoneElsesFirstDownloadFileAsksAndCancelSendsNothing) {
    Store& store = ready({{"team", "core"}, {"name", "once.txt"}, {"by", "ann"}, {"content", "secret"},
                          {"keep", "first_download"}});
    auto model = row("once.txt");
    model->download();
    EXPECT_TRUE(model->taking());
    EXPECT_EQ(model->takeTitle(), s("Download once.txt?"));
    // Cancel.
    model->setTaking(false);
    // There is no signal for a request that is not sent, so the test gives a wrong one time to
    // arrive before it looks.
    QTest::qWait(400);
    EXPECT_TRUE(filesCalls().empty());
    EXPECT_FALSE(store.busy());
    EXPECT_TRUE(store.transfers().isEmpty());
    const Json storage = world_.control("GET", "storage");
    // Checked in the storage as well, because a file of this kind is used up by the download:
    // "taken_by" stays null after Cancel and names the user after the confirmed one.
    EXPECT_TRUE(storage["files"][0]["taken_by"].is_null());

    // The same model is asked a second time, so Cancel must leave it able to put the question
    // again.
    model->download();
    ASSERT_TRUE(model->taking());
    model->confirmDownload();
    EXPECT_FALSE(model->taking());
    ASSERT_TRUE(eventually([&] { return finished(s("once.txt")).has_value(); }));
    EXPECT_EQ(finished(s("once.txt"))->state, s("done"));
    EXPECT_EQ(world_.control("GET", "storage")["files"][0]["taken_by"], "local");
}

TEST_F(FilesLive, TheSharerDeletesAfterTheQuestion) {
    // Two files, so the test can also see that deleting one leaves the other in place.
    Store& store = ready(Json::array({{{"team", "core"}, {"name", "mine.txt"}, {"by", "local"}, {"content", "x"}},
                                      {{"team", "core"}, {"name", "keep.txt"}, {"by", "ann"}, {"content", "y"}}}));
    auto model = row("mine.txt");
    ASSERT_TRUE(model->mine());
    ASSERT_TRUE(model->deletable());
    model->askDelete();
    EXPECT_TRUE(model->deleting());
    model->setDeleting(false);
    QTest::qWait(300);
    EXPECT_TRUE(filesCalls().empty()) << "Cancel sends nothing";

    // Taken before the deletion, while the model surely still has its record.
    const QString id = model->record().id;
    model->askDelete();
    model->confirmDelete();
    EXPECT_FALSE(model->deleting());
    // Waits for both: the Store must be idle and the file must be gone from the environment, which
    // takes the refresh after the action and not just the reply to it.
    ASSERT_TRUE(eventually([&] { return !store.busy() && !file("mine.txt"); }));
    const std::vector<Json> calls = filesCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole body is compared, so an extra field fails the test too. The file is named by its
    // id, not by its name.
    EXPECT_EQ(calls[0], Json({{"action", "delete"}, {"file", id.toStdString()}}));
    EXPECT_TRUE(file("keep.txt"));
    EXPECT_FALSE(store.problem());
}

}  // namespace

#include "files_live_test.moc"
