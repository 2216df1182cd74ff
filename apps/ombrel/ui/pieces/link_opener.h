// Every address the views open goes through one opener, the engine's: the
// team server's addresses (a pull request, a part's place, the server of a
// guide card) open only when the link rule lets them (core/link_rule.h),
// and nothing else reaches the system. The app gives its engine the system
// opener; tests give theirs a stand-in that records what would open.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqml.h>

class QQmlEngine;

namespace ombrel {

class LinkOpener {
public:
    virtual ~LinkOpener() = default;

    // Opens the address a record carries when it is absolute http or https
    // with a host; false, with nothing opened, otherwise.
    bool open(const QString& text);
    // Opens the folder that holds a file of this app's own (a saved
    // download's path, never a text a server sent): false, with nothing
    // opened, for a path that is not absolute.
    bool openFolderOf(const QString& path);

protected:
    // Only addresses that passed the rule arrive here.
    virtual void openTarget(const QUrl& url) = 0;
};

// Hands the address to the desktop (its browser).
class SystemLinkOpener final : public LinkOpener {
protected:
    void openTarget(const QUrl& url) override;
};

// The engine's views open links through `opener`, which must outlive them.
void useLinkOpener(QQmlEngine& engine, LinkOpener& opener);

// The opener of the engine an object was created by; none (and a warning)
// when the engine was given none.
LinkOpener* linkOpenerOf(const QObject* object);

// The opener in QML: `Links.open(text)`, and `Links.opens(text)` for
// whether a text is an address that would open.
class Links : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static Links* create(QQmlEngine* engine, QJSEngine*);

    Q_INVOKABLE bool open(const QString& text) const;
    Q_INVOKABLE static bool opens(const QString& text);

private:
    explicit Links(QObject* parent) : QObject(parent) {}
};

}  // namespace ombrel
