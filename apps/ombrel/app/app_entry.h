// The app's entry: one Store, the main window from qrc:/Ombrel/Main.qml, the
// tray, the one-instance socket and the desktop entry. main() runs it; the
// screenshot tour makes one in its own process.
#pragma once

#include "dialog_file_chooser.h"
#include "pieces/link_opener.h"
#include "menu_content.h"
#include "ombrel_app.h"
#include "qt_window_facts.h"
#include "store.h"
#include "tray.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>

#include <memory>

namespace ombrel {

class AppEntry : public QObject, public Shell {
    Q_OBJECT

public:
    struct Options {
        // The launch's arguments, without the program name.
        QStringList arguments;
        // The tray icon and its menu.
        bool tray = true;
        // The desktop entry and the link handler, when run from an install tree.
        bool desktop = true;
    };

    // A QApplication must exist; the Fusion style is set here.
    explicit AppEntry(Options options, QObject* parent = nullptr);
    ~AppEntry() override;

    // Starts the Store's connection loop, then loads and shows the main
    // window; false when it does not load. The event loop runs while the
    // window's QML compiles.
    bool load();

    Store& store() { return store_; }
    OmbrelApp& app() { return app_; }
    MenuContent& menu() { return menu_; }
    Tray* tray() { return tray_.get(); }
    QQuickWindow* window() { return window_; }
    QQmlApplicationEngine& engine() { return *engine_; }
    bool firstFrameShown() const { return firstFrameShown_; }

    void showMain() override;
    void bringToFront() override;

Q_SIGNALS:
    void firstFrame();
    // What the desktop entry and the link handler came to.
    void desktopPlaced(bool entryWritten, const QString& handler);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onFirstFrame();
    // What waits for the first frame, once: the Store starts and the
    // desktop entry is placed.
    void settle();
    void placeOnDesktop();

    Options options_;
    QtWindowFacts facts_;
    Store store_;
    OmbrelApp app_;
    MenuContent menu_;
    std::unique_ptr<Tray> tray_;
    // Every link the views open and every file or folder they ask for;
    // tests give the engine stand-ins instead.
    SystemLinkOpener linkOpener_;
    DialogFileChooser fileChooser_;
    // After the Store: the views are gone before it is.
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    bool firstFrameShown_ = false;
    bool settled_ = false;
};

// The whole program: returns the exit status. With OMBREL_FIRST_FRAME set,
// the time from the start of main to the first frame, and to the first frame
// that shows the chat list's rows, is printed on standard error.
int runOmbrel(int argc, char** argv);

}  // namespace ombrel
