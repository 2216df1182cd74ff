// What the app's entry does beside drawing: it starts the Store after the
// first frame and applies the window preferences, turns ombrel: links into a
// thread selection, and offers the open thread to the seen mark whenever the
// user comes back to the window or to the chats pane. The windows are
// reached through Shell, so all of it runs in tests without a display.
#pragma once

#include "store.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace ombrel {

// What the app does to its main window.
class Shell {
public:
    virtual ~Shell() = default;
    // Shows the main window, made anew when it was closed.
    virtual void showMain() = 0;
    // Raises the app's window above others and gives it the keyboard.
    virtual void bringToFront() = 0;
};

class OmbrelApp : public QObject {
    Q_OBJECT

public:
    // What a second launch hands to the first: its link, or "show".
    static inline const QString kShow = QStringLiteral("show");
    // Longest message a second launch may hand over, in bytes.
    static constexpr qsizetype kMaxMessage = 8192;

    OmbrelApp(Store& store, Shell& shell, QObject* parent = nullptr);

    // The seen mark; tests count it. By default the Store's, not awaited.
    void setMarkSeen(std::function<void()> mark) { markSeen_ = std::move(mark); }

    // Before the main window shows, each time: its level and the app's look
    // are set while it is not yet on screen.
    void windowOpening();
    // The main window has drawn its first frame: the Store starts, and the
    // window preferences are applied (again).
    void firstFrame();
    // A window of the app took the keyboard.
    void windowBecameKey();

    // An ombrel://thread/<id> link selects that thread, leaving the pane as
    // it is; any link brings the app to the front.
    void openLink(const QUrl& url);
    // A message from a second launch; false for one refused.
    bool receive(const QString& message);
    // "Open Ombrel" in the tray menu.
    void openWindow();

    // The message for the arguments of a launch (without the program name):
    // the first ombrel: link among them, else "show".
    static QString messageFor(const QStringList& arguments);
    // "show", or an ombrel: link no longer than kMaxMessage.
    static bool acceptable(const QString& message);

private:
    Store& store_;
    Shell& shell_;
    std::function<void()> markSeen_;
};

}  // namespace ombrel
