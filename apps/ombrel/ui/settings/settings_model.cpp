/*
 * Turns the Store's state into the values the settings popover binds to and hands each edit back
 * to the Store. The model keeps no copy: getters read the Store on every call, and the signals
 * listed below say when the shown values may have changed. Without a Store the getters fall back
 * to plain defaults and the setters do nothing. The receiver picker rests on two parallel lists,
 * labels and tags, which must stay in step.
 */
#include "settings/settings_model.h"

#include "choices.h"
#include "pieces/ombrel_ui.h"
#include "store.h"

namespace ombrel {

namespace {

// What this model shows changes with these.
const std::vector<StoreViewModel::StoreSignal> kSettingsFollows = {
    &Store::statusChanged,
    &Store::busyChanged,
    &Store::appearanceChanged,
    &Store::plainChanged,
    &Store::onTopChanged,
    &Store::setupDoneChanged,
};

}  // namespace

SettingsModel::SettingsModel(QObject* parent) : StoreViewModel(kSettingsFollows, parent) {}

SettingsModel::SettingsModel(Store& store, QObject* parent) : StoreViewModel(kSettingsFollows, store, parent) {}

// The order has to match allAppearances(), because the index is looked up there and not in these
// labels.
QStringList SettingsModel::appearances() const {
    return {tr("System"), tr("Light"), tr("Dark")};
}

int SettingsModel::appearanceIndex() const {
    return store_ ? int(allAppearances().indexOf(store_->appearance())) : 0;
}

// An index outside the list, such as the -1 of a picker with no selection, leaves the appearance
// as it is.
void SettingsModel::setAppearanceIndex(int index) {
    const QList<Appearance> all = allAppearances();
    if (store_ && index >= 0 && index < all.size())
        store_->setAppearance(all[index]);
}

bool SettingsModel::plain() const {
    return store_ && store_->plain();
}

void SettingsModel::setPlain(bool value) {
    if (store_)
        store_->setPlain(value);
}

bool SettingsModel::onTop() const {
    return store_ && store_->onTop();
}

void SettingsModel::setOnTop(bool value) {
    if (store_)
        store_->setOnTop(value);
}

QStringList SettingsModel::receiverEntries() const {
    QStringList out{tr("Automatic by chat")};
    if (store_)
        for (const Session& session : store_->receiverSessions())
            out.append(tr("Always ") + session.name);
    out.append(tr("Inbox only"));
    return out;
}

// One tag for each label of receiverEntries(), in the same order: 0 for automatic, a session's
// pid, and -1 for inbox only. Sessions with pids 41 and 57 give 0, 41, 57, -1, so a choice of 57
// is index 2.
QVariantList SettingsModel::receiverTags() const {
    QVariantList out{qint64(0)};
    if (store_)
        for (const Session& session : store_->receiverSessions())
            out.append(session.pid);
    out.append(qint64(-1));
    return out;
}

int SettingsModel::receiverIndex() const {
    if (!store_)
        return 0;
    const qint64 choice = store_->receiverChoice();
    const QVariantList tags = receiverTags();
    for (int i = 0; i < tags.size(); ++i)
        if (tags[i].toLongLong() == choice)
            return i;
    // A choice with no entry reads as the first.
    return 0;
}

bool SettingsModel::receiverEnabled() const {
    return store_ && store_->status() && !store_->busy();
}

QString SettingsModel::receiverFooter() const {
    return store_ ? store_->receivingNote() : QString();
}

// setUpAI() clears setupDone, so it also hides the help section until setup is finished again.
bool SettingsModel::helpShown() const {
    return store_ && store_->status() && store_->status()->signedIn && store_->setupDone();
}

bool SettingsModel::accountShown() const {
    return store_ && store_->status();
}

QString SettingsModel::connectionText() const {
    return accountShown() && store_->status()->connected ? tr("Connected") : tr("Not connected");
}

bool SettingsModel::signOutShown() const {
    return accountShown() && store_->status()->signedIn;
}

// The tags are built anew, so the index is resolved against the sessions of this moment.
void SettingsModel::chooseReceiver(int index) {
    const QVariantList tags = receiverTags();
    if (!store_ || !receiverEnabled() || index < 0 || index >= tags.size())
        return;
    store_->chooseReceiver(tags[index].toLongLong());
}

void SettingsModel::setUpAI() {
    if (store_)
        store_->setSetupDone(false);
}

void SettingsModel::replayGuide() {
    if (store_ && helpShown())
        store_->replayGuide();
}

void SettingsModel::signOut() {
    if (store_ && signOutShown())
        store_->signOut();
}

}  // namespace ombrel

#include "moc_settings_model.cpp"
