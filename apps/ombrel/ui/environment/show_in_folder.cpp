/*
 * An accepted path ends in one `shown` signal, sent later from the event loop unless this object
 * dies first: true after a good D-Bus reply, false through `fallBack`.
 */
#include "environment/show_in_folder.h"

#include "pieces/link_opener.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QUrl>

namespace ombrel {

ShowInFolder::ShowInFolder(const QDBusConnection& bus, LinkOpener* opener, QObject* parent)
    : QObject(parent), bus_(bus), opener_(opener) {}

void ShowInFolder::show(const QString& path) {
    // A rejected path emits no `shown`, so a caller must not wait for one.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Without a bus there is nobody to ask; the folder opens from the event
    // loop all the same, as after a refusal.
    if (!bus_.isConnected()) {
        QMetaObject::invokeMethod(this, [this, path] { fallBack(path); }, Qt::QueuedConnection);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path] {
        // The watcher is still emitting `finished` here, so deleting it directly would be unsafe.
        watcher->deleteLater();
        if (!watcher->isError()) {
            Q_EMIT shown(true);
            return;
        }
        fallBack(path);
    });
}

void ShowInFolder::fallBack(const QString& path) {
    if (opener_)
        opener_->openFolderOf(path);
    // Emitted with a null opener too, so false does not prove a folder opened.
    Q_EMIT shown(false);
}

}  // namespace ombrel

#include "moc_show_in_folder.cpp"
