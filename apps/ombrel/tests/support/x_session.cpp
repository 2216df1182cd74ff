/*
 * Brings up Xvfb, a session bus and, on request, a tray host as child processes, going on to the
 * next only once the last has shown it is ready, then inspects and drives the desktop through Xlib
 * and XTest. Lookups, clicks, keys and close requests share the connection that start opens, so
 * start has to succeed before them. The window manager loop and the drag each open their own
 * connection, so no connection is used from two threads. Shutdown runs the other way: the thread,
 * the shared connection, then the children, newest first.
 */
#include "x_session.h"

#include <QThread>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

namespace {

Display* dpy(void* x) {
    return static_cast<Display*>(x);
}

// Reads the first line a child prints, within the deadline.
QString firstLine(QProcess& child, int ms) {
    // Output can arrive in pieces, so it is gathered until a newline shows up; each wait gets the
    // full `ms` again. A child that exits or stays silent gives an empty string, which callers
    // take as failure to start.
    QByteArray out;
    while (!out.contains('\n')) {
        if (!child.waitForReadyRead(ms))
            return {};
        out += child.readAllStandardOutput();
    }
    return QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
}

// Goes depth first and visits a window before its children; `under` itself is not visited. A
// window destroyed during the walk makes its query fail, which skips just that branch.
void walk(Display* d, ::Window under, int depth, const std::function<void(::Window, ::Window, int)>& visit) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        visit(children[i], under, depth);
        walk(d, children[i], depth + 1, visit);
    }
    if (children)
        XFree(children);
}

// WM_CLASS holds an instance name and a class name; the second is compared, with case. Xlib
// allocates both strings, so both are freed.
bool hasClass(Display* d, ::Window w, const char* className) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint))
        return false;
    const bool match = hint.res_class && std::strcmp(hint.res_class, className) == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

// An unnamed window gives an empty string, the same as one whose name is empty.
std::string nameOf(Display* d, ::Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name)
        out = name;
    XFree(name);
    return out;
}

// Xlib's default handler ends the process on a protocol error. Windows of other programs can
// vanish between being listed and being queried, so errors are swallowed and the failed call's
// return value tells the story. The handler applies to the whole process.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

XSession::~XSession() {
    if (manager_.joinable()) {
        // The thread checks this flag between polls of at most 100 ms, so the join is short.
        managing_ = false;
        manager_.join();
    }
    // Closed while Xvfb still runs: Xlib ends the process when it finds its server gone.
    if (x_)
        XCloseDisplay(dpy(x_));
    // Newest first, so trayer and the bus go before the display they were started after.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        (*it)->terminate();
        if (!(*it)->waitForFinished(5000)) {
            (*it)->kill();
            (*it)->waitForFinished(5000);
        }
    }
}

bool XSession::start(bool tray) {
    auto xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    xvfb->setStandardErrorFile(QProcess::nullDevice());
    xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                         QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                         QStringLiteral("tcp")});
    const QString number = firstLine(*xvfb, 20000);
    // Stored before the check, so that the destructor also ends a child that never became ready.
    children_.push_back(std::move(xvfb));
    if (number.isEmpty()) {
        ADD_FAILURE() << "Xvfb did not start";
        return false;
    }
    // Xvfb prints just the number: "99" becomes ":99".
    display_ = u':' + number;
    XSetErrorHandler(ignoreErrors);
    x_ = XOpenDisplay(display_.toLocal8Bit().constData());
    if (!x_) {
        ADD_FAILURE() << "cannot open " << display_.toStdString();
        return false;
    }

    auto bus = std::make_unique<QProcess>();
    bus->setStandardErrorFile(QProcess::nullDevice());
    // Without forking, the daemon stays the process that QProcess holds and can terminate.
    bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    bus_ = firstLine(*bus, 20000);
    children_.push_back(std::move(bus));
    if (bus_.isEmpty()) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return false;
    }

    if (tray) {
        auto host = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        enter(env);
        host->setProcessEnvironment(env);
        host->setStandardOutputFile(QProcess::nullDevice());
        host->setStandardErrorFile(QProcess::nullDevice());
        host->start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                               QStringLiteral("right"), QStringLiteral("--widthtype"),
                                               QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
                                               QStringLiteral("--height"), QStringLiteral("32")});
        children_.push_back(std::move(host));
        // Trayer prints nothing to wait for, so its selection is polled: 200 times 50 ms, about 10
        // seconds.
        for (int i = 0; i < 200 && !trayHosted(); ++i)
            QThread::msleep(50);
        if (!trayHosted()) {
            ADD_FAILURE() << "trayer took no tray selection";
            return false;
        }
    }
    return true;
}

void XSession::enter(QProcessEnvironment& env) const {
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_);
    // A toolkit that prefers Wayland would otherwise open its windows on the desktop the tests
    // were launched from.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
}

bool XSession::trayHosted() const {
    Display* d = dpy(x_);
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(d, selection) != 0;
}

