// What the Store needs to know of, and do to, the app's windows: whether the
// app is active, which window has the keyboard, the main windows' level and
// the app's look. The shell gives the real one; tests give a fake.
#pragma once

#include "choices.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

class WindowFacts {
public:
    virtual ~WindowFacts() = default;

    virtual bool appActive() const = 0;
    // The name of the window that has the keyboard; none when no window has.
    virtual std::optional<QString> keyWindow() const = 0;
    // The names of the app's windows.
    virtual QStringList windows() const = 0;
    // Above other windows, or at the normal level.
    virtual void setFloating(const QString& window, bool floating) = 0;
    virtual void setAppearance(Appearance appearance) = 0;
};

}  // namespace ombrel
