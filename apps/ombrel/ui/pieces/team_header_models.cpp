/*
 * Keeps what QML sets on a team header and takes the fold and pin states from the Store on every
 * read. A click only asks the Store for a change; the header shows it when the Store's signal
 * comes back as `changed`. Dragging is the exception: the model holds that state itself, from the
 * request until the system's drag loop ends, and a drop hands the Store the list's shown order.
 */
#include "pieces/team_header_models.h"

#include "store.h"
#include "team_order.h"

#include <QDrag>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QQuickItem>

namespace ombrel {

FoldHeaderModel::FoldHeaderModel(QObject* parent) : StoreViewModel({&Store::collapsedChanged}, parent) {}

FoldHeaderModel::FoldHeaderModel(Store& store, QObject* parent)
    : StoreViewModel({&Store::collapsedChanged}, store, parent) {}

// An equal value sends nothing, so a QML binding that writes the same value again does not wake
// every property.
template <class T>
void FoldHeaderModel::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

void FoldHeaderModel::setKey(const QString& value) {
    assign(key_, value);
}

void FoldHeaderModel::setLabel(const QString& value) {
    assign(label_, value);
}

void FoldHeaderModel::setUnseen(int value) {
    assign(unseen_, value);
}

void FoldHeaderModel::setPinned(bool value) {
    assign(pinned_, value);
}

// Without a Store the section counts as open.
bool FoldHeaderModel::folded() const {
    return store_ && store_->collapsed().contains(key_);
}

QString FoldHeaderModel::tooltip() const {
    return folded() ? tr("Show %1").arg(label_) : tr("Fold %1 away").arg(label_);
}

void FoldHeaderModel::toggle() {
    if (store_)
        store_->setExpanded(key_, folded());
}

PinButtonModel::PinButtonModel(QObject* parent) : StoreViewModel({&Store::pinnedChanged}, parent) {}

PinButtonModel::PinButtonModel(Store& store, QObject* parent)
    : StoreViewModel({&Store::pinnedChanged}, store, parent) {}

void PinButtonModel::setTeam(const QString& value) {
    if (value == team_)
        return;
    team_ = value;
    Q_EMIT changed();
}

void PinButtonModel::setLabel(const QString& value) {
    if (value == label_)
        return;
    label_ = value;
    Q_EMIT changed();
}

bool PinButtonModel::pinned() const {
    return store_ && store_->pinned().contains(team_);
}

QString PinButtonModel::text() const {
    return pinned() ? tr("Unpin %1").arg(label_) : tr("Pin %1 to top").arg(label_);
}

void PinButtonModel::press() {
    if (!store_)
        return;
    if (pinned())
        store_->editPinned([&](QSet<QString>& set) { set.remove(team_); });
    else
        store_->setPinned(team_, true);
}

// Follows no Store signal: all it shows is set from outside or by the drag itself.
TeamDragDropModel::TeamDragDropModel(QObject* parent) : StoreViewModel({}, parent) {}

TeamDragDropModel::TeamDragDropModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

void TeamDragDropModel::setTeam(const QString& value) {
    if (value == team_)
        return;
    team_ = value;
    Q_EMIT changed();
}

void TeamDragDropModel::setShown(const QStringList& value) {
    if (value == shown_)
        return;
    shown_ = value;
    Q_EMIT changed();
}

QString TeamDragDropModel::payload() const {
    return teamDragPayload(team_);
}

void TeamDragDropModel::setPicture(const QImage& value) {
    // Sent without comparing, unlike the other setters, so a new grab always notifies.
    picture_ = value;
    Q_EMIT changed();
}

void TeamDragDropModel::setDragging(bool value) {
    if (value == dragging_)
        return;
    dragging_ = value;
    Q_EMIT changed();
}

void TeamDragDropModel::drag(QQuickItem* source, QPointF hotSpot) {
    if (dragging_ || !source)
        return;
    // Set before the call is queued, so that a second request arriving before the drag starts is
    // refused above.
    setDragging(true);
    QMetaObject::invokeMethod(
        this,
        [this, item = QPointer<QQuickItem>(source), hotSpot] {
            // The header may be destroyed while the call waits in the queue; then no drag starts,
            // but the flag is still cleared below.
            if (item) {
                QPointer<QDrag> drag = new QDrag(this);
                auto* data = new QMimeData;
                // A uri-list ends each line with CR LF, even a single one.
                data->setData(QStringLiteral("text/uri-list"), payload().toUtf8() + "\r\n");
                drag->setMimeData(data);
                if (!picture_.isNull()) {
                    drag->setPixmap(QPixmap::fromImage(picture_));
                    drag->setHotSpot(hotSpot.toPoint());
                }
                // The drop may remove this header, and this model with it.
                const QPointer<TeamDragDropModel> self = this;
                // Blocks in a nested event loop until the drop, so anything may be deleted
                // meanwhile; hence the guarded pointers checked after it.
                drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
                if (drag)
                    drag->deleteLater();
                if (!self)
                    return;
            }
            setDragging(false);
        },
        Qt::QueuedConnection);
}

bool TeamDragDropModel::drop(const QString& uriList) {
    const std::optional<QString> dropped = teamFromDrag(uriListEntries(uriList));
    if (!dropped)
        return false;
    // Without a Store nothing moves, yet a drop that names a team is still taken.
    if (store_)
        store_->moveTeam(*dropped, team_, shown_);
    return true;
}

}  // namespace ombrel

#include "moc_team_header_models.cpp"
