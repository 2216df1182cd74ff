/*
 * Turns the Store's invitations into rows of plain text for QML and passes a user's answer back to
 * the Store. Rows are built afresh on each read, and an answer is looked up by id among the
 * invitations present at that moment.
 */
#include "settings/invitations_model.h"

#include "pieces/ombrel_ui.h"
#include "pieces/system_clock.h"
#include "store.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace ombrel {

namespace {

// What this model shows changes with these.
const std::vector<StoreViewModel::StoreSignal> kInvitationsFollows = {&Store::threadsChanged, &Store::busyChanged};

}  // namespace

InvitationsModel::InvitationsModel(QObject* parent) : StoreViewModel(kInvitationsFollows, parent), now_(systemNow) {}

// An empty clock falls back to the system's.
InvitationsModel::InvitationsModel(Store& store, Clock now, QObject* parent)
    : StoreViewModel(kInvitationsFollows, store, parent), now_(now ? std::move(now) : Clock(systemNow)) {}

qint64 InvitationsModel::daysLeft(double expires, double now) {
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    constexpr qint64 least = std::numeric_limits<qint64>::min();
    // A started day counts as whole: 90000 s left is about 1.04 days and gives 2, while exactly
    // 86400 s gives 1.
    const double days = std::ceil((expires - now) / 86400);
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(days))
        return most;
    // 2^63 as a double: the first value that no longer fits.
    if (days >= 9223372036854775808.0)
        return most;
    // -2^63 itself still fits, so only values below it are clamped.
    if (days < -9223372036854775808.0)
        return least;
    return qint64(days);
}

QString InvitationsModel::detail(const Invitation& invitation, double now) {
    QStringList parts;
    if (invitation.from && !invitation.from->isEmpty()) {
        if (invitation.from->startsWith(u'@'))
            parts.append(tr("From ") + *invitation.from);
        else
            parts.append(tr("From a former member"));
    }
    // One day left, zero and a time already past all read as expiring today.
    const qint64 days = daysLeft(invitation.expires, now);
    if (days >= 2)
        parts.append(tr("Expires in ") + QString::number(days) + tr(" days"));
    else
        parts.append(tr("Expires today"));
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString InvitationsModel::emptyText() const {
    return tr("No invitations right now. When someone invites your email to a team, it shows up here.");
}

QList<Invitation> InvitationsModel::invitations() const {
    if (!store_ || !store_->threads() || !store_->threads()->invitations)
        return {};
    return *store_->threads()->invitations;
}

QVariantList InvitationsModel::rows() const {
    QVariantList out;
    // Read once, so that all rows count from the same moment.
    const double now = now_();
    for (const Invitation& invitation : invitations())
        out.append(QVariantMap{
            {QStringLiteral("id"), invitation.id},
            {QStringLiteral("team"), invitation.team},
            {QStringLiteral("detail"), detail(invitation, now)},
        });
    return out;
}

bool InvitationsModel::rowsEnabled() const {
    return store_ && !store_->busy();
}

void InvitationsModel::accept(const QString& id) {
    answer(id, true);
}

void InvitationsModel::decline(const QString& id) {
    answer(id, false);
}

void InvitationsModel::answer(const QString& id, bool join) {
    // Also guarantees a Store for the call below, and ignores clicks while it is busy.
    if (!rowsEnabled())
        return;
    // Walks a copy of the list, so the reference stays valid even if answering changes the Store's
    // own. An id no longer listed does nothing.
    for (const Invitation& invitation : invitations())
        if (invitation.id == id) {
            store_->answer(invitation, join);
            return;
        }
}

}  // namespace ombrel

#include "moc_invitations_model.cpp"
