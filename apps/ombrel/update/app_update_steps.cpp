/*
 * Passes the Store's update steps on to the Updater and the functions in updates, and translates
 * what they throw. The task steps go through translated() and relaunch() catches for itself; both
 * ways an UpdateError or UpdateFailure leaves as an UpdateStepError. The steps build on one
 * another: the path from download() is the archive stage() takes, and the path from stage() is the
 * staged tree of relaunch().
 */
#include "app_update_steps.h"

#include <QCoreApplication>

namespace ombrel {

namespace {

UpdateStepError stepError(const UpdateError& error) {
    return UpdateStepError(error.text());
}

UpdateStepError stepError(const UpdateFailure& failure) {
    return UpdateStepError(failure.text(), true);
}

// The task's result, its failures in the Store's terms; Stopped passes.
template <class T>
QCoro::Task<T> translated(QCoro::Task<T> task) {
    // Set in both handlers, so it holds a value wherever the throw at the end is reached: success
    // returns inside the try, and other exceptions pass through uncaught.
    std::optional<UpdateStepError> error;
    try {
        co_return co_await std::move(task);
    } catch (const UpdateError& e) {
        error = stepError(e);
    } catch (const UpdateFailure& e) {
        error = stepError(e);
    }
    throw *error;
}

}  // namespace

AppUpdateSteps::AppUpdateSteps() = default;
AppUpdateSteps::~AppUpdateSteps() = default;

std::optional<QString> AppUpdateSteps::currentVersion() {
    return updates::currentVersion();
}

QCoro::Task<std::optional<UpdateOffer>> AppUpdateSteps::check() {
    return translated(updater_.check());
}

std::optional<QString> AppUpdateSteps::replaceable() {
    return updates::replaceable();
}

QString AppUpdateSteps::cannotReplace() {
    return UpdateError::cannotReplace().text();
}

QCoro::Task<QString> AppUpdateSteps::download(UpdateOffer offer) {
    return translated(updater_.download(std::move(offer)));
}

QCoro::Task<QString> AppUpdateSteps::stage(QString archive, UpdateOffer offer, QString install) {
    return translated(updater_.stage(std::move(archive), std::move(offer), std::move(install)));
}

void AppUpdateSteps::relaunch(const QString& install, const QString& staged) {
    try {
        // The two paths change places here: updates::relaunch() takes the staged tree first and
        // the install second.
        updates::relaunch(staged, install, QCoreApplication::applicationPid());
    } catch (const UpdateError& e) {
        throw stepError(e);
    } catch (const UpdateFailure& e) {
        throw stepError(e);
    }
}

void AppUpdateSteps::quit() {
    // Queued: the Store's task finishes first; a tray keeps nothing alive.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

QCoro::Task<> AppUpdateSteps::pause(std::chrono::seconds duration) {
    co_await waits_.sleep(duration);
}

}  // namespace ombrel
