#include "environment_model.h"

#include "environment.h"
#include "store.h"

namespace ombrel {

EnvironmentModel::EnvironmentModel(QObject* parent)
    : StoreViewModel({&Store::environmentChanged, &Store::placeChanged}, parent) {}

EnvironmentModel::EnvironmentModel(Store& store, QObject* parent)
    : StoreViewModel({&Store::environmentChanged, &Store::placeChanged}, store, parent) {
    follow();
}

void EnvironmentModel::componentComplete() {
    StoreViewModel::componentComplete();
    if (store_)
        follow();
}

void EnvironmentModel::follow() {
    // Only a change to true counts: a flag already set when the pane comes
    // on screen opens nothing.
    connect(store_.data(), &Store::guideStartsNewTeamChanged, this, [this] {
        if (!store_ || !store_->guideStartsNewTeam())
            return;
        store_->setGuideStartsNewTeam(false);
        newTeam();
    });
}

QString EnvironmentModel::shownTeam() const {
    if (!store_ || !store_->environment() || !store_->place())
        return {};
    for (const EnvironmentTeam& team : store_->environment()->david)
        if (team.id == *store_->place())
            return team.id;
    return {};
}

QString EnvironmentModel::emptyText() const {
    if (!store_ || !store_->environment())
        return tr("Loading");
    return tr("Start a team, or join one you are invited to");
}

void EnvironmentModel::newTeam() {
    if (creating_ || !store_)
        return;
    // The Store learns first: a sheet that opens at once reads whether the
    // guide coaches it as it opens.
    store_->newTeamOpened();
    creating_ = true;
    Q_EMIT changed();
}

void EnvironmentModel::sheetClosed() {
    if (!creating_ || !store_)
        return;
    creating_ = false;
    Q_EMIT changed();
    store_->newTeamClosed();
}

}  // namespace ombrel
