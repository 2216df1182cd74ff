// One team's place with 2,000 files, 300 notes and 40 members read from a
// real hub, and 20 running uploads: building PlaceModel's rows and the heap
// they hold, a refresh in which one file changed, one transfer poll (every
// transfer moved on; the file rows must stay untouched), and the place's
// first frame in a window (offscreen, software). Times are the main
// thread's CPU time, medians.
//
// The hub is the build's kelvra-teams, started by the Store as the app
// starts it; the team server runs in this process, its storage slowed so
// that the hub's 20 uploads are running when they are read. The polls that
// follow move them on in the Store, as the hub's answers would.
#include "bench_support.h"
#include "hub_client.h"
#include "json_decode.h"
#include "pieces/ombrel_ui.h"
#include "people.h"
#include "environment/place_model.h"
#include "signed_in.h"
#include "store.h"
#include "transfers.h"
#include "views_bench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>
#include <memory>
#include <signal.h>
#include <vector>

namespace {

using namespace bench_support;

// Readings are meant to be subtracted in pairs on one thread: waits for the hub cost nothing in
// them, and a figure taken on another thread would not compare.
double threadMs() {
    return threadSeconds() * 1e3;
}

// One authorised, blocking GET, decoded into T. No answer, a status other than 200 and a body that
// does not decode all give nullopt with a line on stderr, so the caller chooses: run() gives up on
// the environment and the threads, but asks again for the transfers.
template <class T>
std::optional<T> fetch(const ombrel::HubAddress& address, const char* path) {
    httplib::Client hub("127.0.0.1", int(address.port));
    hub.set_read_timeout(120);
    auto r = hub.Get(path, {{"Authorization", "Bearer " + address.token.toStdString()}});
    // The result is tested before its status is read, because a request that got no answer holds
    // no response.
    if (!r || r->status != 200) {
        std::fprintf(stderr, "place: GET %s from the hub failed\n", path);
        return std::nullopt;
    }
    auto decoded = ombrel::decode<T>(QByteArray::fromStdString(r->body));
    if (!decoded) {
        std::fprintf(stderr, "place: %s\n", decoded.error().message().toUtf8().constData());
        return std::nullopt;
    }
    return std::move(decoded).value();
}

int run(int argc, char** argv) {
    // Both Qt variables are set only when the caller left them unset, so the bench can still be
    // run on a real screen or another backend. They have to be in place before the QGuiApplication
    // is built, which reads the platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    std::unique_ptr<QGuiApplication> app;
    // A process may have only one application object. An existing one is used and left alone; the
    // pointer owns only one made here.
    if (!QCoreApplication::instance())
        app = std::make_unique<QGuiApplication>(argc, argv);
    BenchPlace place;
    if (!place.start())
        return 1;
    const std::string& base = place.base;

    // 40 members, 300 notes, 2,000 files.
    Json people = Json::array();
    // "local" is the user signed in below. With member1 to member39 it makes the 40 members.
    Json members = Json::array({"local"});
    for (int i = 1; i < 40; ++i) {
        const std::string name = "member" + std::to_string(i);
        people.push_back({{"username", name}, {"working_on", "the cache layer, part " + std::to_string(i)}});
        members.push_back({{"username", name}, {"level", i % 5 == 0 ? "admin" : "member"}});
    }
    control(base, "people", people);
    Json notes = Json::array();
    const char* const kinds[] = {"fact", "decision", "goal", "rule", "preference"};
    // The author's number runs from 1 to 39, so each note names a real member: i = 38 gives
    // member39 and i = 39 goes back to member1. The five kinds get 60 notes each.
    for (int i = 0; i < 300; ++i)
        notes.push_back({{"id", "note-" + std::to_string(i)},
                         {"kind", kinds[i % 5]},
                         {"text", "Note " + std::to_string(i) + ": keep the migrations reversible and say why."},
                         {"author", "member" + std::to_string(1 + i % 39)}});
    control(base, "teams", {{"id", "big"}, {"label", "Big"}, {"members", members}, {"notes", notes}});
    // Ten requests of 200 files each, numbered without a gap: the second sends report-200.pdf to
    // report-399.pdf.
    for (int chunk = 0; chunk < 2000; chunk += 200) {
        Json files = Json::array();
        for (int i = chunk; i < chunk + 200; ++i)
            files.push_back({{"team", "big"},
                             {"name", "report-" + std::to_string(i) + ".pdf"},
                             {"by", "member" + std::to_string(1 + i % 39)},
                             {"content", "bytes of file " + std::to_string(i)},
                             {"note", "Figures for week " + std::to_string(i % 52)}});
        control(base, "files", files);
    }
    const Json minted = control(base, "tokens", {{"user", "local"}});
    {
        // The signed-in record has to be on disk before the Store connects below. The block's end
        // destroys the QFile, which flushes and closes it.
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        QFile auth(place.state + QStringLiteral("/auth.json"));
        if (!auth.open(QIODevice::WriteOnly))
            return 1;
        auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base, now + 3600).dump()));
    }

    // Failures while setting up return at once. A failed check on the results only sets rc, so the
    // figures are still printed.
    int rc = 0;
    qint64 hubPid = 0;
    {
        ombrel::Store store;
        finish(store.hub().connect());
        // The address is there to be dereferenced only because finish() has waited for the
        // connection.
        const ombrel::HubAddress address = *store.hub().address();
        hubPid = address.pid.value_or(0);
        // The hub outlives the Store: it is ended with the bench, whichever way
        // the bench ends.
        const std::shared_ptr<void> endHub(nullptr, [hubPid](void*) {
            // The guard matters: kill() with pid 0 would signal this process's own group, the
            // bench included. The deleter runs although the pointer is null, because a shared_ptr
            // built from nullptr and a deleter still owns something to release.
            if (hubPid > 0)
                ::kill(pid_t(hubPid), SIGTERM);
        });
        std::optional<ombrel::EnvironmentReply> environment = fetch<ombrel::EnvironmentReply>(address, "/environment");
        std::optional<ombrel::Threads> threads = fetch<ombrel::Threads>(address, "/threads");
        if (!environment || !threads)
            return 1;
        const QString team = QStringLiteral("big");
        qsizetype files = 0, noteCount = 0;
        // The counts come from the hub's reply and not from the loops above, so the printed line
        // shows what really arrived. They stay 0 if the team is missing.
        for (const ombrel::EnvironmentTeam& t : environment->david)
            if (t.id == team) {
                files = t.files.size();
                noteCount = t.notes.size();
            }
        QStringList names;
        for (const ombrel::Team& t : threads->david)
            for (const ombrel::Member& m : t.members)
                names.append(m.username);
        store.setThreads(*threads);
        store.setPeople(ombrel::People(names, QStringLiteral("local")));
        store.setEnvironment(*environment);
        // 20 uploads through the hub, held running by a slow storage (each
        // 1 MiB file waits 1.5 s after each of its first three pieces).
        control(base, "storage", {{"faults", {{"on", "PUT"}, {"piece_ms", 1500}, {"times", 20}}}});
        Json paths = Json::array();
        for (int i = 0; i < 20; ++i) {
            const QString path = place.dir.filePath(QStringLiteral("upload-%1.bin").arg(i));
            // Each file is closed at the end of its pass, so all 20 are complete on disk before
            // their paths are posted.
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return 1;
            f.write(QByteArray(1024 * 1024, 'u'));
            paths.push_back(path.toStdString());
        }
        {
            httplib::Client hub("127.0.0.1", int(address.port));
            hub.set_read_timeout(60);
            const Json body{{"team", "big"}, {"paths", paths}, {"note", "Twenty at once"}};
            auto r = hub.Post("/files/upload", {{"Authorization", "Bearer " + address.token.toStdString()}},
                              body.dump(), "application/json");
            // Integer division accepts the whole 2xx range: 202 / 100 is 2, while 302 / 100 is 3.
            if (!r || r->status / 100 != 2) {
                std::fprintf(stderr, "place: the uploads were not taken\n");
                return 1;
            }
        }
        QList<ombrel::Transfer> transfers;
        // Asks until a single reply holds 20 unfinished uploads of the team. A failed fetch leaves
        // the list empty and the loop asks again. The 20 s limit is looked at only between
        // requests, so a slow answer can overrun it.
        for (QElapsedTimer waited; transfers.size() < 20;) {
            if (!waited.isValid())
                waited.start();
            if (waited.elapsed() > 20000) {
                std::fprintf(stderr, "place: %d running uploads, not 20\n", static_cast<int>(transfers.size()));
                return 1;
            }
            // Emptied on each pass so that one upload seen in two replies is not counted twice,
            // and only after the time check, whose message prints the last count.
            transfers.clear();
            if (std::optional<ombrel::TransfersReply> reply = fetch<ombrel::TransfersReply>(address, "/transfers"))
                for (const ombrel::Transfer& t : reply->transfers)
                    if (t.team == team && t.state != u"done" && t.state != u"failed")
                        transfers.append(t);
        }
        store.setTransfers(transfers);

        // Building the rows, and the heap they hold.
        std::vector<double> buildMs;
        double held = 0;
        int rows = 0, memberCount = 0;
        for (int i = 0; i < 30; ++i) {
            // The heap is read outside the timed span, and again while the model is still alive.
            // The model is freed at the end of each pass; the heap and row figures printed are the
            // last pass's.
            const double before = heapMiB();
            const double t = threadMs();
            auto model = std::make_unique<ombrel::PlaceModel>(store);
            model->setTeam(team);
            buildMs.push_back(threadMs() - t);
            held = heapMiB() - before;
            rows = model->rows()->count();
            memberCount = model->members()->count();
        }

        // A refresh in which one file's note changed.
        auto model = std::make_unique<ombrel::PlaceModel>(store);
        model->setTeam(team);
        std::vector<double> refreshMs;
        // The ids of the rows each change touched.
        QStringList changedRows;
        // Connected after setTeam(), so the first build is not recorded. The range includes its
        // last row: from 5 to 7 appends three ids. Inserted or removed rows do not arrive through
        // this signal.
        QObject::connect(model->rows(), &QAbstractItemModel::dataChanged, model.get(),
                         [&](const QModelIndex& from, const QModelIndex& to) {
                             for (int r = from.row(); r <= to.row(); ++r)
                                 changedRows.append(model->rows()->rows()[r].id);
                         });
        for (int i = 0; i < 30; ++i) {
            // The copy and the edit are made before the clock starts, leaving only
            // setEnvironment() in the time. The note's text differs on each pass, "changed 0" to
            // "changed 29", so no pass hands over an equal reply.
            ombrel::EnvironmentReply next = *store.environment();
            for (ombrel::EnvironmentTeam& t : next.david)
                if (t.id == team)
                    t.files[1000].note = QStringLiteral("changed %1").arg(i);
            const double t = threadMs();
            store.setEnvironment(std::move(next));
            refreshMs.push_back(threadMs() - t);
        }
        // A total over all 30 passes: one touched row per pass would give 30.
        const qsizetype refreshChanges = changedRows.size();

        // A transfer poll: every transfer moved on; no file row may change.
        changedRows.clear();
        std::vector<double> pollMs;
        for (int i = 0; i < 30; ++i) {
            QList<ombrel::Transfer> next = store.transfers();
            for (ombrel::Transfer& tr : next)
                tr.done += 100'000;
            const double t = threadMs();
            store.setTransfers(std::move(next));
            pollMs.push_back(threadMs() - t);
        }
        // Counts touches, not distinct rows: a file row changed in three polls adds three.
        qsizetype fileRowsTouched = 0;
        for (const QString& id : std::as_const(changedRows))
            if (id.startsWith(u"f:"))
                ++fileRowsTouched;

        // The place's first frame: the view made and shown, until its first
        // frame is drawn.
        double firstFrameMs = 0, firstFrameWallMs = 0;
        {
            // Declared before the component and the window, so it is destroyed after both, as QML
            // objects need their engine while they live.
            QQmlEngine engine;
            // Has to come before setData(), whose QML imports Ombrel.
            ombrel::registerOmbrelUi(engine, store);
            QQmlComponent component(&engine);
            component.setData(R"(
                import QtQuick
                import QtQuick.Controls
                import Ombrel
                ApplicationWindow {
                    width: 900; height: 800; visible: false
                    PlaceView { anchors.fill: parent; team: "big" }
                }
            )",
                              QUrl(QStringLiteral("qrc:/bench/PlaceBench.qml")));
            QElapsedTimer wall;
            wall.start();
            // Both clocks start after setData(), so they cover creating the objects, showing the
            // window and drawing, but not the work setData() does.
            const double t = threadMs();
            std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
            if (!window) {
                std::fprintf(stderr, "place: %s\n", qPrintable(component.errorString()));
                return 1;
            }
            bool drawn = false;
            // Connected before show(), so the first frame cannot be missed. With the window as
            // context the lambda runs on the window's thread even if a render thread emits the
            // signal, so a plain bool is enough.
            QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] { drawn = true; });
            window->show();
            while (!drawn && wall.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            firstFrameMs = threadMs() - t;
            firstFrameWallMs = double(wall.nsecsElapsed()) / 1e6;
            if (!drawn) {
                std::fprintf(stderr, "place: no frame\n");
                rc = 1;
            }
        }

        std::printf("place: %lld files, %lld notes, %d members, %d transfers; %d rows\n", static_cast<long long>(files),
                    static_cast<long long>(noteCount), memberCount, static_cast<int>(transfers.size()), rows);
        std::printf("  PlaceModel build, median of 30:        %.2f ms (aim at most 30 ms)\n", median(buildMs));
        std::printf("  heap held by the built rows:           %.2f MiB\n", held);
        std::printf("  refresh with one file changed, median: %.2f ms (aim at most 3 ms); %lld row changes in 30\n",
                    median(refreshMs), static_cast<long long>(refreshChanges));
        std::printf("  transfer poll, median of 30:           %.2f ms (aim at most 3 ms); file rows touched: %lld\n",
                    median(pollMs), static_cast<long long>(fileRowsTouched));
        std::printf("  first frame of the place:              %.1f ms main thread, %.1f ms wall\n", firstFrameMs,
                    firstFrameWallMs);
        std::printf("  peak resident:                         %ld KiB\n", statusKiB("VmHWM:"));
        // 2,000 files and 300 notes need at least 2,300 rows, so fewer means the model was not
        // filled. The times are printed beside their aims but do not decide the exit code.
        if (fileRowsTouched != 0 || rows < 2300)
            rc = 1;
    }
    // Reached after the inner block has signalled the hub and destroyed the Store, so the team
    // server is stopped last.
    place.server.stop();
    ombrel::Hub::setInstallRoot(std::nullopt);
    return rc;
}

// Built during static initialisation, this object hands over the name and run(); nothing else in
// the file calls run().
const ViewsBench registered("place", run);

}  // namespace
