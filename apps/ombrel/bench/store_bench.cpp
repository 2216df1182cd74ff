// 1,000 threads in 5 teams (about 550 KB of JSON) from a real hub into the
// Store: the decoding in the thread pool, the main thread's share of a
// refresh of the thread list, the memory the list holds and the peak while
// it loads, the whole refresh the long poll's news brings (every read in its
// order and the open thread), a refresh answered 304, and the heap over 100
// refreshes.
//
// The hub is the build's kelvra-teams, started by the Store as the app
// starts it; the team server runs in this process. Times are medians.
//
// The warm decode reuses one process's parser, pages and code; the app
// decodes the list for the first time at every start. So the list's body is
// also decoded once in new processes: this program run again as
// `store_bench --first-decode <file>`, which decodes the file once and
// prints the time.
#include "bench_support.h"
#include "hub_client.h"
#include "process_heap.h"
#include "signed_in.h"
#include "store.h"
#include "team_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string_view>
#include <vector>

namespace {

using namespace bench_support;

void forgetRequests(const std::string& base) {
    httplib::Client c(base);
    c.Delete("/_control/requests");
}

void printLoad(const char* when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// The child: the body read from the file, then one decode timed, as the
// app's first. Prints the milliseconds, then the second decode's.
int firstDecode(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray body = in.readAll();
    double ms[2] = {};
    // STORE_BENCH_PHASES=1: the parse and the records apart, with the page
    // faults of each (a fresh page is what the first decode pays most for).
    if (qEnvironmentVariableIsSet("STORE_BENCH_PHASES")) {
        const auto faults = [] {
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            return u.ru_minflt;
        };
        for (int i = 0; i < 2; ++i) {
            const long f0 = faults();
            QElapsedTimer t;
            t.start();
            const auto parsed = ombrel::json::parseReply(body);
            const double parseMs = double(t.nsecsElapsed()) / 1e6;
            const long f1 = faults();
            const auto* tree = std::get_if<ombrel::json::Tree>(&parsed);
            if (!tree)
                return 1;
            const auto records = ombrel::Threads::decode(ombrel::json::Object(ombrel::json::Ref{tree, 0}, nullptr));
            const double recordsMs = double(t.nsecsElapsed()) / 1e6 - parseMs;
            std::fprintf(stderr, "parse %.2f ms, %ld page faults (%zu values); records %.2f ms, %ld page faults\n",
                         parseMs, f1 - f0, tree->nodes.size(), recordsMs, faults() - f1);
        }
    }
    for (double& m : ms) {
        QElapsedTimer t;
        t.start();
        const auto d = ombrel::decode<ombrel::Threads>(body);
        m = double(t.nsecsElapsed()) / 1e6;
        if (!d) {
            std::fprintf(stderr, "%s\n", d.error().message().toUtf8().constData());
            return 1;
        }
    }
    std::printf("%.3f %.3f\n", ms[0], ms[1]);
    return 0;
}

struct FirstDecodes {
    std::vector<double> first, second;
    bool ok = true;
};

// Runs `runs` children one after another, each decoding the body once.
FirstDecodes firstDecodes(const QString& file, int runs) {
    FirstDecodes out;
    for (int i = 0; i < runs && out.ok; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-decode"), file});
        double first = 0, second = 0;
        out.ok = child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                 std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &first, &second) == 2;
        out.first.push_back(first);
        out.second.push_back(second);
    }
    return out;
}

QString range(const std::vector<double>& v) {
    if (v.empty())
        return {};
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return QStringLiteral("%1 ms (%2-%3)").arg(median(v), 0, 'f', 2).arg(*lo, 0, 'f', 2).arg(*hi, 0, 'f', 2);
}

}  // namespace

