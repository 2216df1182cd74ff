// The window facts of a Qt GUI app: the application's state, the window
// with the focus, and the main windows kept above others with
// Qt::WindowStaysOnTopHint. Windows are known by their objectName (the main
// window's is "main"). Qt has no app-wide light or dark switch: the look is
// handed to whoever draws the theme.
#pragma once

#include "window_facts.h"

#include <functional>

namespace ombrel {

class QtWindowFacts : public WindowFacts {
public:
    // Called with every look the Store applies.
    std::function<void(Appearance)> onAppearance;

    bool appActive() const override;
    std::optional<QString> keyWindow() const override;
    QStringList windows() const override;
    void setFloating(const QString& window, bool floating) override;
    void setAppearance(Appearance appearance) override;
};

}  // namespace ombrel
