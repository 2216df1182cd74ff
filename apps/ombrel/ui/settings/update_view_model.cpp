/*
 * Words the offer of a new version for the update popover. Each text depends on shown(), which is
 * true only with both a Store and an offer, so the other methods may dereference both once it has
 * passed.
 */
#include "settings/update_view_model.h"

#include "pieces/ombrel_ui.h"
#include "store.h"

namespace ombrel {

namespace {

// What this model shows changes with these.
const std::vector<StoreViewModel::StoreSignal> kUpdateViewFollows = {&Store::updateChanged};

}  // namespace

UpdateViewModel::UpdateViewModel(QObject* parent) : StoreViewModel(kUpdateViewFollows, parent) {}

UpdateViewModel::UpdateViewModel(Store& store, QObject* parent) : StoreViewModel(kUpdateViewFollows, store, parent) {}

bool UpdateViewModel::shown() const {
    return store_ && store_->update();
}

QString UpdateViewModel::headline() const {
    return shown() ? tr("Ombrel %1 is ready").arg(store_->update()->version) : QString();
}

// With installed version 1.4 the text starts "You have 1.4."; a build that knows no version reads
// "You have an older version." instead.
QString UpdateViewModel::detail() const {
    if (!shown())
        return QString();
    const std::optional<QString> version = store_->appVersion();
    return tr("You have ") + (version ? *version : tr("an older version")) +
           tr(". Ombrel downloads it, checks it is a genuine Kelvra build, and restarts in under a minute.");
}

bool UpdateViewModel::notesShown() const {
    return shown() && !store_->update()->notes.isEmpty();
}

QString UpdateViewModel::notes() const {
    return shown() ? store_->update()->notes : QString();
}

}  // namespace ombrel

#include "moc_update_view_model.cpp"
