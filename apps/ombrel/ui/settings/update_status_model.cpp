/*
 * Derives the update rows from optional values in the Store: an offer, the progress text of an
 * install and the last problem. With no offer the check row shows; with an offer the install
 * button shows until an install starts and progress takes its place. A problem shows independently
 * of these. The two actions only forward to the Store, whose signals bring the result back.
 */
#include "settings/update_status_model.h"

#include "pieces/ombrel_ui.h"
#include "store.h"

namespace ombrel {

namespace {

// What this model shows changes with these.
const std::vector<StoreViewModel::StoreSignal> kUpdateStatusFollows = {
    &Store::updateChanged,
    &Store::updatingChanged,
    &Store::updateProblemChanged,
    &Store::updateCheckedChanged,
    &Store::updateCheckFailedChanged,
};

}  // namespace

UpdateStatusModel::UpdateStatusModel(QObject* parent) : StoreViewModel(kUpdateStatusFollows, parent) {}

UpdateStatusModel::UpdateStatusModel(Store& store, QObject* parent) : StoreViewModel(kUpdateStatusFollows, store, parent) {}

QString UpdateStatusModel::version() const {
    const std::optional<QString> version = store_ ? store_->appVersion() : std::nullopt;
    return version ? *version : tr("Development build");
}

bool UpdateStatusModel::checkShown() const {
    return store_ && !store_->update();
}

// The offer itself is not looked at, so this text only makes sense while checkShown() is true.
QString UpdateStatusModel::checkStatus() const {
    if (!store_ || !store_->updateChecked())
        return tr("Not checked yet");
    // A check that failed proves nothing: only a check that answered may
    // say the app is up to date.
    if (store_->updateCheckFailed())
        return tr("Could not check for updates");
    return tr("Ombrel is up to date");
}

// Tests whether the optional holds a value, not its text: an empty progress string still shows the
// row.
bool UpdateStatusModel::progressShown() const {
    return store_ && store_->updating();
}

QString UpdateStatusModel::progressText() const {
    return store_ ? store_->updating().value_or(QString()) : QString();
}

bool UpdateStatusModel::installShown() const {
    return store_ && store_->update() && !store_->updating();
}

// The version is read only after the offer is known to exist; without one the title is empty.
QString UpdateStatusModel::installTitle() const {
    return store_ && store_->update() ? tr("Install Ombrel ") + store_->update()->version : QString();
}

bool UpdateStatusModel::problemShown() const {
    return store_ && store_->updateProblem();
}

QString UpdateStatusModel::problem() const {
    return store_ ? store_->updateProblem().value_or(QString()) : QString();
}

void UpdateStatusModel::install() {
    if (store_)
        store_->installUpdate();
}

void UpdateStatusModel::checkNow() {
    // Nothing keeps the task: the Store's properties carry its outcome.
    if (store_)
        store_->checkForUpdate();
}

}  // namespace ombrel

#include "moc_update_status_model.cpp"
