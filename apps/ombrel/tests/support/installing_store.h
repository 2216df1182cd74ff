// A Store that connects through the installer, as the app's does.
#pragma once

#include "installer_steps.h"
#include "store.h"

#include <memory>

namespace testing_support {

struct InstallingStore : ombrel::Store {
    InstallingStore() { setConnectSteps(std::make_shared<ombrel::InstallerSteps>()); }
};

}  // namespace testing_support
