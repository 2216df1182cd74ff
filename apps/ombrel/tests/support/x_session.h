// A desktop of the test's own: Xvfb on a display it chooses (-displayfd), a
// private D-Bus session bus, and, when asked, trayer as the tray host. The
// test reads and pokes windows through Xlib and XTest as a user would.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace testing_support {

class XSession {
public:
    using Window = unsigned long;

    XSession() = default;
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    // Ends trayer, the bus and Xvfb.
    ~XSession();

    // False, with a test failure, when a piece does not come up.
    bool start(bool tray);

    const QString& display() const { return display_; }
    const QString& bus() const { return bus_; }
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS set in `env`.
    void enter(QProcessEnvironment& env) const;

    // Whether a tray host holds the tray selection.
    bool trayHosted() const;
    // From now on a window manager of the test's own keeps the top-level
    // windows of the class with that name from being mapped, as one that
    // starts them minimised or on another desktop does; every other window
    // maps and moves as asked. False, with a test failure, when it cannot.
    bool keepOffScreen(const char* className, const char* name);
    // A window of the class, with this name when one is given: a top-level
    // one (a child of the root), or one embedded in another program's window.
    std::optional<Window> find(const char* className, const char* name, bool embedded) const;
    // The mapped top-level windows of the class without a name of those.
    std::vector<Window> popups(const char* className) const;
    bool viewable(Window window) const;
    // A click with the first button in the window's middle.
    void click(Window window) const;
    // A key, with Control held when asked ("o", "q", "Escape").
    void key(const char* keysym, bool control) const;
    // Asks the window to close, as a window manager's close button does.
    void close(Window window) const;
    // A drag with the first button from one point of the screen to another,
    // as a hand makes it: a press, moves of a few pixels every 15 ms, a
    // pause over the target and the release there. It takes a connection of
    // its own to the display (DISPLAY when none is given), so it may run on
    // a thread of its own while the program's drag loop holds the caller.
    static bool drag(int fromX, int fromY, int toX, int toY, const QString& display = QString());

private:
    void* x_ = nullptr;  // Display*
    // The window manager of keepOffScreen, on a connection of its own.
    std::thread manager_;
    std::atomic<bool> managing_{false};
    QString display_;
    QString bus_;
    std::vector<std::unique_ptr<QProcess>> children_;
};

}  // namespace testing_support
