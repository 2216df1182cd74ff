#include "show_in_folder.h"

#include "link_opener.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QUrl>

namespace ombrel {

ShowInFolder::ShowInFolder(const QDBusConnection& bus, LinkOpener* opener, QObject* parent)
    : QObject(parent), bus_(bus), opener_(opener) {}

void ShowInFolder::show(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Without a bus the call fails at once; the watcher still answers from
    // the event loop, so both ways end the same.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        if (!watcher->isError()) {
            Q_EMIT shown(true);
            return;
        }
        if (opener_)
            opener_->openFolderOf(path);
        Q_EMIT shown(false);
    });
}

}  // namespace ombrel

#include "moc_show_in_folder.cpp"
