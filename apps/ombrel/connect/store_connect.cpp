// The Store's side of connecting the assistant: it decides when the
// installer runs, runs it in the thread pool and turns its progress, results
// and errors into properties on the main thread.
#include "connect_relay.h"
#include "installer.h"
#include "store.h"

#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace ombrel {

namespace {

// What a job hands back: its text, or the text of its error. The job never
// throws, so a wait for it always ends. A destroyed Store does not wait for
// a job (a program it runs may take minutes): the job holds nothing of the
// Store, and its result is dropped.
struct Outcome {
    std::optional<QString> text;
    QString error;
};

template <class Work>
QFuture<Outcome> inPool(Work work) {
    return QtConcurrent::run([work = std::move(work)]() -> Outcome {
        try {
            return Outcome{work(), QString()};
        } catch (const std::exception& e) {
            return Outcome{std::nullopt, errorText(e)};
        } catch (...) {
            return Outcome{std::nullopt, QStringLiteral("Unknown error.")};
        }
    });
}

QString installedText(const QString& version) {
    return QStringLiteral("Kelvra David ") + version + QStringLiteral(" is installed in Claude Code.");
}

}  // namespace

void Store::connectAI() {
    const AIChoice choice = ai_;
    setConnectProblem(std::nullopt);
    setConnecting(QStringLiteral("Starting"));
    connectTask(choice);
}

QCoro::Task<> Store::connectTask(AIChoice choice) {
    std::shared_ptr<ConnectRelay> relay = relay_;
    Installer::Progress progress = [relay](const QString& text) {
        post(relay, [text](QObject* target) {
            if (auto* store = qobject_cast<Store*>(target))
                store->setConnecting(text);
        });
    };
    QFuture<Outcome> job = inPool([choice, progress]() -> QString {
        switch (choice) {
        case AIChoice::claudeCode:
            return Installer::connectClaude(progress);
        case AIChoice::codex:
            return Installer::connectCodex(progress);
        case AIChoice::other:
            return QString();
        case AIChoice::gemini:
        case AIChoice::antigravity:
        case AIChoice::cursor:
        case AIChoice::grok:
            break;
        }
        return Installer::connectMCP(choice);
    });
    co_await waits_.finished(job, Waits::AtStop::leave);
    const Outcome outcome = job.result();
    setConnecting(std::nullopt);
    if (outcome.text)
        editConnectedAIs([&](QMap<AIChoice, QString>& map) { map.insert(choice, *outcome.text); });
    else
        setConnectProblem(outcome.error);
}

void Store::openCodexForOmbrel() {
    setConnecting(QStringLiteral("Opening Codex"));
    setConnectProblem(std::nullopt);
    const bool already = status_ && status_->codexIdleDelivery.value_or(false);
    openCodexTask(already);
}

QCoro::Task<> Store::openCodexTask(bool alreadyConnected) {
    try {
        co_await Installer::openCodexForOmbrel(alreadyConnected);
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        setConnectProblem(ombrel::errorText(e));
    }
    setConnecting(std::nullopt);
}

void Store::checkAI() {
    if (connectedAIs_.contains(AIChoice::claudeCode))
        return;
    const std::optional<QString> version = Installer::bundledVersion();
    if (!version)
        return;
    checkTask(*version);
}

QCoro::Task<> Store::checkTask(QString version) {
    QFuture<Outcome> job = inPool([version]() -> QString {
        const QByteArray list = Installer::run(QStringLiteral("claude"),
                                               {QStringLiteral("plugin"), QStringLiteral("list"), QStringLiteral("--json")});
        if (!pluginReady(list, version))
            throw SetupError::failed(QString());
        return QString();
    });
    co_await waits_.finished(job, Waits::AtStop::leave);
    if (job.result().text && !connectedAIs_.contains(AIChoice::claudeCode))
        editConnectedAIs([&](QMap<AIChoice, QString>& map) { map.insert(AIChoice::claudeCode, installedText(version)); });
}

void Store::refreshPluginAfterUpdate() {
    const std::optional<QString> version = Installer::bundledVersion();
    if (!version)
        return;
    if (!QFileInfo::exists(Installer::placedFolder()))
        return;
    if (preferences_.text("pluginRefreshed") == version)
        return;
    refreshTask(*version);
}

QCoro::Task<> Store::refreshTask(QString version) {
    QFuture<Outcome> job = inPool([version]() -> QString {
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
        return version;
    });
    co_await waits_.finished(job, Waits::AtStop::leave);
    if (job.result().text)
        preferences_.set("pluginRefreshed", version);
}

}  // namespace ombrel
