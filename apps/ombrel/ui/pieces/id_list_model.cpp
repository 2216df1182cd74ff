#include "pieces/id_list_model.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace ombrel {

namespace {

// The positions in `ranks` that form one longest strictly increasing run
// (patience sorting): those rows keep their place and only the others
// move, so a row that moved by many places is one move, not many.
QList<bool> steadyOnes(const QList<qsizetype>& ranks) {
    QList<qsizetype> tails;  // index into ranks of the smallest tail of each length
    QList<qsizetype> before(ranks.size(), -1);
    for (qsizetype i = 0; i < ranks.size(); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), ranks[i],
                                         [&](qsizetype tail, qsizetype rank) { return ranks[tail] < rank; });
        const qsizetype length = at - tails.begin();
        if (length > 0)
            before[i] = tails[length - 1];
        if (at == tails.end())
            tails.append(i);
        else
            *at = i;
    }
    QList<bool> steady(ranks.size(), false);
    for (qsizetype i = tails.isEmpty() ? -1 : tails.constLast(); i >= 0; i = before[i])
        steady[i] = true;
    return steady;
}

}  // namespace

IdListModel::IdListModel(QByteArrayList roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

void IdListModel::apply(QList<Row> rows) {
    if (appendOnly(rows)) {
        const int before = count();
        if (rows.size() > rows_.size()) {
            beginInsertRows(QModelIndex(), before, static_cast<int>(rows.size() - 1));
            rows_.append(rows.sliced(rows_.size()));
            endInsertRows();
        }
        updateValues(rows);
        if (count() != before)
            Q_EMIT countChanged();
        return;
    }
    QSet<QString> seen;
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& row) {
                                  if (seen.contains(row.id))
                                      return true;
                                  seen.insert(row.id);
                                  return false;
                              }),
               rows.end());
    const int before = count();
    removeGone(seen);
    QSet<QString> kept;
    for (const Row& row : std::as_const(rows_))
        kept.insert(row.id);
    QStringList order;
    for (const Row& row : std::as_const(rows))
        if (kept.contains(row.id))
            order.append(row.id);
    moveInto(order);
    insertNew(rows);
    updateValues(rows);
    if (count() != before)
        Q_EMIT countChanged();
}

// The common refresh: the rows held, in their order, with at most a few new
// ones after them. Found by comparing ids in place, without hashing each one
// as the general diff does (a conversation holds thousands of rows).
bool IdListModel::appendOnly(const QList<Row>& rows) const {
    // Each new id is looked for among all the rows before it; beyond a few,
    // the general diff's hashing is cheaper.
    constexpr qsizetype kFewNew = 32;
    const qsizetype held = rows_.size();
    if (rows.size() < held || rows.size() - held > kFewNew)
        return false;
    for (qsizetype i = 0; i < held; ++i)
        if (rows[i].id != rows_[i].id)
            return false;
    for (qsizetype i = held; i < rows.size(); ++i)
        for (qsizetype j = 0; j < i; ++j)
            if (rows[j].id == rows[i].id)
                return false;
    return true;
}

// Runs of neighbouring rows go in one removal, from the end, so the rows
// above keep their positions while the ones below are taken.
void IdListModel::removeGone(const QSet<QString>& kept) {
    qsizetype end = rows_.size();
    while (end > 0) {
        if (kept.contains(rows_[end - 1].id)) {
            --end;
            continue;
        }
        qsizetype first = end - 1;
        while (first > 0 && !kept.contains(rows_[first - 1].id))
            --first;
        beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(end - 1));
        rows_.remove(first, end - first);
        endRemoveRows();
        end = first;
    }
}

// `order` holds exactly the ids of the rows, in their new order. Each row
// outside the steady run goes right after the row that precedes it in the
// new order (or to the top), one move each.
void IdListModel::moveInto(const QStringList& order) {
    QHash<QString, qsizetype> oldPlace;
    for (qsizetype i = 0; i < rows_.size(); ++i)
        oldPlace.insert(rows_[i].id, i);
    QList<qsizetype> ranks;
    for (const QString& id : order)
        ranks.append(oldPlace.value(id));
    const QList<bool> steady = steadyOnes(ranks);
    const auto placeOf = [this](const QString& id) {
        for (qsizetype i = 0; i < rows_.size(); ++i)
            if (rows_[i].id == id)
                return i;
        return qsizetype{-1};
    };
    for (qsizetype k = 0; k < order.size(); ++k) {
        if (steady[k])
            continue;
        const qsizetype from = placeOf(order[k]);
        const qsizetype to = k == 0 ? 0 : placeOf(order[k - 1]) + 1;
        if (to == from || to == from + 1)
            continue;
        beginMoveRows(QModelIndex(), static_cast<int>(from), static_cast<int>(from), QModelIndex(), static_cast<int>(to));
        rows_.move(from, to > from ? to - 1 : to);
        endMoveRows();
    }
}

// The rows now stand in the new order with the new ones missing: each run
// of new rows goes in at once, where the new list has it.
void IdListModel::insertNew(const QList<Row>& rows) {
    qsizetype i = 0;
    while (i < rows.size()) {
        if (i < rows_.size() && rows_[i].id == rows[i].id) {
            ++i;
            continue;
        }
        // rows[i] is new; so is every row up to the next one the model holds.
        qsizetype end = i + 1;
        while (end < rows.size() && !(i < rows_.size() && rows_[i].id == rows[end].id))
            ++end;
        beginInsertRows(QModelIndex(), static_cast<int>(i), static_cast<int>(end - 1));
        rows_.insert(i, end - i, Row());
        for (qsizetype j = i; j < end; ++j)
            rows_[j] = rows[j];
        endInsertRows();
        i = end;
    }
}

void IdListModel::updateValues(const QList<Row>& rows) {
    for (qsizetype i = 0; i < rows.size(); ++i) {
        Row& row = rows_[i];
        if (row.values == rows[i].values)
            continue;
        QList<int> changed;
        for (qsizetype r = 0; r < roles_.size(); ++r)
            if (row.values.value(r) != rows[i].values.value(r))
                changed.append(kIdRole + 1 + static_cast<int>(r));
        row.values = rows[i].values;
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at, changed);
    }
}

int IdListModel::indexOf(const QString& id) const {
    for (qsizetype i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id)
            return static_cast<int>(i);
    return -1;
}

QVariant IdListModel::value(const QString& id, const QString& role) const {
    const int row = indexOf(id);
    if (row < 0)
        return QVariant();
    if (role == u"id")
        return id;
    const qsizetype r = roles_.indexOf(role.toUtf8());
    return r < 0 ? QVariant() : rows_[row].values.value(r);
}

int IdListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant IdListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.parent().isValid() || index.row() >= count())
        return QVariant();
    const Row& row = rows_[index.row()];
    if (role == kIdRole)
        return row.id;
    const int r = role - kIdRole - 1;
    return r >= 0 && r < roles_.size() ? row.values.value(r) : QVariant();
}

QHash<int, QByteArray> IdListModel::roleNames() const {
    QHash<int, QByteArray> names{{kIdRole, QByteArrayLiteral("id")}};
    for (qsizetype r = 0; r < roles_.size(); ++r)
        names.insert(kIdRole + 1 + static_cast<int>(r), roles_[r]);
    return names;
}

}  // namespace ombrel

#include "moc_id_list_model.cpp"
