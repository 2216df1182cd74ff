// Connecting the user's AI assistant: the login shell's PATH and the programs
// found along it, the app's Claude Code plug-in copied into place and
// registered, Codex's MCP registration and delivery hooks, Grok's MCP
// registration and the settings files that `connect-ai` writes. Everything
// here blocks (programs run to their end, files are copied), so the Store
// calls it from the thread pool; only codexDesktop and openCodexForOmbrel
// belong on the main thread.
#pragma once

#include "choices.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace ombrel {

// The one-line description the setup window shows under each choice.
QString setupIntro(AIChoice choice);

// The installer's own failures, with the text the Store shows (what()
// holds it too, as UTF-8).
class SetupError : public std::exception {
public:
    enum class Kind { missing, failed, noPlugin };

    static SetupError missing(QString name) { return SetupError(Kind::missing, std::move(name)); }
    static SetupError failed(QString text) { return SetupError(Kind::failed, std::move(text)); }
    static SetupError noPlugin() { return SetupError(Kind::noPlugin, {}); }

    Kind kind() const { return kind_; }
    // The name of `missing`, the text of `failed`.
    const QString& payload() const { return payload_; }
    QString description() const;
    const char* what() const noexcept override { return what_.constData(); }

private:
    SetupError(Kind kind, QString payload);

    Kind kind_;
    QString payload_;
    QByteArray what_;
};

enum class MarketplaceStep { absent, atFolder, elsewhere };
enum class PluginStep { absent, otherVersion, disabled, ready };

// Readers of what `claude plugin marketplace list --json` and
// `claude plugin list --json` print.
MarketplaceStep marketplaceStep(const QByteArray& list, const QString& path);
PluginStep pluginStep(const QByteArray& list, const QString& version);
bool pluginReady(const QByteArray& list, const QString& version);

struct CodexDesktop {
    QString app;
    QString program;
};

namespace Installer {

using Progress = std::function<void(const QString&)>;

// The login shell's PATH followed by the fixed folders, worked out once.
QString path();
// The search path from the shell in SHELL (else the passwd entry's shell,
// else /bin/sh), which gets `cap` to print it.
QString searchPath(std::chrono::milliseconds cap);
// Tests put a path of their own in place; none works it out again.
void setPath(std::optional<QString> value);
// How long one program may run before it is ended (120 s).
void setRunLimit(std::chrono::milliseconds limit);
// The app quits: every program the installer runs is sent TERM, and KILL
// once `grace` has passed; returns when all have ended, or after the KILL.
// A program started later is killed at once. (They run in the thread pool,
// which the application waits for when it ends.)
void endRunning(std::chrono::milliseconds grace);
// Tests run programs again after endRunning.
void runAgain();

std::optional<QString> find(const QString& name);
// The Codex desktop app is a macOS bundle: none here.
std::optional<CodexDesktop> codexDesktop();
// Standard output of the named program found along path().
QByteArray run(const QString& name, const QStringList& arguments);
QByteArray runProgram(const QString& program, const QStringList& arguments);

// The plug-in folder the app carries: OMBREL_PLUGIN_SOURCE, else
// share/ombrel/plugin of the install tree when it exists.
std::optional<QString> bundled();
std::optional<QString> bundledVersion();
// Ombrel/plugin in the first generic data folder (~/.local/share).
QString placedFolder();
// Copies the carried folder there; the placed folder.
QString place();

QString connectClaude(const Progress& progress);
QString connectCodex(const Progress& progress);
// CODEX_HOME, else ~/.codex.
QString codexFolder();
void installCodexBriefHook(const QString& in, const QString& launcher);
QString connectMCP(AIChoice choice);
QCoro::Task<> openCodexForOmbrel(bool alreadyConnected);

}  // namespace Installer

}  // namespace ombrel
