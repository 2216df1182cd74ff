// Window facts a test sets by hand, recording what the Store did to them.
#pragma once

#include "window_facts.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace testing_support {

class FakeWindows : public ombrel::WindowFacts {
public:
    bool active = true;
    std::optional<QString> key = QStringLiteral("main");
    QStringList names{QStringLiteral("main")};
    QList<std::pair<QString, bool>> levels;       // each setFloating call
    QList<ombrel::Appearance> appearances;        // each setAppearance call

    bool appActive() const override { return active; }
    std::optional<QString> keyWindow() const override { return key; }
    QStringList windows() const override { return names; }
    void setFloating(const QString& window, bool floating) override { levels.append({window, floating}); }
    void setAppearance(ombrel::Appearance appearance) override { appearances.append(appearance); }
};

}  // namespace testing_support
