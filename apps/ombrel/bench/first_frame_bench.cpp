// Cold start to the first frame under Xvfb: a new process per run, the
// staged `ombrel` (which prints when OMBREL_FIRST_FRAME is set) against the
// trivial Qt Quick window, taken in turns; the time runs from starting the
// process to reading its line, so loading the program and its libraries
// counts.
//
// Two users: the returning one the app is mostly started for (setup done,
// the chats pane to reopen, signed in against the local team server with 200
// threads, the hub it left running holding the thread list), and a new one
// (nothing saved, no team server: the setup page). For the returning user the
// app also prints when its chat list's rows are first on screen, which is
// timed as well, with the hub left running and with the hub gone, so that
// the app starts it.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "bench_support.h"
#include "signed_in.h"
#include "team_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <signal.h>

namespace {

QString firstLine(QProcess& p, int ms) {
    QByteArray out;
    while (!out.contains('\n') && p.waitForReadyRead(ms))
        out += p.readAll();
    return QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds from start to the first-frame line; the program's own count
// of it into `inside`. Negative when it did not come. With `rows`, the same
// for the line that the chat list's rows are on screen, which is waited for
// too (negative in rows->first when it did not come).
double once(const QString& program, const QProcessEnvironment& env, double* inside,
            std::pair<double, double>* rows = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setReadChannel(QProcess::StandardError);
    QElapsedTimer timer;
    timer.start();
    p.start(program, {});
    QByteArray err;
    double took = -1;
    if (rows)
        *rows = {-1, 0};
    while (p.waitForReadyRead(20000)) {
        err += p.readAllStandardError();
        const double now = double(timer.nsecsElapsed()) / 1e6;
        const qsizetype at = err.indexOf("first frame after ");
        if (took < 0 && at >= 0 && err.indexOf('\n', at) > 0) {
            took = now;
            *inside = err.mid(at + 18).split(' ').first().toDouble();
        }
        const qsizetype shown = err.indexOf("rows on screen after ");
        if (rows && rows->first < 0 && shown >= 0 && err.indexOf('\n', shown) > 0)
            *rows = {now, err.mid(shown + 21).split(' ').first().toDouble()};
        if (took >= 0 && (!rows || rows->first >= 0))
            break;
    }
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
    return took;
}

// The times of one kind of start, in milliseconds.
struct Times {
    std::vector<double> exec, inside;
};

// Runs the program once into `into` (and the rows on screen into `rows`,
// when given); false when it showed no first frame or no rows.
bool timeOnce(const QString& program, const QProcessEnvironment& env, Times& into, const char* what,
              Times* rows = nullptr) {
    double inside = 0;
    std::pair<double, double> shown;
    const double took = once(program, env, &inside, rows ? &shown : nullptr);
    if (took < 0) {
        std::fprintf(stderr, "first_frame_bench: %s showed no first frame\n", what);
        return false;
    }
    if (rows && shown.first < 0) {
        std::fprintf(stderr, "first_frame_bench: %s showed no rows of the chat list\n", what);
        return false;
    }
    into.exec.push_back(took);
    into.inside.push_back(inside);
    if (rows) {
        rows->exec.push_back(shown.first);
        rows->inside.push_back(shown.second);
    }
    return true;
}

void report(const char* name, const Times& t) {
    std::printf("%-24s median %6.1f ms from exec (%6.1f ms from main), min %6.1f, max %6.1f\n", name, median(t.exec),
                median(t.inside), *std::min_element(t.exec.begin(), t.exec.end()),
                *std::max_element(t.exec.begin(), t.exec.end()));
}

// The environment of an app with the folders of `who` in `dir`, against the
// team server at `url`.
QProcessEnvironment userEnvironment(QProcessEnvironment env, const QTemporaryDir& dir, const QString& who,
                                    const QString& url) {
    for (const char* name : {"home", "config", "data", "state"})
        QDir().mkpath(dir.filePath(who + u'/' + QString::fromLatin1(name)));
    env.insert(QStringLiteral("HOME"), dir.filePath(who + QStringLiteral("/home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(who + QStringLiteral("/config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(who + QStringLiteral("/data")));
    env.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), dir.filePath(who + QStringLiteral("/state")));
    env.insert(QStringLiteral("KELVRA_DAVID_URL"), url);
    return env;
}

// The hub's address in `state`: port and token, or port 0.
std::pair<int, std::string> hubAddress(const QString& state) {
    QFile file(state + QStringLiteral("/hub.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {0, {}};
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    return {o.value(u"port").toInt(), o.value(u"token").toString().toStdString()};
}

// Ends the hub of `state` and waits (up to 5 s) until it is gone; false
// when it did not end.
bool stopHub(const QString& state) {
    QFile hub(state + QStringLiteral("/hub.json"));
    if (!hub.open(QIODevice::ReadOnly))
        return true;
    const qint64 pid = QJsonDocument::fromJson(hub.readAll()).object().value(u"pid").toInteger();
    if (pid <= 0 || ::kill(pid_t(pid), SIGTERM) != 0)
        return true;
    for (int tries = 0; tries < 500; ++tries) {
        if (::kill(pid_t(pid), 0) != 0)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// The returning user's start with the hub gone, so that the app starts it:
// the hub the last run left is ended first (not timed).
bool timeWithoutHub(const QString& program, const QProcessEnvironment& env, const QString& state, Times& into,
                    Times& rows) {
    if (!stopHub(state)) {
        std::fprintf(stderr, "first_frame_bench: the hub did not end\n");
        return false;
    }
    return timeOnce(program, env, into, "ombrel (returning, hub started by the app)", &rows);
}

// The returning user's team server and folders as a previous run of the app
// leaves them: 200 threads in two teams, signed in, setup done with the
// chats pane, and the hub that run started still up with the thread list
// saved. False when the previous run did not get there.
bool prepareReturning(const QString& app, const QProcessEnvironment& env, const std::string& base,
                      const QString& state, const QString& config) {
    using bench_support::control;
    using bench_support::Json;
    control(base, "people", Json::array({{{"username", "ann"}}, {{"username", "bob"}}}));
    Json threads = Json::array();
    for (int t = 1; t <= 2; ++t) {
        const std::string team = "team-" + std::to_string(t);
        control(base, "teams", {{"id", team}, {"label", "Team " + std::to_string(t)}, {"members", {"local", "ann", "bob"}}});
        for (int i = 1; i <= 100; ++i)
            threads.push_back({{"id", team + "-th-" + std::to_string(i)},
                               {"team", team},
                               {"subject", "Cache layer and the migration plan, part " + std::to_string(i)},
                               {"messages",
                                {{{"from", i % 2 ? "ann" : "bob"},
                                  {"text", "Which store do we keep the session cache in once the migration is "
                                           "through, and who looks after the old one until then?"}}}}});
    }
    control(base, "threads", threads);
    const Json minted = control(base, "tokens", {{"user", "local"}});
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    QFile auth(state + QStringLiteral("/auth.json"));
    if (!auth.open(QIODevice::WriteOnly))
        return false;
    auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base, now + 24 * 3600).dump()));
    auth.close();
    QDir().mkpath(config + QStringLiteral("/Ombrel"));
    QFile preferences(config + QStringLiteral("/Ombrel/preferences.json"));
    if (!preferences.open(QIODevice::WriteOnly))
        return false;
    preferences.write(R"({"setupDone": true, "pane": "Chats"})");
    preferences.close();

    // The previous run: the app starts the hub, which fetches the list and
    // saves it; the hub outlives the app, as it does on a user's machine.
    QProcess previous;
    previous.setProcessEnvironment(env);
    previous.setStandardErrorFile(QProcess::nullDevice());
    previous.start(app, {});
    bool saved = false;
    for (int tries = 0; tries < 300 && !saved; ++tries) {
        QThread::msleep(100);
        const auto [port, token] = hubAddress(state);
        if (port <= 0)
            continue;
        httplib::Client hub("127.0.0.1", port);
        hub.set_read_timeout(5);
        const httplib::Headers headers{{"Authorization", "Bearer " + token}};
        auto r = hub.Get("/threads?cached=1", headers);
        if (!r || r->status != 200 || r->get_header_value("X-Ombrel-Cache") != "saved") {
            // Ask for the list itself once the hub answers: the app may not have yet.
            hub.Get("/threads", headers);
            continue;
        }
        saved = r->body.find("team-2-th-100") != std::string::npos;
    }
    previous.terminate();
    if (!previous.waitForFinished(5000)) {
        previous.kill();
        previous.waitForFinished();
    }
    if (!saved)
        std::fprintf(stderr, "first_frame_bench: the hub did not save the thread list\n");
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: first_frame_bench <staged ombrel> <trivial_window> [runs]\n");
        return 2;
    }
    const int runs = args.size() > 3 ? args[3].toInt() : 10;

    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    const QString display = firstLine(xvfb, 20000);
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    const QString address = firstLine(bus, 20000);
    if (display.isEmpty() || address.isEmpty()) {
        std::fprintf(stderr, "first_frame_bench: no Xvfb or no D-Bus\n");
        return 1;
    }
    teamserver::TeamServer server;
    if (!server.start()) {
        std::fprintf(stderr, "first_frame_bench: the team server did not start\n");
        return 1;
    }

    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("run")));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), u':' + display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env.insert(QStringLiteral("OMBREL_FIRST_FRAME"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));
    const QProcessEnvironment returning =
        userEnvironment(env, dir, QStringLiteral("returning"), QString::fromStdString(server.base()));
    const QProcessEnvironment newcomer =
        userEnvironment(env, dir, QStringLiteral("new"), QStringLiteral("http://127.0.0.1:9"));
    const QString returningState = returning.value(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"));
    const QString newState = newcomer.value(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"));

    int rc = 0;
    if (!prepareReturning(args[1], returning, server.base(), returningState,
                          returning.value(QStringLiteral("XDG_CONFIG_HOME")))) {
        rc = 1;
    } else {
        // The machine's load beside the figures: other work stretches them.
        auto printLoad = [](const char* when) {
            double load[3] = {};
            if (getloadavg(load, 3) == 3)
                std::printf("load average at %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
        };
        printLoad("start");
        Times back, backRows, started, startedRows, fresh, trivial;
        // One of each first, not counted: the files are in the page cache after it.
        Times ignored, ignoredRows;
        bool ok = timeOnce(args[1], returning, ignored, "ombrel", &ignoredRows) &&
                  timeWithoutHub(args[1], returning, returningState, ignored, ignoredRows) &&
                  timeOnce(args[1], newcomer, ignored, "ombrel") && timeOnce(args[2], env, ignored, "the trivial window");
        // The hub-started run leaves its hub up, with the list saved, for the next.
        for (int i = 0; ok && i < runs; ++i)
            ok = timeOnce(args[1], returning, back, "ombrel (returning)", &backRows) &&
                 timeOnce(args[2], env, trivial, "the trivial window") &&
                 timeWithoutHub(args[1], returning, returningState, started, startedRows) &&
                 timeOnce(args[1], newcomer, fresh, "ombrel (new)");
        if (ok) {
            const double t = median(trivial.exec);
            printLoad("end");
            std::printf("runs: %d each\n", runs);
            report("ombrel, returning user:", back);
            report("  its rows on screen:", backRows);
            report("returning, hub started:", started);
            report("  its rows on screen:", startedRows);
            report("ombrel, new user:", fresh);
            report("trivial window:", trivial);
            std::printf("ratio, returning user: %.2f (aim: at most 1.5)\n", median(back.exec) / t);
            std::printf("ratio, new user:       %.2f\n", median(fresh.exec) / t);
            std::printf("rows on screen, hub running:         %.2f of the trivial window (aim: at most 2)\n",
                        median(backRows.exec) / t);
            std::printf("rows on screen, hub started by the app: %.2f of the trivial window (aim: at most 3)\n",
                        median(startedRows.exec) / t);
        } else {
            rc = 1;
        }
    }

    stopHub(returningState);
    stopHub(newState);
    server.stop();
    bus.terminate();
    xvfb.terminate();
    bus.waitForFinished();
    xvfb.waitForFinished();
    return rc;
}
