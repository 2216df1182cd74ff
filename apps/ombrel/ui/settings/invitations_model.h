// The model of InvitationsView, the invitations popover: the pending
// invitations of the thread list in the order received, each with its
// detail line (who invited, and the days left counted against the current
// time), Accept and Decline through the Store, and every row disabled while
// an action runs. InvitationsView.qml only lays these out.
#pragma once

#include "pieces/store_view_model.h"
#include "threads.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <functional>

namespace ombrel {

class Store;

class InvitationsModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int width READ width CONSTANT)
    Q_PROPERTY(QString header READ header CONSTANT)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    // Each row a map of id, team and detail.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool rowsEnabled READ rowsEnabled NOTIFY changed)
    Q_PROPERTY(QString acceptTitle READ acceptTitle CONSTANT)
    Q_PROPERTY(QString declineTitle READ declineTitle CONSTANT)

public:
    // Seconds since 1970, with fraction.
    using Clock = std::function<double()>;

    // Made by QML: the Store comes from the engine.
    explicit InvitationsModel(QObject* parent = nullptr);
    explicit InvitationsModel(Store& store, Clock now = nullptr, QObject* parent = nullptr);

    // The second line of an invitation's row at the time `now`.
    static QString detail(const Invitation& invitation, double now);
    // The whole days until `expires`, rounded up; a count beyond the 64-bit
    // range (or no number at all) is far away, never an overflow.
    static qint64 daysLeft(double expires, double now);

    int width() const { return 380; }
    QString header() const { return tr("Team invitations"); }
    bool empty() const { return invitations().isEmpty(); }
    QString emptyText() const;
    QList<Invitation> invitations() const;
    QVariantList rows() const;
    bool rowsEnabled() const;
    QString acceptTitle() const { return tr("Accept"); }
    QString declineTitle() const { return tr("Decline"); }

    Q_INVOKABLE void accept(const QString& id);
    Q_INVOKABLE void decline(const QString& id);

private:
    void answer(const QString& id, bool join);

    Clock now_;
};

}  // namespace ombrel
