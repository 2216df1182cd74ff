// The Store's side of the app's updates: when to check, what a check leaves
// on screen, and one install at a time from download to the quit. The steps
// themselves are the updater's (update_steps.h).
#include "store.h"

#include <QFile>

namespace ombrel {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kBetweenChecks = 6h;

QString downloadingText(const QString& version) {
    return QStringLiteral("Downloading Ombrel ") + version;
}

}  // namespace

void Store::setUpdateSteps(std::unique_ptr<UpdateSteps> steps) {
    steps_ = std::move(steps);
}

std::optional<QString> Store::appVersion() const {
    return steps_ ? steps_->currentVersion() : std::nullopt;
}

QCoro::Task<> Store::checkForUpdate() {
    // An install under way owns the update state until it ends.
    if (updating_)
        co_return;
    std::optional<UpdateOffer> offer;
    std::optional<UpdateStepError> failure;
    try {
        if (steps_)
            offer = co_await steps_->check();
    } catch (const Stopped&) {
        throw;
    } catch (const UpdateStepError& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = UpdateStepError(QString::fromUtf8(error.what()), true);
    }
    if (!failure) {
        setUpdate(std::move(offer));
        setUpdateProblem(std::nullopt);
    } else if (!failure->quiet()) {
        setUpdateProblem(failure->text());
    }
    // A failure keeps what was shown, but it is no proof of being up to date.
    setUpdateCheckFailed(failure.has_value());
    setUpdateChecked(QDateTime::currentDateTimeUtc());
}

QCoro::Task<> Store::watchForUpdates() {
    // A development build (no install marker) never checks by itself.
    if (!steps_ || !steps_->currentVersion())
        co_return;
    for (;;) {
        co_await checkForUpdate();
        co_await steps_->pause(kBetweenChecks);
    }
}

void Store::installUpdate() {
    if (!update_ || updating_ || !steps_)
        return;
    const std::optional<QString> install = steps_->replaceable();
    if (!install) {
        setUpdateProblem(steps_->cannotReplace());
        return;
    }
    setUpdateProblem(std::nullopt);
    setUpdating(downloadingText(update_->version));
    installTask(*update_, *install);
}

QCoro::Task<> Store::installTask(UpdateOffer offer, QString install) {
    QString problem;
    try {
        const QString archive = co_await steps_->download(offer);
        setUpdating(QStringLiteral("Checking the download"));
        // A failed staging keeps the archive; the next install downloads it
        // again over it.
        const QString staged = co_await steps_->stage(archive, offer, install);
        QFile::remove(archive);
        setUpdating(QStringLiteral("Restarting Ombrel"));
        steps_->relaunch(install, staged);
        // The swap waits for this process to end; "Restarting Ombrel" stays
        // on screen until it does.
        steps_->quit();
        co_return;
    } catch (const Stopped&) {
        throw;
    } catch (const UpdateStepError& error) {
        problem = error.text();
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    setUpdating(std::nullopt);
    setUpdateProblem(problem);
}

}  // namespace ombrel
