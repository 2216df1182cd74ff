// What the Store asks of the updater: the installed version, a check of the
// update list, and the steps of an install. The Store keeps the rules (when
// to check, what to show, one install at a time); the steps themselves live
// with the updater, and tests give the Store steps of their own.
#pragma once

#include "choices.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

namespace ombrel {

// A step that failed, with the text the app shows. `quiet` marks a failure of
// the network itself (no connection, a time-out): after a check the Store
// shows nothing for it, while the updater's own errors are shown.
class UpdateStepError : public std::exception {
public:
    explicit UpdateStepError(QString text, bool quiet = false) : text_(std::move(text)), quiet_(quiet) {}
    const QString& text() const { return text_; }
    bool quiet() const { return quiet_; }
    const char* what() const noexcept override { return "update failure"; }

private:
    QString text_;
    bool quiet_;
};

class UpdateSteps {
public:
    virtual ~UpdateSteps() = default;

    // The installed version from the install tree's marker; none for a
    // development build, which never checks by itself.
    virtual std::optional<QString> currentVersion() = 0;
    // Throws UpdateStepError. A newer version on offer, else none (also
    // without a current version).
    virtual QCoro::Task<std::optional<UpdateOffer>> check() = 0;
    // The install folder when the app may replace itself there, else none.
    virtual std::optional<QString> replaceable() = 0;
    // The text when it may not.
    virtual QString cannotReplace() = 0;
    // Throws UpdateStepError. The downloaded archive, matching the offer.
    virtual QCoro::Task<QString> download(UpdateOffer offer) = 0;
    // Throws UpdateStepError. The staged tree beside `install`, checked against
    // the offer; the work runs off the main thread.
    virtual QCoro::Task<QString> stage(QString archive, UpdateOffer offer, QString install) = 0;
    // Throws UpdateStepError. Starts the swap that waits for the app to quit.
    virtual void relaunch(const QString& install, const QString& staged) = 0;
    // Ends the app, tray or not.
    virtual void quit() = 0;
    // The time between two checks of the watcher.
    virtual QCoro::Task<> pause(std::chrono::seconds duration) = 0;
};

}  // namespace ombrel
