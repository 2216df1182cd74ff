/*
 * Runs real hub processes in folders that belong to one test, and ends them afterwards. The
 * constructor makes the folders and points the environment and the app's install root at them; a
 * started process inherits the environment of that moment, so later settings reach only hubs
 * started later. Hubs make themselves known through hub.json in the state folder: startOldHub()
 * waits for it, and endHubs() takes from it the pid of a hub the test did not start itself.
 */
#include "hub_process.h"
#include "build_paths.h"

#include "hub_client.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

namespace testing_support {

using Json = nlohmann::json;

bool announceWorkChanged(const std::optional<ombrel::HubAddress>& address) {
    if (!address)
        return false;
    httplib::Client c("127.0.0.1", int(address->port));
    c.set_read_timeout(30);
    httplib::Headers auth{{"Authorization", "Bearer " + address->token.toStdString()}};
    const auto r = c.Post("/work-changed", auth, "{}", "application/json");
    // The result is empty when no answer came at all, so it is tested before its status is read.
    return r && r->status == 200;
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still passes
// that test, so its state is then read from /proc.
bool processGone(qint64 pid) {
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // spaces or parentheses, so the last one counts. In "4242 (a) b) Z 1" it is at index 10, and
    // index 12 gives Z.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.mid(close + 2, 1) == "Z";
}

bool waitGone(qint64 pid, double seconds) {
    return QTest::qWaitFor([pid] { return processGone(pid); }, int(seconds * 1000));
}

HubPlace::HubPlace() {
    EXPECT_TRUE(dir_.isValid());
    QDir().mkpath(state());
    QDir().mkpath(home());
    QDir().mkpath(path(QStringLiteral("config")));
    QDir().mkpath(path(QStringLiteral("install")));
    env_.set("HOME", QFile::encodeName(home()));
    env_.set("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    env_.set("KELVRA_DAVID_LISTENER_HOME", QFile::encodeName(state()));
    env_.set("KELVRA_DAVID_AUTO_SIGN_IN", "0");
    // No team server unless a test sets one: a port nothing listens on.
    env_.set("KELVRA_DAVID_URL", "http://127.0.0.1:9");
    // This setting is static, not part of the place, so the destructor has to clear it for the
    // next test.
    ombrel::Hub::setInstallRoot(path(QStringLiteral("install")));
}

// May be called more than once, as a fixture's TearDown does before the destructor calls it again.
void HubPlace::endHubs() {
    if (const auto published = hubJson(); published && published->is_object()) {
        // Only a hub: a test may write any pid into hub.json.
        const auto pid = published->value("pid", Json());
        // A pid of 0 or below would make kill() address whole process groups, and 1 is the init
        // process, so both are refused before the hub check.
        if (pid.is_number_integer() && pid.get<qint64>() > 1 && ombrel::Hub::isHubProcess(pid.get<qint64>()))
            pids_.push_back(pid.get<qint64>());
    }
    // All hubs get TERM before the first wait, so they shut down side by side rather than one
    // after another.
    for (qint64 pid : pids_)
        if (!processGone(pid))
            ::kill(pid_t(pid), SIGTERM);
    for (qint64 pid : pids_)
        if (!waitGone(pid))
            ::kill(pid_t(pid), SIGKILL);
    // Forgotten once ended, since the system may give the same pid to another process before the
    // next call.
    pids_.clear();
}

HubPlace::~HubPlace() {
    for (auto& chat : chats_) {
        chat->kill();
        chat->waitForFinished();
    }
    endHubs();
    for (auto& child : children_) {
        child->terminate();
        if (!child->waitForFinished(10000))
            child->kill();
        child->waitForFinished(10000);
    }
    ombrel::Hub::setInstallRoot(std::nullopt);
}

void HubPlace::forApp(const std::string& server) {
    for (const char* name : {"run", "state-home", "cache"})
        QDir().mkpath(path(QString::fromLatin1(name)));
    // A runtime folder must be open to its owner only, and programs may refuse one that is not.
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_.set("XDG_RUNTIME_DIR", QFile::encodeName(path(QStringLiteral("run"))));
    env_.set("XDG_STATE_HOME", QFile::encodeName(path(QStringLiteral("state-home"))));
    env_.set("XDG_CACHE_HOME", QFile::encodeName(path(QStringLiteral("cache"))));
    // Replaces the dead address from the constructor, so this has to run before the app starts its
    // hub.
    env_.set("KELVRA_DAVID_URL", QByteArray::fromStdString(server));
    env_.set("KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"scale":0.1})");
}

void HubPlace::carry(const QString& program) {
    QDir().mkpath(path(QStringLiteral("install/libexec")));
    // A symbolic link, not a copy. Linking fails when the name already exists, so a place can
    // carry only one program this way.
    ASSERT_TRUE(QFile::link(program, path(QStringLiteral("install/libexec/kelvra-teams"))));
}

void HubPlace::carryScript(const QByteArray& script, bool executable) {
    QDir().mkpath(path(QStringLiteral("install/share/ombrel")));
    QFile file(path(QStringLiteral("install/share/ombrel/kelvra-teams")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(script);
    // Closed first, so that the whole script is on disk and no longer open for writing when
    // something runs it.
    file.close();
    file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   : QFile::ReadOwner | QFile::WriteOwner);
}

void HubPlace::browseWithCurl() {
    const QString bin = path(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile browser(bin + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(browser.open(QIODevice::WriteOnly));
    browser.write("#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
    browser.close();
    browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The old PATH stays behind the new folder, so the script still finds curl and other programs
    // resolve as before.
    env_.set("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));
}

std::optional<nlohmann::json> HubPlace::hubJson() const {
    QFile file(state() + QStringLiteral("/hub.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With exceptions off, text that does not parse gives a discarded value, which is no object. A
    // caller that polls while the file is half written thus gets none and can try again.
    nlohmann::json j = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    return j;
}

void HubPlace::writeHubJson(const QByteArray& text) const {
    QFile file(state() + QStringLiteral("/hub.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

qint64 HubPlace::startOldHub(const QByteArray& version) {
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_HUB_VERSION"), QString::fromLatin1(version));
    child->setProcessEnvironment(environment);
    child->setProgram(testing_support::oldHubProgram());
    child->setArguments({QStringLiteral("hub")});
    child->setStandardOutputFile(QProcess::nullDevice());
    child->setStandardErrorFile(QProcess::nullDevice());
    child->start();
    EXPECT_TRUE(child->waitForStarted());
    const qint64 pid = child->processId();
    children_.push_back(std::move(child));
    // Comparing pids makes sure that hub.json comes from this child and was not left by an earlier
    // hub.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto published = hubJson();
            return published && published->value("pid", 0LL) == pid;
        },
        10000))
        << "the older hub never wrote hub.json";
    return pid;
}

qint64 HubPlace::chatWithDavidOn(const QString& program, const QString& folder) {
    auto chat = std::make_unique<QProcess>();
    // The process does nothing but lend its pid to the session, and it ends by itself after 120
    // seconds.
    chat->start(QStringLiteral("/bin/sleep"), {QStringLiteral("120")});
    EXPECT_TRUE(chat->waitForStarted());
    const qint64 pid = chat->processId();
    chats_.push_back(std::move(chat));
    const QString cwd = path(folder);
    // The folder must exist before the hook starts in it.
    QDir().mkpath(cwd);
    QProcess hook;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The hook learns the chat's pid from this variable, while its input carries a session id made
    // from the same number: pid 4242 gives "s-4242".
    env.insert(QStringLiteral("KELVRA_DAVID_SESSION"), QString::number(pid));
    hook.setProcessEnvironment(env);
    hook.setWorkingDirectory(cwd);
    hook.start(program, {QStringLiteral("prompt")});
    const nlohmann::json input = {{"session_id", "s-" + std::to_string(pid)},
                                  {"prompt", "ob, check my inbox"},
                                  {"cwd", cwd.toStdString()},
                                  {"hook_event_name", "UserPromptSubmit"}};
    hook.write(QByteArray::fromStdString(input.dump()));
    // Ends the hook's standard input, so a hook that reads to the end of it does not wait for
    // more.
    hook.closeWriteChannel();
    EXPECT_TRUE(hook.waitForFinished(30000));
    EXPECT_EQ(hook.exitCode(), 0) << hook.readAllStandardError().toStdString();
    return pid;
}

}  // namespace testing_support
