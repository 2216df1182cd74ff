/*
 * Turns the path macros that the build defines into QStrings, one per function; each macro must
 * expand to a plain string literal, because QStringLiteral builds its data at compile time.
 */
#include "build_paths.h"

namespace testing_support {

QString kelvraTeamsProgram() {
    return QStringLiteral(KELVRA_TEAMS_BIN);
}

QString oldHubProgram() {
    return QStringLiteral(KELVRA_TEAMS_OLD_BIN);
}

QString pluginFolder() {
    return QStringLiteral(OMBREL_PLUGIN_DIR);
}

QString standinFolder() {
    return QStringLiteral(OMBREL_STANDIN);
}

QString releaseProgram() {
    return QStringLiteral(OMBREL_RELEASE_BIN);
}

QString packageScript() {
    return QStringLiteral(OMBREL_PACKAGE_SCRIPT);
}

}  // namespace testing_support
