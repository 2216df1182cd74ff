// The updater's steps as the app runs them: the Updater's check, download
// and staging, the install tree's version and place, the swap script, and
// the application's quit. The updater's refusals reach the Store with their
// texts; its other failures (the network's, a file's) as quiet ones, which a
// check does not show.
#pragma once

#include "update_steps.h"
#include "updater.h"
#include "waits.h"

namespace ombrel {

class AppUpdateSteps : public UpdateSteps {
public:
    AppUpdateSteps();
    ~AppUpdateSteps() override;

    Updater& updater() { return updater_; }

    std::optional<QString> currentVersion() override;
    QCoro::Task<std::optional<UpdateOffer>> check() override;
    std::optional<QString> replaceable() override;
    QString cannotReplace() override;
    QCoro::Task<QString> download(UpdateOffer offer) override;
    QCoro::Task<QString> stage(QString archive, UpdateOffer offer, QString install) override;
    void relaunch(const QString& install, const QString& staged) override;
    void quit() override;
    QCoro::Task<> pause(std::chrono::seconds duration) override;

private:
    Updater updater_;
    // Ends before the Updater: the watcher's pause is cut first.
    Waits waits_;
};

}  // namespace ombrel