int main(int argc, char** argv) {
    // A child starts as the app does: its heap set up before anything else.
    const bool child = argc == 3 && std::string_view(argv[1]) == "--first-decode";
    if (child && !qEnvironmentVariableIsSet("STORE_BENCH_SMALL_PAGES"))
        ombrel::useLargeHeapPages();
    QCoreApplication app(argc, argv);
    if (child)
        return firstDecode(QString::fromLocal8Bit(argv[2]));
    printLoad("start");
    std::fflush(stdout);
    BenchPlace place;
    if (!place.start())
        return 1;
    const QString& state = place.state;
    const std::string& base = place.base;

    control(base, "people", Json::array({{{"username", "ann"}}, {{"username", "bob"}}, {{"username", "cy"}}}));
    Json threads = Json::array();
    for (int t = 1; t <= 5; ++t) {
        const std::string team = "team-" + std::to_string(t);
        control(base, "teams", {{"id", team}, {"label", "Team " + std::to_string(t)}, {"members", {"local", "ann", "bob", "cy"}}});
        for (int i = 1; i <= 200; ++i)
            threads.push_back({{"id", team + "-th-" + std::to_string(i)},
                               {"team", team},
                               {"subject", "Cache layer and the migration plan, part " + std::to_string(i)},
                               {"messages",
                                {{{"from", "ann"},
                                  {"text", "Which store do we keep the session cache in once the migration is "
                                           "through, and who looks after the old one until then? The numbers "
                                           "from last week say the new one is twice as fast on reads."}}}}});
    }
    control(base, "threads", threads);
    {
        const Json minted = control(base, "tokens", {{"user", "local"}});
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        QFile auth(state + QStringLiteral("/auth.json"));
        auth.open(QIODevice::WriteOnly);
        auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base, now + 3600).dump()));
    }

    qint64 hubPid = 0;
    int rc = 0;
    {
        ombrel::Store store;
        finish(store.hub().connect());
        const ombrel::HubAddress address = *store.hub().address();
        hubPid = address.pid.value_or(0);

        // The body as the hub serves it.
        httplib::Client hub("127.0.0.1", int(address.port));
        hub.set_read_timeout(60);
        auto r = hub.Get("/threads", {{"Authorization", "Bearer " + address.token.toStdString()}});
        const QByteArray body = QByteArray::fromStdString(r->body);

        // The first decode of new processes, before this one has decoded:
        // one child untimed (the program's pages into the page cache), then
        // the timed ones.
        const QString bodyFile = place.dir.filePath(QStringLiteral("threads.json"));
        {
            QFile out(bodyFile);
            if (!out.open(QIODevice::WriteOnly) || out.write(body) != body.size())
                return 1;
        }
        // STORE_BENCH_BODY=<file> keeps a copy, to profile a child by hand
        // (`perf record store_bench --first-decode <file>`).
        if (const QString keep = qEnvironmentVariable("STORE_BENCH_BODY"); !keep.isEmpty()) {
            QFile::remove(keep);
            QFile::copy(bodyFile, keep);
        }
        const FirstDecodes untimed = firstDecodes(bodyFile, 1);
        const FirstDecodes fresh = firstDecodes(bodyFile, 15);
        if (!untimed.ok || !fresh.ok) {
            std::fprintf(stderr, "a child decoding the list failed\n");
            return 1;
        }

        std::vector<double> decodeMs;
        for (int i = 0; i < 30; ++i) {
            QElapsedTimer t;
            t.start();
            auto d = ombrel::decode<ombrel::Threads>(body);
            decodeMs.push_back(double(t.nsecsElapsed()) / 1e6);
            if (!d) {
                std::fprintf(stderr, "%s\n", d.error().message().toUtf8().constData());
                return 1;
            }
        }

        // The first load into an empty Store: what the list holds, and the peak.
        const double heapBefore = heapMiB();
        const long rssBefore = statusKiB("VmRSS:");
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        finish(store.loadThreads());
        const double held = heapMiB() - heapBefore;
        const long peak = statusKiB("VmHWM:") - rssBefore;
        qsizetype count = 0;
        for (const auto& team : store.threads()->david)
            count += team.threads.size();

        // Full refreshes: each time a member's status changes, so the list's
        // tag changes and the whole body comes and is decoded (and the
        // server's model does not grow). The server runs in this process and
        // logs every request: its log is emptied before the heap is read.
        std::vector<double> mainMs, wallMs, unchangedMainMs, unchangedWallMs;
        double heapAt10 = 0;
        for (int i = 1; i <= 100; ++i) {
            control(base, "people", {{"username", "ann"}, {"status", i % 2 ? "reviewing" : "building"}});
            const double cpu = threadSeconds();
            QElapsedTimer wall;
            wall.start();
            finish(store.loadThreads());
            mainMs.push_back((threadSeconds() - cpu) * 1000);
            wallMs.push_back(double(wall.nsecsElapsed()) / 1e6);
            if (i == 10) {
                forgetRequests(base);
                heapAt10 = heapMiB();
            }
        }
        forgetRequests(base);
        const double heapAt100 = heapMiB();
        for (int i = 0; i < 30; ++i) {
            const double cpu = threadSeconds();
            QElapsedTimer wall;
            wall.start();
            finish(store.loadThreads());
            unchangedMainMs.push_back((threadSeconds() - cpu) * 1000);
            unchangedWallMs.push_back(double(wall.nsecsElapsed()) / 1e6);
        }

        // The whole refresh as the Store runs it when the long poll brings
        // news: status, the list, continuations, people, parts, environment,
        // transfers and the open thread, in that order. A member's status
        // changes before each, so the list comes whole. Timed to the list
        // applied and to the end of the refresh.
        std::vector<double> appliedMs, refreshMs;
        {
            const QString open = store.threads()->david.at(1).threads.first().id;
            store.select(open);
            finish(store.refresh());
            QElapsedTimer wall;
            double applied = -1;
            const QMetaObject::Connection listed = QObject::connect(
                &store, &ombrel::Store::threadsChanged, [&] { applied = double(wall.nsecsElapsed()) / 1e6; });
            for (int i = 1; i <= 30; ++i) {
                control(base, "people", {{"username", "bob"}, {"status", i % 2 ? "testing" : "writing"}});
                applied = -1;
                wall.start();
                finish(store.refresh());
                refreshMs.push_back(double(wall.nsecsElapsed()) / 1e6);
                if (applied >= 0)
                    appliedMs.push_back(applied);
            }
            QObject::disconnect(listed);
        }

        // What the wall times hold of the team server itself.
        std::vector<double> serverMs;
        {
            const Json minted = control(base, "tokens", {{"user", "local"}});
            httplib::Client direct(base);
            direct.set_read_timeout(60);
            const httplib::Headers auth{{"Authorization", "Bearer " + minted["access_token"].get<std::string>()}};
            for (int i = 0; i < 10; ++i) {
                QElapsedTimer wall;
                wall.start();
                direct.Get("/api/david/v1/threads", auth);
                serverMs.push_back(double(wall.nsecsElapsed()) / 1e6);
            }
        }

        std::printf("thread list: %lld threads in 5 teams, %.0f KB of JSON\n", (long long)count, body.size() / 1000.0);
        std::printf("| measure | value | aim |\n|---|---|---|\n");
        std::printf("| decode<Threads>, median of 30 | %.2f ms | <= 5 ms |\n", median(decodeMs));
        std::printf("| first decode<Threads> of a new process, median (range) of %zu | %s | <= 5 ms |\n",
                    fresh.first.size(), qPrintable(range(fresh.first)));
        std::printf("| the same processes' second decode | %s | |\n", qPrintable(range(fresh.second)));
        std::printf("| first decode of the first child (untimed) | %.2f ms | |\n", untimed.first.front());
        std::printf("| main thread per full refresh of the list, median of 100 | %.2f ms | <= 4 ms |\n", median(mainMs));
        std::printf("| full refresh of the list, wall time, median of 100 | %.2f ms | |\n", median(wallMs));
        std::printf("| the team server's own answer (straight to it), median of 10 | %.2f ms | |\n", median(serverMs));
        std::printf("| whole refresh on news: to the list applied, median of %zu | %.2f ms | |\n", appliedMs.size(),
                    median(appliedMs));
        std::printf("| whole refresh on news: to its end (open thread reloaded), median of %zu | %.2f ms | <= the server's answer + 100 ms |\n",
                    refreshMs.size(), median(refreshMs));
        std::printf("| main thread per refresh answered 304, median of 30 | %.2f ms | |\n", median(unchangedMainMs));
        std::printf("| refresh answered 304, wall time, median of 30 | %.2f ms | |\n", median(unchangedWallMs));
        std::printf("| heap held by the loaded list | %.2f MiB | |\n", held);
        if (peakReset)
            std::printf("| peak memory while it loads (VmHWM over VmRSS before) | +%.2f MiB | |\n", peak / 1024.0);
        std::printf("| heap after 10 and after 100 full refreshes | %.2f / %.2f MiB (%+.2f) | no growth |\n", heapAt10,
                    heapAt100, heapAt100 - heapAt10);
        if (count != 1000)
            rc = 1;
        printLoad("end");
    }
    if (hubPid > 0)
        ::kill(pid_t(hubPid), SIGTERM);
    place.server.stop();
    ombrel::Hub::setInstallRoot(std::nullopt);
    return rc;
}
