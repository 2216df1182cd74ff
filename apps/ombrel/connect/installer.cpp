/*
 * Finds the assistants' command line programs, copies the carried plug-in to a per-user folder and
 * registers it through those programs' own commands and Codex's hooks.json. path() settles the
 * search path once, find() walks it, and run() passes the program to runProgram(), which waits in
 * waitOrEnd() under a time limit. Processes waited for there are entered in one shared Running
 * table, through which endRunning() can stop them when the app quits. connectClaude and
 * connectCodex call place() before they register, since the registrations name the placed folder.
 */
#include "installer.h"

#include "hub_client.h"
#include "statedir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace ombrel {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Also the MCP server name given to Codex and Grok. pluginReady looks the same name up under
// mcpServers as a literal of its own, so a change here has to be made there too.
const QString kMarketplace = QStringLiteral("kelvra-teams");
const QString kPluginId = QStringLiteral("kelvra-teams@kelvra-teams");
// searchPath prints PATH between two of these. Its printf command spells the same text out, and
// the two must stay equal.
const QString kMarker = QStringLiteral("__OB__");

std::string local(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString fromLocal(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// UTF-8, or empty when the bytes are not.
QString decoded(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}

QString shell() {
    const QByteArray fromEnv = qgetenv("SHELL");
    if (qEnvironmentVariableIsSet("SHELL"))
        return QFile::decodeName(fromEnv);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_shell &&
        *found->pw_shell)
        return QFile::decodeName(found->pw_shell);
    return QStringLiteral("/bin/sh");
}

// Every program the installer runs, from its start to its end. They run in
// the thread pool, which the application waits for when it ends: a quitting
// app ends them rather than wait up to the run limit for them.
class Running {
public:
    // Follows the started process; false when the app is quitting, and then
    // the process is killed at once.
    bool enter(const QProcess& process) {
        Entry entry{qint64(process.processId()), -1};
        // Opened before anything waits for the process, so before it can be
        // reaped: the descriptor names this process even once its pid is
        // reused.
        entry.pidfd = int(::syscall(SYS_pidfd_open, pid_t(entry.pid), 0));
        // Entering the table and testing quitting_ happen under one hold of the lock that endAll
        // also takes. A process started during a quit is therefore either listed when endAll walks
        // the table or killed here.
        std::lock_guard hold(lock_);
        running_.emplace(&process, entry);
        if (quitting_)
            send(entry, SIGKILL);
        return !quitting_;
    }

    // The descriptor is closed under the lock, so endAll can't send a signal through a number that
    // the system has already given to something else. A process that isn't in the table is
    // ignored.
    void leave(const QProcess& process) {
        std::lock_guard hold(lock_);
        const auto it = running_.find(&process);
        if (it == running_.end())
            return;
        if (it->second.pidfd >= 0)
            ::close(it->second.pidfd);
        running_.erase(it);
        left_.notify_all();
    }

    bool quitting() {
        std::lock_guard hold(lock_);
        return quitting_;
    }

    void endAll(std::chrono::milliseconds grace) {
        std::unique_lock hold(lock_);
        quitting_ = true;
        for (const auto& [process, entry] : running_)
            send(entry, SIGTERM);
        // The wait gives up the lock, which leave() needs to take entries out; otherwise the table
        // could not empty and the whole grace would pass. Whatever is still listed afterwards gets
        // KILL, and nothing waits for it here.
        left_.wait_for(hold, grace, [this] { return running_.empty(); });
        for (const auto& [process, entry] : running_)
            send(entry, SIGKILL);
    }

    void reopen() {
        std::lock_guard hold(lock_);
        quitting_ = false;
    }

private:
    struct Entry {
        qint64 pid;
        int pidfd;
    };

    // Falls back to the plain pid when no descriptor could be opened, as on a kernel without
    // pidfd_open. The test for a pid above 0 matters, because kill() with 0 signals the app's own
    // process group.
    static void send(const Entry& entry, int signal) {
        if (entry.pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, entry.pidfd, signal, nullptr, 0);
        else if (entry.pid > 0)
            ::kill(pid_t(entry.pid), signal);
    }

    std::mutex lock_;
    std::condition_variable left_;
    std::map<const QProcess*, Entry> running_;
    bool quitting_ = false;
};

Running& running() {
    // Never destroyed: a job may still end while statics go.
    static Running* const instance = new Running;
    return *instance;
}

// Waits for a started process up to the limit; ends it when it runs longer
// (an interactive shell ignores SIGTERM, so a kill follows) and reaps it.
// False when it did not end by itself: the limit passed, or the app quit.
bool waitOrEnd(QProcess& process, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    // The destructor runs on the early return as well as the later ones, so the table doesn't keep
    // a pointer to a QProcess that the caller is about to destroy.
    struct Followed {
        QProcess& process;
        ~Followed() { running().leave(process); }
    } followed{process};
    if (!running().enter(process)) {
        process.waitForFinished(-1);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process.state() != QProcess::NotRunning) {
        // Each wait is the shorter of the step and the time left: with a limit of 120000 ms and a
        // step of 1000 ms, a wait begun at 119700 ms lasts at most 300 ms. The clock is steady, so
        // changing the system time doesn't move the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        process.waitForFinished(int(std::min(left, step).count()));
    }
    if (process.state() == QProcess::NotRunning)
        return true;
    process.terminate();
    // TERM gets two seconds. After KILL the wait has no limit, because the process must still be
    // reaped before its QProcess is destroyed.
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(-1);
    }
    return false;
}

