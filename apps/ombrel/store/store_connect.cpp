// The Store's side of connecting the assistant: it decides when the
// installer's steps run, runs the blocking ones in the thread pool and turns
// their progress, results and errors into properties on the main thread.
#include "connect_relay.h"
#include "connect_steps.h"
#include "store.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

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
            return Outcome{std::nullopt, QString::fromUtf8(e.what())};
        } catch (...) {
            return Outcome{std::nullopt, QStringLiteral("Unknown error.")};
        }
    });
}

QString installedText(const QString& version) {
    return QStringLiteral("Kelvra David ") + version + QStringLiteral(" is installed in Claude Code.");
}

}  // namespace

void Store::setConnectSteps(std::shared_ptr<ConnectSteps> steps) {
    connectSteps_ = std::move(steps);
}

void Store::connectAI() {
    if (!connectSteps_)
        return;
    const AIChoice choice = ai_;
    setConnectProblem(std::nullopt);
    setConnecting(QStringLiteral("Starting"));
    connectTask(choice);
}

QCoro::Task<> Store::connectTask(AIChoice choice) {
    std::shared_ptr<ConnectRelay> relay = relay_;
    ConnectSteps::Progress progress = [relay](const QString& text) {
        post(relay, [text](QObject* target) {
            if (auto* store = qobject_cast<Store*>(target))
                store->setConnecting(text);
        });
    };
    QFuture<Outcome> job = inPool([steps = connectSteps_, choice, progress]() -> QString {
        return steps->connect(choice, progress);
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
    if (!connectSteps_)
        return;
    setConnecting(QStringLiteral("Opening Codex"));
    setConnectProblem(std::nullopt);
    const bool already = status_ && status_->codexIdleDelivery.value_or(false);
    openCodexTask(already);
}

QCoro::Task<> Store::openCodexTask(bool alreadyConnected) {
    try {
        co_await connectSteps_->openCodex(alreadyConnected);
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        setConnectProblem(QString::fromUtf8(e.what()));
    }
    setConnecting(std::nullopt);
}

void Store::checkAI() {
    if (!connectSteps_ || connectedAIs_.contains(AIChoice::claudeCode))
        return;
    const std::optional<QString> version = connectSteps_->pluginVersion();
    if (!version)
        return;
    checkTask(*version);
}

QCoro::Task<> Store::checkTask(QString version) {
    QFuture<Outcome> job = inPool([steps = connectSteps_, version]() -> QString {
        if (!steps->pluginReady(version))
            throw std::runtime_error("not ready");
        return QString();
    });
    co_await waits_.finished(job, Waits::AtStop::leave);
    if (job.result().text && !connectedAIs_.contains(AIChoice::claudeCode))
        editConnectedAIs([&](QMap<AIChoice, QString>& map) { map.insert(AIChoice::claudeCode, installedText(version)); });
}

void Store::refreshPluginAfterUpdate() {
    if (!connectSteps_)
        return;
    const std::optional<QString> version = connectSteps_->pluginVersion();
    if (!version)
        return;
    if (!connectSteps_->pluginPlaced())
        return;
    if (preferences_.text("pluginRefreshed") == version)
        return;
    refreshTask(*version);
}

QCoro::Task<> Store::refreshTask(QString version) {
    QFuture<Outcome> job = inPool([steps = connectSteps_, version]() -> QString {
        steps->refreshPlugin(version);
        return version;
    });
    co_await waits_.finished(job, Waits::AtStop::leave);
    if (job.result().text)
        preferences_.set("pluginRefreshed", version);
}

}  // namespace ombrel
