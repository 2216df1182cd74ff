#include "app_entry.h"

#include "app_update_steps.h"
#include "installer_steps.h"
#include "desktop_entry.h"
#include "installer.h"
#include "pieces/ombrel_ui.h"
#include "process_heap.h"
#include "single_instance.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTimer>

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace ombrel {

using namespace std::chrono_literals;

namespace {

// What waits for the first frame (the Store's start, the desktop entry) so
// as not to delay it comes this long after the window was shown at the
// latest: a window the window manager keeps off screen (started minimised,
// on another desktop, left in the tray) draws no frame at all.
constexpr std::chrono::milliseconds kWithoutFrame = 1s;

// How long the programs the installer runs have to end when the app quits.
constexpr std::chrono::milliseconds kQuitGrace = 2s;

}  // namespace

AppEntry::AppEntry(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      store_(&facts_),
      app_(store_, *this),
      menu_(store_),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Once QML has loaded the style is fixed: a later entry of the same
    // process (a test's restart) finds it set.
    if (QQuickStyle::name() != u"Fusion")
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    registerOmbrelUi(*engine_, store_, &facts_);
    useLinkOpener(*engine_, linkOpener_);
    useFileChooser(*engine_, fileChooser_);
    store_.setUpdateSteps(std::make_unique<AppUpdateSteps>());
    store_.setConnectSteps(std::make_shared<InstallerSteps>());
    menu_.setInstaller([this] { store_.installUpdate(); });
    connect(&menu_, &MenuContent::openRequested, &app_, &OmbrelApp::openWindow);
    connect(&menu_, &MenuContent::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        if (window)
            app_.windowBecameKey();
    });
}

AppEntry::~AppEntry() {
    // A window being destroyed is no QQuickWindow any more: the filter must
    // not see its last events.
    if (window_)
        window_->removeEventFilter(this);
    const QSGRendererInterface* renderer = window_ ? window_->rendererInterface() : nullptr;
    const bool software = renderer && renderer->graphicsApi() == QSGRendererInterface::Software;
    // The views first, while the Store they read still stands.
    engine_.reset();
    // The software scene graph frees the textures of destroyed items at the
    // next frame of a window, and the items of the last window go after its
    // last frame: one more frame of a window never shown frees them.
    if (software) {
        QQuickWindow last;
        // A window of no size has no image to draw its frame into.
        last.resize(1, 1);
        (void)last.grabWindow();
    }
}

bool AppEntry::load() {
    const QUrl main(QStringLiteral("qrc:/Ombrel/Main.qml"));
    // The hub and the thread list are asked for while the window's QML
    // compiles, so a returning user's chats can be in the first frames
    // rather than a round of requests after them. The compiling runs on the
    // engine's loader thread; meanwhile this thread serves the requests'
    // answers instead of waiting, and the window is then made from the
    // compiled files the engine keeps.
    store_.startConnecting();
    {
        QQmlComponent compiling(engine_.get(), main, QQmlComponent::Asynchronous);
        if (compiling.isLoading()) {
            QEventLoop wait;
            connect(&compiling, &QQmlComponent::statusChanged, &wait, &QEventLoop::quit);
            wait.exec(QEventLoop::ExcludeUserInputEvents);
        }
    }
    engine_->load(main);
    const QList<QObject*> roots = engine_->rootObjects();
    window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window_)
        return false;
    window_->installEventFilter(this);
    connect(window_, &QQuickWindow::frameSwapped, this, &AppEntry::onFirstFrame, Qt::SingleShotConnection);
    // The tray needs no answer from anyone: the icon shows when a tray host
    // takes it, whenever that is.
    if (options_.tray)
        tray_ = std::make_unique<Tray>(menu_);
    showMain();
    QTimer::singleShot(kWithoutFrame, this, &AppEntry::settle);
    return true;
}

void AppEntry::onFirstFrame() {
    firstFrameShown_ = true;
    app_.firstFrame();
    Q_EMIT firstFrame();
    settle();
}

void AppEntry::settle() {
    if (settled_)
        return;
    settled_ = true;
    // Without a frame the tray's count and the update watcher need the
    // Store all the same.
    store_.start();
    if (options_.desktop)
        placeOnDesktop();
}

void AppEntry::showMain() {
    if (!window_)
        return;
    if (!window_->isVisible()) {
        app_.windowOpening();
        window_->show();
    } else if (window_->windowStates() & Qt::WindowMinimized) {
        window_->showNormal();
    }
}

