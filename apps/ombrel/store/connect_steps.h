// What the Store asks of the installer when it connects the user's AI
// assistant: the connection itself, the check that Claude Code has the
// carried plug-in, the plug-in's refresh after an update, and opening Codex.
// The Store keeps the rules (when each runs, what it shows, the thread pool);
// the steps live with the installer (connect/installer_steps.h), which the
// app hands the Store. Without steps nothing is connected or checked.
#pragma once

#include "choices.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace ombrel {

class ConnectSteps {
public:
    using Progress = std::function<void(const QString&)>;

    virtual ~ConnectSteps() = default;

    // These three block (programs run to their end, files are copied): the
    // Store calls them in the thread pool, and a Store that goes away does
    // not wait for them. Each throws with the text to show.
    // Connects `choice`; the text that says it is connected.
    virtual QString connect(AIChoice choice, const Progress& progress) = 0;
    // Whether Claude Code has the carried plug-in at `version`, enabled.
    virtual bool pluginReady(const QString& version) = 0;
    // Puts the carried plug-in in place again and, when Claude Code has
    // another version of it, connects Claude Code anew.
    virtual void refreshPlugin(const QString& version) = 0;

    // The carried plug-in's version; none when the app carries none.
    virtual std::optional<QString> pluginVersion() = 0;
    // Whether the plug-in was ever put in place (by a connection).
    virtual bool pluginPlaced() = 0;
    // Throws. Opens the Codex app with Ombrel's launcher.
    virtual QCoro::Task<> openCodex(bool alreadyConnected) = 0;
};

}  // namespace ombrel