// Guards knownPath, which is empty until path() first works it out. The lock is held while the
// shell runs, so setPath waits for that too.
std::mutex pathLock;
std::optional<QString> knownPath;
std::atomic<qint64> runLimitMs{120000};
// A Connect and the refresh after an update may place at the same time.
std::mutex placeLock;

QString lastComponent(const QString& path) {
    return QFileInfo(path).fileName();
}

QString commandHead(const QString& program, const QStringList& arguments) {
    return (QStringList{lastComponent(program)} + arguments.mid(0, 3)).join(u' ');
}

// The lists Claude Code prints: an array of objects, else nothing.
std::vector<Json> listOf(const QByteArray& bytes) {
    // The last argument turns parse exceptions off: text that isn't JSON gives a discarded value,
    // which is no array and so ends as an empty list. A single item that isn't an object empties
    // the whole list.
    const Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!parsed.is_array())
        return {};
    for (const Json& item : parsed)
        if (!item.is_object())
            return {};
    return parsed.get<std::vector<Json>>();
}

// The result points into the list and is valid only while that vector lives, so callers keep the
// vector in a local. The first match wins; entries where the key is missing or isn't a string are
// passed over.
const Json* entryOf(const std::vector<Json>& list, const char* key, const QString& value) {
    const std::string wanted = value.toStdString();
    for (const Json& item : list) {
        const auto it = item.find(key);
        if (it != item.end() && it->is_string() && it->get<std::string>() == wanted)
            return &item;
    }
    return nullptr;
}

bool versionMatches(const Json& entry, const QString& version) {
    const auto it = entry.find("version");
    return it != entry.end() && it->is_string() && it->get<std::string>() == version.toStdString();
}

// A missing enabled field, or one that isn't a boolean, counts as enabled.
bool explicitlyDisabled(const Json& entry) {
    const auto it = entry.find("enabled");
    return it != entry.end() && it->is_boolean() && !it->get<bool>();
}

// Resolves links in the part of the path that exists, so two spellings of one folder compare
// equal. If that fails, dots are folded by text alone.
fs::path normalised(const QString& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::path(local(path)), ec);
    return ec ? fs::path(local(path)).lexically_normal() : result;
}

