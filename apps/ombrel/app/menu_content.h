// The tray menu: the unread count, "Open Ombrel", the offered update and
// "Quit Ombrel". Its texts and rules come from the Store; the menu widget
// only shows them (tray.h).
#pragma once

#include "store.h"

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace ombrel {

class MenuContent : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(bool offersInstall READ offersInstall NOTIFY changed)
    Q_PROPERTY(QString installText READ installText NOTIFY changed)
    Q_PROPERTY(bool installEnabled READ installEnabled NOTIFY changed)

public:
    // One row of the menu, top to bottom.
    struct Item {
        enum class Kind { text, separator, open, install, quit };
        Kind kind;
        QString text;
        bool enabled = true;
        QKeySequence shortcut;

        bool operator==(const Item&) const = default;
    };

    explicit MenuContent(Store& store, QObject* parent = nullptr);

    // How an offered update is installed; without one the item never shows.
    void setInstaller(std::function<void()> install);

    QString countText() const;
    bool offersInstall() const;
    QString installText() const;
    bool installEnabled() const;
    QList<Item> items() const;

    // "1 new message", else the number and " new messages"; 0 while no
    // thread list has arrived.
    static QString countText(const std::optional<Threads>& threads);

    Q_INVOKABLE void open();
    Q_INVOKABLE void install();
    Q_INVOKABLE void quit();

Q_SIGNALS:
    void changed();
    void openRequested();
    void quitRequested();

private:
    Store& store_;
    std::function<void()> install_;
};

}  // namespace ombrel
