/*
 * Keeps the text of one responsibilities field, checks it against the limits and saves it through
 * the Store. setAreas() fills the field from a list and setText() takes the typing; entries()
 * splits the text anew on each read, so the check and the save work from the same list. save()
 * locks the model through sending_ and starts saveTask(), which ends in done() or in an error
 * text.
 */
#include "people/responsibilities_model.h"

#include "pieces/sheet_failure.h"
#include "store.h"
#include "typed_lists.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

namespace ombrel {

// The empty list means that no Store signals are followed.
ResponsibilitiesModel::ResponsibilitiesModel(QObject* parent) : StoreViewModel({}, parent) {}

ResponsibilitiesModel::ResponsibilitiesModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

// For example "vendor-approvals" and "billing" give "vendor approvals, billing". Each entry is
// copied in the loop because replace() changes the string itself.
QString ResponsibilitiesModel::fieldText(const QStringList& areas) {
    QStringList shown;
    for (QString area : areas)
        shown.append(area.replace(u'-', u' '));
    return shown.join(QStringLiteral(", "));
}

void ResponsibilitiesModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    team_ = team;
    Q_EMIT changed();
}

// Unlike the other setters this one has no check for an equal value: the same list set again must
// still drop typed text and an old error.
void ResponsibilitiesModel::setAreas(const QStringList& areas) {
    // The sheet starts again from these: nothing of an earlier opening stays.
    areas_ = areas;
    text_ = fieldText(areas);
    error_.reset();
    Q_EMIT changed();
}

void ResponsibilitiesModel::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    Q_EMIT changed();
}

QStringList ResponsibilitiesModel::entries() const {
    return responsibilityList(text_);
}

bool ResponsibilitiesModel::overLimits() const {
    return !responsibilitiesFit(entries());
}

// The limits come first. A failed save's error is hidden while the text is over them and shows
// again once it fits.
QString ResponsibilitiesModel::message() const {
    if (overLimits())
        return QStringLiteral("Enter up to 8 responsibilities of 40 characters each.");
    return error();
}

QString ResponsibilitiesModel::saveTitle() const {
    return sending_ ? QStringLiteral("Saving\u2026") : tr("Save");
}

QString ResponsibilitiesModel::explanation() const {
    return QStringLiteral("Name what you handle on this team. Separate responsibilities with commas.");
}

bool ResponsibilitiesModel::save() {
    if (!saveEnabled() || !store_)
        return false;
    // Set before the task is called, which runs at once up to its first suspension; from here
    // saveEnabled() turns a second save away.
    sending_ = true;
    error_.reset();
    Q_EMIT changed();
    // The entries as they stand: the spaces put for dashes stay spaces.
    saveTask(entries());
    return true;
}

QCoro::Task<void> ResponsibilitiesModel::saveTask(QStringList entries) {
    const QPointer<ResponsibilitiesModel> self(this);
    const QPointer<Store> store = store_;
    std::exception_ptr failure;
    try {
        co_await store->saveResponsibilities(team_, std::move(entries));
    } catch (const Stopped&) {
        // The Store is going: nothing is left to show it on.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The model may have been deleted during the wait, so no member is touched before this check.
    if (!self)
        co_return;
    if (failure) {
        error_ = sheetFailure(failure);
        sending_ = false;
        Q_EMIT changed();
        co_return;
    }
    // Sent while sending_ is still set, so a save() from a handler returns false. The handler may
    // delete the model, hence the check that follows.
    Q_EMIT done();
    if (!self)
        co_return;
    sending_ = false;
    Q_EMIT changed();
}

}  // namespace ombrel

#include "moc_responsibilities_model.cpp"