void AppEntry::bringToFront() {
    if (!window_)
        return;
    window_->raise();
    window_->requestActivate();
}

bool AppEntry::eventFilter(QObject* watched, QEvent* event) {
    // With a tray the app lives on in it; without one, closing the window is
    // the only way to end it.
    if (event->type() == QEvent::Close && watched == window_ && !(tray_ && tray_->shown()))
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void AppEntry::placeOnDesktop() {
    const std::optional<InstallTree> tree = InstallTree::around(QCoreApplication::applicationFilePath());
    if (!tree)
        return;
    const bool written = placeEntry(*tree, applicationsFolder());
    auto* claim = new LinkClaim(tree->desktopName(), this);
    connect(claim, &LinkClaim::finished, this, [this, claim, written](LinkClaim::Result, const QString& handler) {
        claim->deleteLater();
        Q_EMIT desktopPlaced(written, handler);
    });
    claim->start();
}

namespace {

// The chat list shows rows in the frame just swapped: it has them and has
// made their items, which happens before a frame is drawn.
bool rowsShown(QQuickWindow* window) {
    auto* list = window ? qobject_cast<QQuickItem*>(window->findChild<QObject*>(QStringLiteral("chatList"))) : nullptr;
    if (!list || !list->isVisible() || list->property("count").toInt() <= 0)
        return false;
    const auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
    return content && !content->childItems().isEmpty();
}

// For the start benchmark: the time from the start of main to the first
// frame that shows the chat list's rows, printed once on standard error.
void reportRowsOnScreen(AppEntry& entry, std::chrono::steady_clock::time_point began) {
    auto report = [began] {
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
        std::fprintf(stderr, "ombrel: rows on screen after %.1f ms\n", took.count());
        std::fflush(stderr);
    };
    QQuickWindow* window = entry.window();
    if (rowsShown(window)) {
        report();
        return;
    }
    if (!window)
        return;
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, watch, report] {
        if (!rowsShown(window))
            return;
        QObject::disconnect(*watch);
        report();
    });
}

}  // namespace

int runOmbrel(int argc, char** argv) {
    const auto began = std::chrono::steady_clock::now();
    useLargeHeapPages();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString message = OmbrelApp::messageFor(arguments);
    // A second launch hands over before it would connect to the display.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && SingleInstance::handOver(runtime, message))
        return 0;

    // The first text the window lays out reads the machine's font
    // configuration, a good part of the work before the first frame; it is
    // read meanwhile, while the display is connected and the QML engine
    // made. fontconfig keeps one configuration for the process, so Qt
    // finds it read.
    std::jthread fonts([] { FcInit(); });
    QApplication::setApplicationName(QStringLiteral("ombrel"));
    QApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (const std::optional<InstallTree> tree = InstallTree::around(QCoreApplication::applicationFilePath()))
        QGuiApplication::setDesktopFileName(tree->appId);

    SingleInstance one(runtime.isEmpty() ? SingleInstance::runtimeFolder() : runtime, OmbrelApp::kMaxMessage);
    if (one.claim(message) == SingleInstance::Outcome::handedOver)
        return 0;

    AppEntry entry({arguments, true, true});
    one.setReceiver([&entry](const QString& received) { return entry.app().receive(received); });
    QObject::connect(&entry, &AppEntry::firstFrame, &entry, [&entry, began, message] {
        if (qEnvironmentVariableIsSet("OMBREL_FIRST_FRAME")) {
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
            std::fprintf(stderr, "ombrel: first frame after %.1f ms\n", took.count());
            std::fflush(stderr);
            reportRowsOnScreen(entry, began);
        }
        if (message != OmbrelApp::kShow)
            entry.app().receive(message);
    });
    fonts.join();
    if (!entry.load()) {
        std::fprintf(stderr, "ombrel: the main window did not load\n");
        return 1;
    }
    const int status = application.exec();
    // The programs the installer runs (a Connect, the plug-in check) hold
    // the thread pool, which the application waits for at its end: one may
    // run for minutes, and an update's swap waits for this process to end.
    // They are asked to end and killed after the grace; the app is off
    // screen meanwhile.
    for (QWindow* window : QGuiApplication::topLevelWindows())
        window->hide();
    if (entry.tray())
        entry.tray()->icon().hide();
    Installer::endRunning(kQuitGrace);
    return status;
}

}  // namespace ombrel

#include "moc_app_entry.cpp"
