// Typing into the brief panel: a brief of 1,400 characters, typed up to
// 1,500 and back, with 50 earlier versions and 5 waiting proposals loaded.
// Each keystroke is timed on the main thread from the key press to the end
// of the frame it causes: the draft written into the Store, the counter,
// the box's natural height, every binding of the panel, the layout and the
// software scene graph's frame. `views_bench brief`.
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "hub_client.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "views_bench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Sorts a copy, so the caller's samples keep their order, and picks the nearest rank without
// interpolating. With 200 samples, p 0.95 gives 0.95 * 199 + 0.5 = 189.55, so index 189 of the
// sorted values. `v` must not be empty, since v.size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[at];
}

// This thread's CPU time: on a busy machine the wall clock also counts the
// time other processes had the core.
double threadMilliseconds() {
    timespec t{};
    // Counts only the calling thread, from an arbitrary start, so only the difference between two
    // readings means anything.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Keeps the event loop turning for at least this long, even when nothing is pending, so that
// timers and late replies get their turn.
void settle(int milliseconds) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

int run(int argc, char** argv) {
    // Both variables must be set before the application and its first window exist, as Qt picks
    // its platform and renderer then. A value already in the environment wins, which allows a run
    // on a real display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QTemporaryDir dir;
    for (const char* name : {"home", "config", "state", "install"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(name)));
    // The home, settings and state folders all lie in the temporary folder, so a run neither reads
    // nor changes the user's own.
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    qputenv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
    qputenv("KELVRA_DAVID_URL", "http://127.0.0.1:9");
    // No hub to start: the panel's own requests fail at once.
    ombrel::Hub::setInstallRoot(dir.filePath(QStringLiteral("install")));
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);

    // A brief of 1,400 characters in lines of 70.
    QString text;
    for (int line = 0; text.size() < 1400; ++line)
        text += QStringLiteral("Line %1 of what the team builds, the outcome it wants and where to look.\n")
                    .arg(line, 2, 10, QChar(u'0'))
                    .left(70);
    // Twenty pieces of 70 characters make 1,400; the last character gives way to a full stop, so
    // the length stays the same.
    text = text.left(1399) + u'.';
    ombrel::BriefSnapshot brief;
    brief.revision = 51;
    brief.document = text;
    brief.editor = QStringLiteral("ann");
    brief.updated = 1.7e9;
    ombrel::EnvironmentTeam team;
    team.id = QStringLiteral("core");
    team.label = QStringLiteral("Core");
    team.lead = true;
    team.brief = brief;
    ombrel::EnvironmentReply environment;
    environment.david = {team};

    // Declared before the engine and the window because locals are destroyed in reverse order: the
    // panel and its bindings go while the Store they use is still alive.
    ombrel::Store store;
    store.setEnvironment(environment);
    QQmlEngine engine;
    ombrel::registerOmbrelUi(engine, store);
    QQmlComponent component(&engine);
    // The teamId has to match the id of the team put into the Store above, and the objectName is
    // what findChild looks for below.
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import Ombrel
        ApplicationWindow {
            width: 640; height: 760; visible: true
            Flickable {
                anchors.fill: parent
                contentHeight: panel.implicitHeight + 40
                BriefPanel { id: panel; objectName: "panel"; teamId: "core"; x: 20; y: 20; width: 600 }
            }
        }
    )",
                      QUrl(QStringLiteral("qrc:/bench/BriefBench.qml")));
    // The caller owns what create() returns. A component that failed to load gives null here, and
    // its errors are printed.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) {
        std::fprintf(stderr, "brief: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    auto* panel = window->findChild<QQuickItem*>(QStringLiteral("panel"));
    auto* model = panel ? panel->property("model").value<ombrel::BriefPanelModel*>() : nullptr;
    auto* editor = window->findChild<QQuickItem*>(QStringLiteral("briefEditor"));
    if (!model || !editor) {
        std::fprintf(stderr, "brief: no panel\n");
        return 1;
    }
    settle(500);
    // Off the hub's loop, with the loaded details as the hub would give them.
    model->disappear();
    ombrel::BriefDetails details;
    details.brief = brief;
    // Runs from 51 down to 2, newest first, which makes 50 entries.
    for (int r = 51; r > 1; --r) {
        ombrel::BriefSnapshot earlier = brief;
        earlier.revision = r;
        earlier.reason = QStringLiteral("Edited in Ombrel");
        details.history.append(earlier);
    }
    for (int p = 1; p <= 5; ++p)
        details.proposals.append({QStringLiteral("p-%1").arg(p), QStringLiteral("bo"),
                                  QStringLiteral("Tighter outcome"), text + QStringLiteral("\nOne more line.")});
    model->session()->setDetails(details);
    model->session()->setFocusOnly(true);
    editor->setProperty("focus", true);
    editor->forceActiveFocus();
    // With the cursor at the end, typed characters are appended and the backspaces later remove
    // exactly those.
    editor->setProperty("cursorPosition", text.size());
    settle(300);

    // The keystroke's handling (the draft, the counter, the natural height
    // and every binding), then the frame it asks for (layout and painting).
    std::vector<double> handled;
    std::vector<double> cpu;
    // sendEvent returns only after the handlers have run, so `handled` covers the press and
    // release alone. The frame is left to processEvents, and `cpu` spans both parts.
    const auto key = [&](int code, const QString& typed) {
        const double cpuStart = threadMilliseconds();
        QElapsedTimer part;
        part.start();
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, typed);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, typed);
        QCoreApplication::sendEvent(window.get(), &press);
        QCoreApplication::sendEvent(window.get(), &release);
        handled.push_back(double(part.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
        cpu.push_back(threadMilliseconds() - cpuStart);
    };
    std::vector<double> times;
    const QString typed = QStringLiteral("the cache answers in under five ms and the panel keeps up with typing. ");
    QElapsedTimer clock;
    // The phrase has 71 characters and starts over to fill 100 keystrokes. Letters become key
    // codes by their offset, so 'c' gives Qt::Key_A + 2, which is Qt::Key_C.
    for (int i = 0; i < 100; ++i) {
        const QChar c = typed.at(i % typed.size());
        clock.start();
        key(c == u' ' ? Qt::Key_Space : Qt::Key_A + (c.toLower().unicode() - u'a'), QString(c));
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    // Read from the Store's draft and not from the editor, so the count shows that the keystrokes
    // got all the way through.
    const qsizetype full = store.briefDrafts().value(QStringLiteral("core")).text.size();
    for (int i = 0; i < 100; ++i) {
        clock.start();
        key(Qt::Key_Backspace, QString());
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const qsizetype back = store.briefDrafts().value(QStringLiteral("core")).text.size();
    std::printf("brief: %zu keystrokes on a %lld-character brief (typed to %lld, back to %lld), "
                "50 history entries, 5 proposals\n",
                times.size(), static_cast<long long>(text.size()), static_cast<long long>(full),
                static_cast<long long>(back));
    // The aim is only printed; a slow run does not change the exit code.
    std::printf("brief: handling per keystroke p50 %.2f ms, p95 %.2f ms, max %.2f ms (aim p95 <= 4 ms)\n",
                percentile(handled, 0.5), percentile(handled, 0.95), *std::max_element(handled.begin(), handled.end()));
    std::printf("brief: with its frame p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", percentile(times, 0.5),
                percentile(times, 0.95), *std::max_element(times.begin(), times.end()));
    std::printf("brief: main thread's CPU with its frame p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                percentile(cpu, 0.5), percentile(cpu, 0.95), *std::max_element(cpu.begin(), cpu.end()));
    std::printf("brief: counter \"%s\"\n", qPrintable(model->counterText()));
    // Drops the install folder set above before the temporary folder it points into is removed.
    ombrel::Hub::setInstallRoot(std::nullopt);
    // Fails unless the draft grew from 1,400 to 1,500 characters and shrank back, since timings of
    // lost keystrokes would mean nothing.
    return full == 1500 && back == 1400 ? 0 : 1;
}

// Its constructor runs during static initialisation, so the name and the function are handed over
// without a call from elsewhere.
const ViewsBench kBench("brief", run);

}  // namespace