bool XSession::keepOffScreen(const char* className, const char* name) {
    if (manager_.joinable()) {
        ADD_FAILURE() << "a window manager runs already";
        return false;
    }
    Display* d = XOpenDisplay(display_.toLocal8Bit().constData());
    if (!d) {
        ADD_FAILURE() << "cannot open " << display_.toStdString();
        return false;
    }
    // The one client that may: requests to map or move a top-level window
    // come here instead of being carried out.
    XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask);
    // Waits until the server has handled the selection, so windows mapped after this call returns
    // are already redirected.
    XSync(d, False);
    managing_ = true;
    // The names are copied into the thread, which can outlive the caller's pointers.
    manager_ = std::thread([this, d, kept = std::string(className), keptName = std::string(name)] {
        while (managing_) {
            // Events already read into Xlib's queue would not wake the poll below, so the queue is
            // emptied first.
            while (XPending(d)) {
                XEvent e{};
                XNextEvent(d, &e);
                if (e.type == MapRequest) {
                    const ::Window w = e.xmaprequest.window;
                    // Keeping a window off screen means leaving its request unanswered; both class
                    // and name must match at that moment.
                    if (!(hasClass(d, w, kept.c_str()) && nameOf(d, w) == keptName))
                        XMapWindow(d, w);
                } else if (e.type == ConfigureRequest) {
                    const XConfigureRequestEvent& r = e.xconfigurerequest;
                    // The value mask limits the change to the fields the client asked for.
                    XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                    XConfigureWindow(d, r.window, unsigned(r.value_mask), &changes);
                } else if (e.type == CirculateRequest) {
                    if (e.xcirculaterequest.place == PlaceOnTop)
                        XRaiseWindow(d, e.xcirculaterequest.window);
                    else
                        XLowerWindow(d, e.xcirculaterequest.window);
                }
            }
            XFlush(d);
            pollfd ready{ConnectionNumber(d), POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
        XCloseDisplay(d);
    });
    return true;
}

std::optional<XSession::Window> XSession::find(const char* className, const char* name, bool embedded) const {
    Display* d = dpy(x_);
    const ::Window root = DefaultRootWindow(d);
    std::optional<Window> found;
    walk(d, root, 0, [&](::Window w, ::Window parent, int) {
        // For a top-level window the inner comparison is true, so it is dropped when `embedded` is
        // true and kept when false; deeper windows go the other way. The first match wins, and
        // later visits return at once.
        if (found || (parent == root) == embedded || !hasClass(d, w, className))
            return;
        if (name && nameOf(d, w) != name)
            return;
        found = w;
    });
    return found;
}

std::vector<XSession::Window> XSession::popups(const char* className) const {
    Display* d = dpy(x_);
    std::vector<Window> out;
    walk(d, DefaultRootWindow(d), 0, [&](::Window w, ::Window parent, int) {
        if (parent != DefaultRootWindow(d) || !hasClass(d, w, className))
            return;
        XWindowAttributes a{};
        // Override-redirect windows, such as menus and tooltips, bypass the window manager, which
        // tells them from ordinary ones.
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.override_redirect)
            out.push_back(w);
    });
    return out;
}

bool XSession::viewable(Window window) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy(x_), window, &a) && a.map_state == IsViewable;
}

void XSession::click(Window window) const {
    Display* d = dpy(x_);
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // Fake motion takes screen coordinates: the middle of a 120x32 window is (60, 16) inside it,
    // plus its place on the screen. The click lands on whatever window is on top at that point.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, 10);
    XTestFakeButtonEvent(d, 1, False, 10);
    XFlush(d);
}

bool XSession::drag(int fromX, int fromY, int toX, int toY, const QString& display) {
    const QByteArray name = display.isEmpty() ? qgetenv("DISPLAY") : display.toLocal8Bit();
    Display* d = XOpenDisplay(name.constData());
    if (!d)
        return false;
    // Flushing before each sleep sends the events one by one, so the program sees separate moves
    // instead of a burst.
    const auto pause = [d](int ms) {
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    XTestFakeMotionEvent(d, -1, fromX, fromY, CurrentTime);
    pause(100);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    pause(100);
    const int steps = 30;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing keeps the integer steps: from 100 to 400, step 1 gives 100 +
        // 300 * 1 / 30 = 110, and step 30 lands exactly on the target.
        XTestFakeMotionEvent(d, -1, fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps, CurrentTime);
        pause(15);
    }
    // Over the target a while, as the drop target answers each move.
    for (int i = 0; i < 5; ++i) {
        // Shifting by one pixel makes successive positions differ, so motion is still reported;
        // the last round, i = 4, is back at toX for the release.
        XTestFakeMotionEvent(d, -1, toX + (i % 2), toY, CurrentTime);
        pause(60);
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

// Goes to whichever window has the keyboard focus. Shift is not pressed, so "O" acts as "o".
void XSession::key(const char* keysym, bool control) const {
    Display* d = dpy(x_);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    if (control)
        XTestFakeKeyEvent(d, ctrl, True, 0);
    XTestFakeKeyEvent(d, code, True, 10);
    XTestFakeKeyEvent(d, code, False, 10);
    // Released after the key, so the combination is complete and Control does not stick to later
    // keys.
    if (control)
        XTestFakeKeyEvent(d, ctrl, False, 10);
    XFlush(d);
}

void XSession::close(Window window) const {
    Display* d = dpy(x_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window. It is a
    // request: the program may ask first or stay open.
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace testing_support
