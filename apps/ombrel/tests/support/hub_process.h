// Real hub processes for the app's tests: a private state folder and home,
// the carried program placed where the app looks for it, and every hub that
// a test made, or made the app start, sent TERM at the end.
#pragma once

#include "scoped_env.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace ombrel {
struct HubAddress;
}

namespace testing_support {

// Tells the hub at the address that the server's work changed, as its event
// stream would; true once the hub answered 200.
bool announceWorkChanged(const std::optional<ombrel::HubAddress>& address);

// Gone, or a zombie nobody reaps (the started hubs are not our children).
bool processGone(qint64 pid);
// Waits until the process is gone; false after the deadline.
bool waitGone(qint64 pid, double seconds = 10);

class HubPlace {
public:
    // Sets HOME, XDG_CONFIG_HOME and KELVRA_DAVID_LISTENER_HOME to folders of
    // its own, and points the app's program lookup at an install tree of its
    // own (empty until carry()).
    HubPlace();
    ~HubPlace();

    QString path(const QString& name) const { return dir_.filePath(name); }
    QString state() const { return path(QStringLiteral("state")); }
    QString home() const { return path(QStringLiteral("home")); }
    ScopedEnv& env() { return env_; }

    // The install tree carries this program as libexec/kelvra-teams.
    void carry(const QString& program);
    // Runtime, state and cache folders of its own and the team server at
    // `server`, as the app in a window needs them; the hub it starts waits a
    // tenth of its usual times.
    void forApp(const std::string& server);
    // The install tree carries a shell script as share/ombrel/kelvra-teams.
    void carryScript(const QByteArray& script, bool executable = true);

    // A browser stand-in first on PATH (this process's and so the hub's it
    // starts): it follows a link and its redirects, as a browser whose user
    // approves a sign-in does.
    void browseWithCurl();

    // hub.json of the state folder, when there is one.
    std::optional<nlohmann::json> hubJson() const;
    void writeHubJson(const QByteArray& text) const;

    // The fake older hub of the program's tests, as a child; hub.json names it.
    qint64 startOldHub(const QByteArray& version = "2.5.9");
    // A chat of an AI, standing in as a process that lives until the end,
    // whose `program prompt` hook run of a prompt that mentions the team
    // turns David on in it. Its name is the working folder's, made here.
    qint64 chatWithDavidOn(const QString& program, const QString& folder);
    // TERM at the end to this hub process too.
    void owns(qint64 pid) { pids_.push_back(pid); }
    // Ends the hubs now (TERM, then KILL after 10 s): the one hub.json
    // names and those owned.
    void endHubs();

private:
    QTemporaryDir dir_;
    ScopedEnv env_;
    std::vector<std::unique_ptr<QProcess>> children_;
    std::vector<std::unique_ptr<QProcess>> chats_;
    std::vector<qint64> pids_;
};

}  // namespace testing_support
