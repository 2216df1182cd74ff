/*
 * Forwards the connection steps to Installer's static functions, adding only the choice of route
 * for each assistant and the test for whether an installed plugin must be put in again. No state
 * is kept between calls. Apart from openCodex, which is a coroutine, each step returns only when
 * its work is done.
 */
#include "installer_steps.h"

#include "installer.h"

#include <QFileInfo>

namespace ombrel {

QString InstallerSteps::connect(AIChoice choice, const Progress& progress) {
    switch (choice) {
    case AIChoice::claudeCode:
        return Installer::connectClaude(progress);
    case AIChoice::codex:
        return Installer::connectCodex(progress);
    // This choice runs no installer at all; the empty text is its whole result.
    case AIChoice::other:
        return QString();
    case AIChoice::gemini:
    case AIChoice::antigravity:
    case AIChoice::cursor:
    case AIChoice::grok:
        break;
    }
    return Installer::connectMCP(choice);
}

bool InstallerSteps::pluginReady(const QString& version) {
    const QByteArray list =
        Installer::run(QStringLiteral("claude"), {QStringLiteral("plugin"), QStringLiteral("list"), QStringLiteral("--json")});
    return ombrel::pluginReady(list, version);
}

void InstallerSteps::refreshPlugin(const QString& version) {
    // Placing stays outside the try, so its error reaches the caller, while a std::exception from
    // the claude calls below is swallowed.
    Installer::place();
    try {
        if (Installer::find(QStringLiteral("claude"))) {
            const QByteArray list = Installer::run(
                QStringLiteral("claude"), {QStringLiteral("plugin"), QStringLiteral("list"), QStringLiteral("--json")});
            if (pluginStep(list, version) == PluginStep::otherVersion)
                Installer::connectClaude([](const QString&) {});
        }
    } catch (const std::exception&) {
        // The copy is in place; Claude Code takes it at the next Connect.
    }
}

std::optional<QString> InstallerSteps::pluginVersion() {
    return Installer::bundledVersion();
}

bool InstallerSteps::pluginPlaced() {
    return QFileInfo::exists(Installer::placedFolder());
}

QCoro::Task<> InstallerSteps::openCodex(bool alreadyConnected) {
    co_await Installer::openCodexForOmbrel(alreadyConnected);
}

}  // namespace ombrel
