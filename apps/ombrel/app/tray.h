// The tray icon: the app's mark in the palette's text colour, and a click
// (either button) opens the menu of MenuContent.
#pragma once

#include "menu_content.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QLabel;
class QWidgetAction;

namespace ombrel {

class Tray : public QObject {
    Q_OBJECT

public:
    explicit Tray(MenuContent& content, QObject* parent = nullptr);

    // Whether a tray host shows the icon now.
    bool shown() const;
    QMenu& menu() { return menu_; }
    QSystemTrayIcon& icon() { return icon_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void update();
    void repaint();

    MenuContent& content_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    QWidgetAction* countAction_ = nullptr;
    QLabel* count_ = nullptr;
    QAction* install_ = nullptr;
};

}  // namespace ombrel
