/*
 * Turns launch arguments, messages from other launches and window events into calls on the Store
 * and the Shell. messageFor() reduces the arguments to one message, and receive() checks it, shows
 * the window and passes a link on to openLink(). Returning to the chats pane and the window
 * gaining focus both trigger markSeen_.
 */
#include "ombrel_app.h"

#include "chat_display.h"

namespace ombrel {

namespace {

bool isLink(const QString& text) {
    return text.startsWith(u"ombrel:", Qt::CaseInsensitive);
}

}  // namespace

OmbrelApp::OmbrelApp(Store& store, Shell& shell, QObject* parent)
    : QObject(parent), store_(store), shell_(shell), markSeen_([&store] { store.markOpenThreadSeen(); }) {
    // Only a change counts: the pane the app starts on is no return to it.
    connect(&store_, &Store::paneChanged, this, [this] {
        if (store_.pane() == Pane::chats)
            markSeen_();
    });
}

void OmbrelApp::firstFrame() {
    store_.start();
    store_.applyOnTop();
    store_.applyAppearance();
}

void OmbrelApp::windowOpening() {
    store_.applyOnTop();
    store_.applyAppearance();
}

void OmbrelApp::windowBecameKey() {
    markSeen_();
}

void OmbrelApp::openLink(const QUrl& url) {
    // A link that names no thread leaves the selection alone but still brings the window forward.
    if (const std::optional<QString> id = threadID(url))
        store_.select(*id);
    shell_.bringToFront();
}

bool OmbrelApp::receive(const QString& message) {
    // A refused message has no effect on the window, and the false goes back to the caller.
    if (!acceptable(message))
        return false;
    if (message == kShow) {
        shell_.showMain();
        shell_.bringToFront();
        return true;
    }
    shell_.showMain();
    openLink(QUrl(message, QUrl::StrictMode));
    return true;
}

void OmbrelApp::openWindow() {
    shell_.showMain();
    shell_.bringToFront();
}

QString OmbrelApp::messageFor(const QStringList& arguments) {
    // The first link wins; further links and other arguments are dropped.
    for (const QString& argument : arguments)
        if (isLink(argument))
            return argument;
    return kShow;
}

bool OmbrelApp::acceptable(const QString& message) {
    if (message == kShow)
        return true;
    // The limit counts UTF-8 bytes, not characters: an "ü" takes two.
    return isLink(message) && message.toUtf8().size() <= kMaxMessage;
}

}  // namespace ombrel

#include "moc_ombrel_app.cpp"
