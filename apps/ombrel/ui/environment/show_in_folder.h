// Shows a saved file selected in the desktop's file manager: the
// FileManager1 service's ShowItems on the session bus, asked without
// waiting for the answer. When no file manager answers (no such service, no
// bus, an error), the file's folder opens through the link opener instead.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

namespace ombrel {

class LinkOpener;

class ShowInFolder : public QObject {
    Q_OBJECT

public:
    // `opener` may be null: then a failed call shows nothing.
    ShowInFolder(const QDBusConnection& bus, LinkOpener* opener, QObject* parent = nullptr);

    void setBus(const QDBusConnection& bus) { bus_ = bus; }
    void setOpener(LinkOpener* opener) { opener_ = opener; }

    // `path` is the absolute path of the file; nothing happens for another.
    void show(const QString& path);

Q_SIGNALS:
    // The file manager answered (true), or the folder went to the opener
    // (false).
    void shown(bool byFileManager);

private:
    void fallBack(const QString& path);

    QDBusConnection bus_;
    LinkOpener* opener_;
};

}  // namespace ombrel
