#include "qt_window_facts.h"

#include <QGuiApplication>
#include <QWindow>

namespace ombrel {

bool QtWindowFacts::appActive() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::optional<QString> QtWindowFacts::keyWindow() const {
    const QWindow* focused = QGuiApplication::focusWindow();
    if (!focused)
        return std::nullopt;
    return focused->objectName();
}

QStringList QtWindowFacts::windows() const {
    QStringList names;
    for (const QWindow* window : QGuiApplication::topLevelWindows())
        names.append(window->objectName());
    return names;
}

void QtWindowFacts::setFloating(const QString& window, bool floating) {
    for (QWindow* each : QGuiApplication::topLevelWindows())
        if (each->objectName() == window && each->flags().testFlag(Qt::WindowStaysOnTopHint) != floating)
            each->setFlag(Qt::WindowStaysOnTopHint, floating);
}

void QtWindowFacts::setAppearance(Appearance appearance) {
    if (onAppearance)
        onAppearance(appearance);
}

}  // namespace ombrel
