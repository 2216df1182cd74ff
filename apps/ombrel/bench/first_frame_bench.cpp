// Cold start to the first frame under Xvfb: a new process per run, the
// staged `ombrel` (which prints when OMBREL_FIRST_FRAME is set) against the
// trivial Qt Quick window, taken in turns; the time runs from starting the
// process to reading its line, so loading the program and its libraries
// counts. The app has a home and state of its own and no team server: the
// hub it starts comes after the first frame.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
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
// of it into `inside`. Negative when it did not come.
double once(const QString& program, const QProcessEnvironment& env, double* inside) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setReadChannel(QProcess::StandardError);
    QElapsedTimer timer;
    timer.start();
    p.start(program, {});
    QByteArray err;
    double took = -1;
    while (p.waitForReadyRead(20000)) {
        err += p.readAllStandardError();
        const qsizetype at = err.indexOf("first frame after ");
        if (at >= 0 && err.indexOf('\n', at) > 0) {
            took = double(timer.nsecsElapsed()) / 1e6;
            *inside = err.mid(at + 18).split(' ').first().toDouble();
            break;
        }
    }
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
    return took;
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

    QTemporaryDir dir;
    for (const char* name : {"home", "run", "config", "data", "state"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), u':' + display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env.insert(QStringLiteral("OMBREL_FIRST_FRAME"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("KELVRA_DAVID_LISTENER_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("KELVRA_DAVID_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("KELVRA_DAVID_AUTO_SIGN_IN"), QStringLiteral("0"));

    std::vector<double> appTimes, appInside, trivialTimes, trivialInside;
    // One of each first, not counted: the files are in the page cache after it.
    double ignored = 0;
    once(args[1], env, &ignored);
    once(args[2], env, &ignored);
    for (int i = 0; i < runs; ++i) {
        double inside = 0;
        const double a = once(args[1], env, &inside);
        if (a < 0) {
            std::fprintf(stderr, "first_frame_bench: ombrel showed no first frame\n");
            return 1;
        }
        appTimes.push_back(a);
        appInside.push_back(inside);
        const double t = once(args[2], env, &inside);
        if (t < 0) {
            std::fprintf(stderr, "first_frame_bench: the trivial window showed no first frame\n");
            return 1;
        }
        trivialTimes.push_back(t);
        trivialInside.push_back(inside);
    }
    const double a = median(appTimes);
    const double t = median(trivialTimes);
    std::printf("runs: %d each\n", runs);
    std::printf("ombrel:          median %.1f ms from exec (%.1f ms from main), min %.1f, max %.1f\n", a,
                median(appInside), *std::min_element(appTimes.begin(), appTimes.end()),
                *std::max_element(appTimes.begin(), appTimes.end()));
    std::printf("trivial window:  median %.1f ms from exec (%.1f ms from main), min %.1f, max %.1f\n", t,
                median(trivialInside), *std::min_element(trivialTimes.begin(), trivialTimes.end()),
                *std::max_element(trivialTimes.begin(), trivialTimes.end()));
    std::printf("ratio: %.2f (aim: at most 1.5)\n", a / t);

    QFile hub(dir.filePath(QStringLiteral("state/hub.json")));
    if (hub.open(QIODevice::ReadOnly)) {
        const qint64 pid = QJsonDocument::fromJson(hub.readAll()).object().value(u"pid").toInteger();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    bus.terminate();
    xvfb.terminate();
    bus.waitForFinished();
    xvfb.waitForFinished();
    return 0;
}
