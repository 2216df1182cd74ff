// The open conversation with a thread of 5,000 messages from the team server
// through the build's hub: `select` to the first frame that shows the last
// row, the main thread's time to apply a reload that brings one new message
// (which must reach the list as one insert), the delegates alive while the
// list scrolls from end to end, and the heap over 20 opens and closes.
// Offscreen with the software scene graph; times are medians.
#include "bench_support.h"
#include "hub_client.h"
#include "pieces/ombrel_ui.h"
#include "signed_in.h"
#include "store.h"
#include "team_server.h"
#include "chats/thread_model.h"
#include "views_bench.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

using namespace bench_support;

bool waitUntil(const std::function<bool()>& condition, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // As the app's own loop does: processEvents leaves deleteLater alone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

int run(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    BenchPlace place;
    if (!place.start())
        return 1;
    const QString& state = place.state;
    const std::string& base = place.base;

    constexpr int kMessages = 5000;
    control(base, "people", Json::array({{{"username", "ann"}}, {{"username", "bob"}}}));
    control(base, "teams", {{"id", "core"}, {"label", "Core"}, {"members", {"local", "ann", "bob"}}});
    Json messages = Json::array();
    const char* writers[] = {"ann", "local", "bob", "ann"};
    for (int i = 0; i < kMessages; ++i)
        messages.push_back({{"from", writers[i % 4]},
                            {"text", "Message " + std::to_string(i + 1) +
                                         ": the cache moves to the new store once the numbers from last week hold."}});
    control(base, "threads", {{"id", "big"}, {"team", "core"}, {"subject", "Long thread"}, {"messages", messages}});
    {
        const Json minted = control(base, "tokens", {{"user", "local"}});
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        QFile auth(state + QStringLiteral("/auth.json"));
        auth.open(QIODevice::WriteOnly);
        auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base, now + 3600).dump()));
    }

    int rc = 0;
    {
        ombrel::Store store;
        finish(store.hub().connect());
        finish(store.loadThreads());
        QQmlEngine engine;
        ombrel::registerOmbrelUi(engine, store);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow { width: 560; height: 640\n"
                          "  ThreadDetail { objectName: \"detail\"; anchors.fill: parent } }",
                          QUrl(QStringLiteral("qrc:/bench/Chats.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) {
            std::fprintf(stderr, "%s\n", component.errorString().toUtf8().constData());
            return 1;
        }
        window->show();
        QQuickItem* detail = window->findChild<QQuickItem*>(QStringLiteral("detail"));
        QQuickItem* list = window->findChild<QQuickItem*>(QStringLiteral("messageList"));
        auto* model = detail->property("model").value<ombrel::ThreadModel*>();
        bool framed = false;
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { framed = true; });
        const auto showsLast = [&] {
            return list->property("count").toInt() >= kMessages && list->property("atYEnd").toBool();
        };

        // select to the first frame with the last row in sight: the first
        // open reads through the hub, the later ones start from the Store's
        // remembered copy and read again.
        std::vector<double> coldMs, warmMs, viewMs;
        for (int i = 0; i < 6; ++i) {
            store.select(std::nullopt);
            waitUntil([&] { return list->property("count").toInt() == 0; });
            QElapsedTimer t;
            t.start();
            double arrived = -1;
            const auto arrival = QObject::connect(&store, &ombrel::Store::openChanged, [&] {
                if (arrived < 0 && store.open() && store.open()->messages.size() >= kMessages)
                    arrived = double(t.nsecsElapsed()) / 1e6;
            });
            store.select(QStringLiteral("big"));
            framed = false;
            bool seen = false;
            waitUntil([&] {
                if (framed && showsLast())
                    seen = true;
                framed = false;
                return seen;
            });
            const double total = double(t.nsecsElapsed()) / 1e6;
            QObject::disconnect(arrival);
            (i == 0 ? coldMs : warmMs).push_back(total);
            if (i == 0)
                viewMs.push_back(total - arrived);
            waitUntil([&] { return store.open() && store.open()->messages.size() == kMessages; });
        }

        // The Store's own reads of the thread end first.
        waitUntil([] { return false; }, 1500);

        // A reload with one new message: the Store's new open thread applied
        // to the list on the main thread.
        std::vector<double> applyMs;
        int inserts = 0, others = 0;
        QObject::connect(model->rows(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
        QObject::connect(model->rows(), &QAbstractItemModel::rowsRemoved, [&] { ++others; });
        QObject::connect(model->rows(), &QAbstractItemModel::rowsMoved, [&] { ++others; });
        QObject::connect(model->rows(), &QAbstractItemModel::modelReset, [&] { ++others; });
        for (int i = 0; i < 11; ++i) {
            control(base, "messages", {{"thread", "big"}, {"from", "ann"}, {"text", "One more"}});
            // Read as the Store reads a reload: compared in the pool with
            // the open view.
            const auto view = finish(store.readThread(QStringLiteral("big"), std::nullopt));
            inserts = 0;
            const double cpu = threadSeconds();
            store.setOpen(view.value);
            applyMs.push_back((threadSeconds() - cpu) * 1000);
            if (qEnvironmentVariableIsSet("CHATS_DEBUG"))
                std::fprintf(stderr, "reload %d: %d inserts, %d others, %lld messages\n", i, inserts, others,
                             qlonglong(view.value ? view.value->messages.size() : -1));
            if (inserts != 1 || others != 0) {
                std::fprintf(stderr, "a reload with one new message was %d inserts and %d other changes\n", inserts,
                             others);
                rc = 1;
            }
        }

        // A full scroll, top to bottom, a screen at a time.
        int most = 0;
        const auto alive = [&] {
            int n = 0;
            for (QQuickItem* child : list->property("contentItem").value<QQuickItem*>()->childItems())
                if (child->objectName().startsWith(u"row"))
                    ++n;
            return n;
        };
        list->setProperty("contentY", list->property("originY"));
        const double height = list->height();
        for (int step = 0; !list->property("atYEnd").toBool() && step < 100000; ++step) {
            list->setProperty("contentY", list->property("contentY").toDouble() + height);
            (void)window->grabWindow();
            most = std::max(most, alive());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }

        const int rowCount = list->property("count").toInt();

        // Opens and closes: the heap after 5 and after 20.
        double heapAt5 = 0;
        for (int i = 1; i <= 20; ++i) {
            store.select(QStringLiteral("big"));
            waitUntil([&] { return showsLast(); });
            store.select(std::nullopt);
            waitUntil([&] { return list->property("count").toInt() == 0; });
            QCoreApplication::processEvents();
            if (i == 5)
                heapAt5 = heapMiB();
        }
        const double heapAt20 = heapMiB();

        std::printf("chats: a thread of %d messages through the hub, offscreen, software scene graph\n", kMessages);
        std::printf("  select to the first frame showing the last row: first %.1f ms (%.1f ms of it after the thread "
                    "reached the Store), later median %.1f ms\n",
                    coldMs.empty() ? 0 : coldMs[0], viewMs.empty() ? 0 : viewMs[0], median(warmMs));
        std::printf("  reload with one new message, main thread: median %.2f ms (one insert: %s)\n", median(applyMs),
                    rc == 0 ? "yes" : "no");
        std::printf("  delegates alive during a full scroll: at most %d of %d rows\n", most, rowCount);
        std::printf("  heap after 5 open/close cycles %.1f MiB, after 20 %.1f MiB (%+.2f MiB)\n", heapAt5, heapAt20,
                    heapAt20 - heapAt5);
    }
    ombrel::Hub::setInstallRoot(std::nullopt);
    return rc;
}

const ViewsBench kBench("chats", run);

}  // namespace
