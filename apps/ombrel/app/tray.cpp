#include "tray.h"

#include "menu_bar_mark.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QWidgetAction>

namespace ombrel {

Tray::Tray(MenuContent& content, QObject* parent) : QObject(parent), content_(content) {
    menu_.setObjectName(QStringLiteral("trayMenu"));
    build();
    connect(&content_, &MenuContent::changed, this, &Tray::update);
    icon_.setToolTip(QStringLiteral("Ombrel"));
    repaint();
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The right button opens the context menu by itself.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick) {
            const QRect at = icon_.geometry();
            menu_.popup(at.isValid() ? at.bottomLeft() : QCursor::pos());
        }
    });
    qApp->installEventFilter(this);
    menu_.installEventFilter(this);
    icon_.show();
}

bool Tray::shown() const {
    return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        repaint();
    // Qt gives the shortcuts of a menu that belongs to no window no context
    // to act in: the open menu takes them itself.
    if (watched == &menu_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(key->keyCombination());
        for (QAction* action : menu_.actions()) {
            if (action->isVisible() && action->isEnabled() && !action->shortcut().isEmpty() &&
                action->shortcut() == pressed) {
                menu_.close();
                action->trigger();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

void Tray::repaint() {
    // A new icon each time: the tray keeps the pixmap it was given.
    icon_.setIcon(markIcon([] { return QApplication::palette().color(QPalette::Active, QPalette::WindowText); }));
}

void Tray::build() {
    // Made once and changed in place: an action may change the content while
    // its own signal runs, and must not be deleted under it.
    countAction_ = new QWidgetAction(&menu_);
    count_ = new QLabel;
    count_->setObjectName(QStringLiteral("count"));
    const int margin = menu_.style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, &menu_);
    count_->setContentsMargins(margin + 8, 4, margin + 8, 4);
    // Plain text, not a greyed-out item.
    countAction_->setDefaultWidget(count_);
    menu_.addAction(countAction_);
    menu_.addSeparator();
    auto add = [this](const QString& name, QKeySequence shortcut, void (MenuContent::*act)()) {
        QAction* action = menu_.addAction(QString());
        action->setObjectName(name);
        action->setShortcut(shortcut);
        connect(action, &QAction::triggered, &content_, act);
        return action;
    };
    add(QStringLiteral("open"), QKeySequence(Qt::CTRL | Qt::Key_O), &MenuContent::open)->setText(tr("Open Ombrel"));
    install_ = add(QStringLiteral("install"), {}, &MenuContent::install);
    menu_.addSeparator();
    add(QStringLiteral("quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), &MenuContent::quit)->setText(tr("Quit Ombrel"));
    update();
}

void Tray::update() {
    count_->setText(content_.countText());
    countAction_->setText(content_.countText());
    install_->setVisible(content_.offersInstall());
    install_->setText(content_.installText());
    install_->setEnabled(content_.installEnabled());
}

}  // namespace ombrel

#include "moc_tray.cpp"
