// What the app's benchmarks share: running a Store's tasks to their end on
// this thread, the clocks and memory they read, the local team server's
// control routes, and the place a Store starts the build's hub in.
#pragma once

#include "hub_client.h"
#include "team_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <malloc.h>
#include <signal.h>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bench_support {

using Json = nlohmann::json;

template <class T>
using Held = std::conditional_t<std::is_void_v<T>, bool, T>;

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, Held<T>* out, bool* done, std::exception_ptr* error) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// Runs the task to its end with the event loop turning; its exception is
// thrown here.
template <class T>
T finish(QCoro::Task<T> task) {
    Held<T> out{};
    bool done = false;
    std::exception_ptr error;
    capture(std::move(task), &out, &done, &error);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return out;
}

inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), -1 when absent.
inline long statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').first().toLong();
    return -1;
}

inline double heapMiB() {
    return double(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

// A control route of the local team server; a failure ends the benchmark.
inline Json control(const std::string& base, const std::string& path, const Json& body) {
    httplib::Client c(base);
    c.set_read_timeout(120);
    auto r = c.Post("/_control/" + path, body.dump(), "application/json");
    if (!r || r->status / 100 != 2) {
        std::fprintf(stderr, "control %s failed\n", path.c_str());
        std::exit(1);
    }
    return Json::parse(r->body);
}

// The build's kelvra-teams in an install tree of its own for the Store to
// start, the local team server in this process, and the environment that
// points the hub at it, all inside a temporary folder.
struct BenchPlace {
    QTemporaryDir dir;
    QString state = dir.filePath(QStringLiteral("state"));
    teamserver::TeamServer server;
    std::string base;

    bool start() {
        QDir().mkpath(state);
        QDir().mkpath(dir.filePath(QStringLiteral("install/libexec")));
        QFile::link(QStringLiteral(KELVRA_TEAMS_BIN), dir.filePath(QStringLiteral("install/libexec/kelvra-teams")));
        ombrel::Hub::setInstallRoot(dir.filePath(QStringLiteral("install")));
        if (!server.start())
            return false;
        base = server.base();
        qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(state));
        qputenv("KELVRA_DAVID_URL", QByteArray::fromStdString(base));
        qputenv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
        return true;
    }

    // The hub the Store started outlives this process: it would idle on for
    // a quarter of an hour and write into the folder after it is removed.
    ~BenchPlace() {
        QFile record(QDir(state).filePath(QStringLiteral("hub.json")));
        if (!record.open(QIODevice::ReadOnly))
            return;
        const auto hub = nlohmann::json::parse(record.readAll().toStdString(), nullptr, false);
        const pid_t pid = hub.is_object() && hub.contains("pid") && hub["pid"].is_number_integer()
                              ? static_cast<pid_t>(hub["pid"].get<long long>())
                              : 0;
        // Only that hub: a pid in an old record may be another process's now.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid <= 1 || !cmdline.open(QIODevice::ReadOnly) ||
            !cmdline.readAll().contains(QDir(dir.path()).filePath(QStringLiteral("install")).toLocal8Bit()))
            return;
        if (::kill(pid, SIGTERM) != 0)
            return;
        for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

}  // namespace bench_support