void copyTree(const fs::path& from, const fs::path& to) {
    // Links are copied as links, modes kept: the launchers stay executable.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The placed copy, and Claude Code's own copy of it, live away from the app,
// so the launcher bin/run reads the program's path from this file; without
// it, it looks along PATH.
void recordProgram(const fs::path& plugin) {
    const fs::path file = plugin / "kelvra-david" / "program";
    std::error_code ignored;
    // A record that came along with the copied folder goes first. When Hub::program() finds
    // nothing, no old path is left behind and the launcher looks along PATH.
    fs::remove(file, ignored);
    const std::optional<QString> program = Hub::program();
    if (!program)
        return;
    QFile out(fromLocal(file));
    if (!out.open(QIODevice::WriteOnly) || out.write(QFile::encodeName(*program) + '\n') < 0 || !out.flush())
        throw std::runtime_error(out.errorString().toStdString());
}

QString quotedForShell(const QString& path) {
    // Inside single quotes the shell takes everything literally except the quote itself. Each one
    // therefore closes the string, adds an escaped quote and opens it again: /a'b becomes
    // '/a'\''b'.
    QString inner = path;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

struct SystemHook {
    const char* event;
    int timeout;
    const char* matcher;
};

// installCodexBriefHook walks this table in order. The 3 of SessionEnd is repeated there as a
// literal, so the two must change together.
constexpr SystemHook kHooks[] = {
    {"SessionStart", 8, nullptr}, {"UserPromptSubmit", 8, nullptr}, {"PostToolUse", 8, ".*kelvra[-_]teams.*"},
    {"Stop", 8, nullptr},         {"SessionEnd", 3, nullptr},
};

bool isArrayOfObjects(const Json& value) {
    if (!value.is_array())
        return false;
    for (const Json& item : value)
        if (!item.is_object())
            return false;
    return true;
}

}  // namespace

QString setupIntro(AIChoice choice) {
    switch (choice) {
    case AIChoice::claudeCode:
        return QStringLiteral("Connect the David tools and live messages in Claude Code.");
    case AIChoice::codex:
        return QStringLiteral("Connect the David tools, then open Codex from Ombrel for live messages.");
    case AIChoice::gemini:
    case AIChoice::antigravity:
    case AIChoice::cursor:
    case AIChoice::grok:
        return QStringLiteral("Add the David tools to ") + text(choice) + QStringLiteral(" using your Ombrel sign-in.");
    case AIChoice::other:
        break;
    }
    return QString();
}

// what_ is built by description(), which reads kind_ and payload_, so those two must stay declared
// before it. Keeping the bytes gives what() a pointer that lives as long as the exception.
SetupError::SetupError(Kind kind, QString payload)
    : kind_(kind), payload_(std::move(payload)), what_(description().toUtf8()) {}

QString SetupError::description() const {
    switch (kind_) {
    case Kind::missing:
        return payload_ + QStringLiteral(" is not installed on this computer, or Ombrel cannot find it.");
    case Kind::failed:
        return payload_;
    case Kind::noPlugin:
        break;
    }
    return QStringLiteral("This copy of Ombrel has no Kelvra David plugin inside. Download Ombrel again.");
}

MarketplaceStep marketplaceStep(const QByteArray& list, const QString& path) {
    const std::vector<Json> entries = listOf(list);
    const Json* entry = entryOf(entries, "name", kMarketplace);
    if (!entry)
        return MarketplaceStep::absent;
    QString folder;
    const auto at = entry->find("path");
    const auto installed = entry->find("installLocation");
    if (at != entry->end() && at->is_string())
        folder = QString::fromStdString(at->get<std::string>());
    else if (installed != entry->end() && installed->is_string())
        folder = QString::fromStdString(installed->get<std::string>());
    return normalised(folder) == normalised(path) ? MarketplaceStep::atFolder : MarketplaceStep::elsewhere;
}

PluginStep pluginStep(const QByteArray& list, const QString& version) {
    const std::vector<Json> entries = listOf(list);
    const Json* entry = entryOf(entries, "id", kPluginId);
    if (!entry)
        return PluginStep::absent;
    if (!versionMatches(*entry, version))
        return PluginStep::otherVersion;
    return explicitlyDisabled(*entry) ? PluginStep::disabled : PluginStep::ready;
}

// Stricter than PluginStep::ready: the entry must also list the kelvra-teams server with a
// command. connectClaude uses this as its final test of the install.
bool pluginReady(const QByteArray& list, const QString& version) {
    const std::vector<Json> entries = listOf(list);
    const Json* entry = entryOf(entries, "id", kPluginId);
    if (!entry || !versionMatches(*entry, version) || explicitlyDisabled(*entry))
        return false;
    const auto servers = entry->find("mcpServers");
    if (servers == entry->end() || !servers->is_object())
        return false;
    const auto server = servers->find("kelvra-teams");
    return server != servers->end() && server->is_object() && server->contains("command");
}

namespace Installer {

QString searchPath(std::chrono::milliseconds cap) {
    QStringList folders;
    QProcess process;
    process.setProgram(shell());
    // An interactive login shell reads the user's start-up files, where PATH is often extended.
    // Those files may print text of their own, hence the markers: hi__OB__/a:/b__OB__ splits into
    // "hi", "/a:/b" and an empty piece, and the middle one is the PATH.
    process.setArguments({QStringLiteral("-ilc"), QStringLiteral("printf '__OB__%s__OB__' \"$PATH\"")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (process.waitForStarted(-1)) {
        // The result isn't needed: a shell that printed its PATH and then hung until the cap still
        // gives a usable answer. With fewer than three pieces, just the fixed folders remain.
        waitOrEnd(process, cap, 50ms);
        const QStringList pieces = decoded(process.readAllStandardOutput()).split(kMarker);
        if (pieces.size() >= 3)
            folders = pieces[1].split(u':', Qt::SkipEmptyParts);
    }
    const QString home = QDir::homePath();
    // These follow the shell's own folders, so they add places to look without overriding the
    // user's order. The loop below keeps the first of any duplicates.
    folders << home + QStringLiteral("/.local/bin") << home + QStringLiteral("/.claude/local")
            << home + QStringLiteral("/.grok/bin") << QStringLiteral("/opt/homebrew/bin")
            << QStringLiteral("/usr/local/bin") << home + QStringLiteral("/.npm-global/bin")
            << home + QStringLiteral("/.bun/bin") << QStringLiteral("/usr/bin") << QStringLiteral("/bin");
    QStringList kept;
    for (const QString& folder : folders)
        if (!folder.isEmpty() && !kept.contains(folder))
            kept << folder;
    return kept.join(u':');
}

QString path() {
    // Every thread that asks first waits for the one shell.
    std::lock_guard lock(pathLock);
    if (!knownPath)
        knownPath = searchPath(8s);
    return *knownPath;
}

void setPath(std::optional<QString> value) {
    std::lock_guard lock(pathLock);
    knownPath = std::move(value);
}

void setRunLimit(std::chrono::milliseconds limit) {
    runLimitMs = limit.count();
}

void endRunning(std::chrono::milliseconds grace) {
    running().endAll(grace);
}

void runAgain() {
    running().reopen();
}

std::optional<QString> find(const QString& name) {
    // The first folder with an executable file of that name wins, as in a shell. Folders and files
    // without execute permission are passed over.
    for (const QString& folder : path().split(u':', Qt::SkipEmptyParts)) {
        const QFileInfo candidate(folder + u'/' + name);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.filePath();
    }
    if (name == u"codex")
        if (const auto desktop = codexDesktop())
            return desktop->program;
    return std::nullopt;
}

std::optional<CodexDesktop> codexDesktop() {
    return std::nullopt;
}

QByteArray run(const QString& name, const QStringList& arguments) {
    const std::optional<QString> program = find(name);
    if (!program) {
        if (name == u"claude")
            throw SetupError::missing(QStringLiteral("Claude Code"));
        if (name == u"codex")
            throw SetupError::missing(QStringLiteral("Codex"));
        if (name == u"grok")
            throw SetupError::missing(QStringLiteral("Grok CLI"));
        throw SetupError::missing(name);
    }
    return runProgram(*program, arguments);
}

QByteArray runProgram(const QString& program, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child gets the worked-out PATH as well. A script whose first line asks env for its
    // interpreter can then find it even when the desktop started the app with a shorter PATH.
    environment.insert(QStringLiteral("PATH"), path());
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(-1))
        throw std::runtime_error(process.errorString().toStdString());
    // QProcess reads both pipes while it waits, so neither fills up.
    const std::chrono::milliseconds limit(runLimitMs.load());
    if (!waitOrEnd(process, limit, 1000ms)) {
        if (running().quitting())
            throw SetupError::failed(commandHead(program, arguments) + QStringLiteral(" was ended: Ombrel is quitting."));
        throw SetupError::failed(commandHead(program, arguments) + QStringLiteral(" did not finish within ") +
                                 QString::number(limit.count() / 1000.0) + QStringLiteral(" seconds."));
    }
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return out;
    // Standard error is preferred, with standard output for programs that report there. Bytes that
    // aren't UTF-8 leave the detail empty.
    const QString detail = decoded(err.isEmpty() ? out : err).trimmed();
    throw SetupError::failed(commandHead(program, arguments) + QStringLiteral(" failed: ") + detail);
}

std::optional<QString> bundled() {
    // The variable wins without a check that its folder exists. The install tree is used only if
    // the folder is there, and the source folder only when running from the build tree.
    if (qEnvironmentVariableIsSet("OMBREL_PLUGIN_SOURCE"))
        return QFile::decodeName(qgetenv("OMBREL_PLUGIN_SOURCE"));
    const QString folder = QDir::cleanPath(Hub::installRootFolder() + QStringLiteral("/share/ombrel/plugin"));
    if (QFileInfo::exists(folder))
        return folder;
    if (Hub::fromBuildTree())
        return QDir::cleanPath(QStringLiteral(OMBREL_SOURCE_PLUGIN));
    return std::nullopt;
}

std::optional<QString> bundledVersion() {
    const std::optional<QString> folder = bundled();
    if (!folder)
        return std::nullopt;
    QFile file(*folder + QStringLiteral("/kelvra-david/.claude-plugin/plugin.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const Json manifest = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!manifest.is_object())
        return std::nullopt;
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
        return std::nullopt;
    return QString::fromStdString(version->get<std::string>());
}

QString placedFolder() {
    const QStringList data = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    const QString root = data.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : data.first();
    return root + QStringLiteral("/Ombrel/plugin");
}

// Builds the new copy beside the old one and swaps it in at the end, so a copy that fails partway
// throws while the placed plug-in is still whole.
QString place() {
    const std::optional<QString> source = bundled();
    if (!source)
        throw SetupError::noPlugin();
    std::lock_guard lock(placeLock);
    const fs::path target(local(placedFolder()));
    const fs::path parent = target.parent_path();
    const fs::path staged = parent / "plugin-new";
    fs::create_directories(parent);
    std::error_code ignored;
    // Leftovers of an interrupted run would make the copy fail, since copyTree doesn't overwrite
    // existing files.
    fs::remove_all(staged, ignored);
    // The carried folder itself may be reached through a link.
    fs::path from(local(*source));
    // copyTree keeps links as links, so a linked source would be staged as a mere link.
    // canonical() gives the real folder to copy from.
    if (fs::is_symlink(from))
        from = fs::canonical(from);
    copyTree(from, staged);
    recordProgram(staged);
    // rename() can't replace a folder that still has contents, so the old one is removed first.
    // The staged folder has the same parent as the target, which lets a plain rename do.
    fs::remove_all(target, ignored);
    fs::rename(staged, target);
    return fromLocal(target);
}

// Reads what Claude Code already has and runs just the commands that lead from there to the wanted
// state, so Connect can be repeated. The program and the version are checked before place(), so
// nothing is copied when either is missing.
QString connectClaude(const Progress& progress) {
    if (!find(QStringLiteral("claude")))
        throw SetupError::missing(QStringLiteral("Claude Code"));
    const std::optional<QString> version = bundledVersion();
    if (!version)
        throw SetupError::noPlugin();
    const QString claude = QStringLiteral("claude");
    const QString plugin = QStringLiteral("plugin");
    const QString marketplace = QStringLiteral("marketplace");
    const QString json = QStringLiteral("--json");

    progress(QStringLiteral("Copying the plugin"));
    const QString placed = place();

    progress(QStringLiteral("Adding it to Claude Code"));
    switch (marketplaceStep(run(claude, {plugin, marketplace, QStringLiteral("list"), json}), placed)) {
    case MarketplaceStep::absent:
        run(claude, {plugin, marketplace, QStringLiteral("add"), placed});
        break;
    // The folder is already registered, but place() has just replaced its contents, so Claude Code
    // is told to update from it.
    case MarketplaceStep::atFolder:
        run(claude, {plugin, marketplace, QStringLiteral("update"), kMarketplace});
        break;
    case MarketplaceStep::elsewhere:
        run(claude, {plugin, marketplace, QStringLiteral("remove"), kMarketplace});
        run(claude, {plugin, marketplace, QStringLiteral("add"), placed});
        break;
    }

    progress(QStringLiteral("Installing Kelvra David ") + *version);
    switch (pluginStep(run(claude, {plugin, QStringLiteral("list"), json}), *version)) {
    case PluginStep::absent:
        run(claude, {plugin, QStringLiteral("install"), kPluginId, QStringLiteral("--scope"), QStringLiteral("user")});
        break;
    case PluginStep::otherVersion:
        run(claude, {plugin, QStringLiteral("update"), kPluginId});
        break;
    case PluginStep::disabled:
        run(claude, {plugin, QStringLiteral("enable"), kPluginId});
        break;
    case PluginStep::ready:
        break;
    }

    progress(QStringLiteral("Checking"));
    // A zero exit status isn't taken as proof. The list is read once more and must show this
    // version, not disabled, with its server.
    if (!pluginReady(run(claude, {plugin, QStringLiteral("list"), json}), *version))
        throw SetupError::failed(
            QStringLiteral("Claude Code did not take the plugin. Try Connect again, or update Claude Code."));
    return QStringLiteral("Kelvra David ") + *version + QStringLiteral(" is installed in Claude Code.");
}

QString codexFolder() {
    if (qEnvironmentVariableIsSet("CODEX_HOME"))
        return QFile::decodeName(qgetenv("CODEX_HOME"));
    return QDir::homePath() + QStringLiteral("/.codex");
}

QString connectCodex(const Progress& progress) {
    if (!find(QStringLiteral("codex")))
        throw SetupError::missing(QStringLiteral("Codex"));
    progress(QStringLiteral("Copying the plugin"));
    const QString placed = place();

    progress(QStringLiteral("Adding it to Codex"));
    // codex exits 1 while its folder does not exist.
    fs::create_directories(fs::path(local(codexFolder())));
    const QString codex = QStringLiteral("codex");
    try {
        run(codex, {QStringLiteral("mcp"), QStringLiteral("remove"), kMarketplace});
    } catch (const std::exception&) {
        // Nothing registered yet, most likely; the registration follows.
    }
    run(codex, {QStringLiteral("mcp"), QStringLiteral("add"), kMarketplace, QStringLiteral("--"), QStringLiteral("sh"),
                placed + QStringLiteral("/kelvra-david/bin/run"), QStringLiteral("david")});

    progress(QStringLiteral("Adding the Ombrel delivery hooks"));
    const QString launcher = placed + QStringLiteral("/kelvra-david/bin/codex-brief");
    // The hook command is this script's own path, so the script must be executable. Its mode
    // becomes 0755 whatever it was before.
    fs::permissions(fs::path(local(launcher)),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    installCodexBriefHook(codexFolder(), launcher);
    return QStringLiteral("Kelvra David is added to Codex. Trust the Ombrel hooks when Codex asks.");
}

// Merges the hooks into hooks.json beside whatever else it holds. Everything is checked and
// changed in memory and written once at the end, so a throw for a malformed section leaves the
// file untouched. A second run with the same launcher finds its hooks present and writes nothing.
void installCodexBriefHook(const QString& in, const QString& launcher) {
    const fs::path folder(local(in));
    fs::create_directories(folder);
    const fs::path file = folder / "hooks.json";
    Json document = Json::object();
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (exists) {
        QFile reading(fromLocal(file));
        if (!reading.open(QIODevice::ReadOnly))
            throw std::runtime_error(reading.errorString().toStdString());
        const QByteArray bytes = reading.readAll();
        document = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (!document.is_object())
            throw SetupError::failed(QStringLiteral("Codex hooks.json must contain a JSON object."));
    }
    Json hooks = document.contains("hooks") ? document["hooks"] : Json::object();
    if (!hooks.is_object())
        throw SetupError::failed(QStringLiteral("Codex hooks.json has an invalid hooks section."));

    // The launcher's path may stand in the file unquoted. bare finds such entries, and command is
    // the quoted form they are rewritten to.
    const std::string bare = launcher.toStdString();
    const std::string command = quotedForShell(launcher).toStdString();
    bool changed = false;
    for (const SystemHook& hook : kHooks) {
        const bool sessionEnd = std::string_view(hook.event) == "SessionEnd";
        Json groups = hooks.contains(hook.event) ? hooks[hook.event] : Json::array();
        if (!isArrayOfObjects(groups))
            throw SetupError::failed(QStringLiteral("Codex hooks.json has an invalid ") +
                                     QString::fromUtf8(hook.event) + QStringLiteral(" section."));
        bool present = false;
        for (Json& group : groups) {
            auto entries = group.find("hooks");
            if (entries == group.end() || !isArrayOfObjects(*entries))
                continue;
            for (Json& entry : *entries) {
                const auto current = entry.find("command");
                if (current == entry.end() || !current->is_string())
                    continue;
                const std::string text = current->get<std::string>();
                const auto timeout = entry.find("timeout");
                // Only SessionEnd has its timeout corrected: this command with a timeout of 8 is
                // set to 3, while one with 2 stays.
                const bool longEnd = sessionEnd && text == command && timeout != entry.end() &&
                                     timeout->is_number_integer() && timeout->get<std::int64_t>() > 3;
                if (text == bare || longEnd) {
                    entry["command"] = command;
                    if (sessionEnd)
                        entry["timeout"] = 3;
                    changed = true;
                }
                // Tested after the rewrite above, so a converted entry counts as present and no
                // second one is added.
                if (entry["command"] == command)
                    present = true;
            }
        }
        if (!present) {
            Json group = {{"hooks", Json::array({{{"type", "command"}, {"command", command}, {"timeout", hook.timeout}}})}};
            if (hook.matcher)
                group["matcher"] = hook.matcher;
            groups.push_back(std::move(group));
            changed = true;
        }
        hooks[hook.event] = std::move(groups);
    }
    if (!changed)
        return;
    document["hooks"] = std::move(hooks);
    // A hooks.json that is a link is written where it points.
    fs::path written = file;
    // A new file is readable and writable by its owner only. An existing one keeps its permission
    // bits, read with stat() so that a link's target counts.
    unsigned mode = 0600;
    if (fs::is_symlink(file, ec))
        written = fs::weakly_canonical(file);
    struct stat info {};
    if (::stat(written.c_str(), &info) == 0)
        mode = info.st_mode & 07777;
    const crew::Status status = crew::replaceFileContents(written.string(), document.dump(2) + "\n", mode);
    if (status.failed())
        throw std::runtime_error(status.message());
}

// Grok is registered through its own command. For the others the app's program runs with
// connect-ai, the key of the choice and its own path; the key is the label in lower case, except
// for Gemini, where it is spelled out.
QString connectMCP(AIChoice choice) {
    const std::optional<QString> program = Hub::program();
    if (!program)
        throw SetupError::noPlugin();
    if (choice == AIChoice::grok) {
        run(QStringLiteral("grok"),
            {QStringLiteral("mcp"), QStringLiteral("add"), kMarketplace, QStringLiteral("--"), *program,
             QStringLiteral("david")});
    } else {
        const QString key = choice == AIChoice::gemini ? QStringLiteral("gemini") : text(choice).toLower();
        runProgram(*program, {QStringLiteral("connect-ai"), key, *program});
    }
    return QStringLiteral("Ombrel was added to your MCP settings. Reopen ") + text(choice) +
           QStringLiteral(" to load it.");
}

// As this is a coroutine, the error is stored in the task and reaches whoever awaits it.
// codexDesktop() returns nothing here, so each call ends that way.
QCoro::Task<> openCodexForOmbrel(bool alreadyConnected) {
    Q_UNUSED(alreadyConnected);
    // Without the desktop app there is nothing to reopen.
    if (!codexDesktop())
        throw SetupError::missing(QStringLiteral("Codex desktop"));
    co_return;
}

}  // namespace Installer

}  // namespace ombrel
