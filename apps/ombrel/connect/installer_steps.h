// The installer behind the Store's connection steps, as the app runs them.
#pragma once

#include "connect_steps.h"

namespace ombrel {

class InstallerSteps : public ConnectSteps {
public:
    QString connect(AIChoice choice, const Progress& progress) override;
    bool pluginReady(const QString& version) override;
    void refreshPlugin(const QString& version) override;
    std::optional<QString> pluginVersion() override;
    bool pluginPlaced() override;
    QCoro::Task<> openCodex(bool alreadyConnected) override;
};

}  // namespace ombrel
