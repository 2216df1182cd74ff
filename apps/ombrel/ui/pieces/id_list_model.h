// The base of the views' list models whose rows have ids (teams, notes,
// files, transfers, parts, members). Each refresh hands the whole new list
// to `apply`, which changes the model by id: rows that went are removed,
// new ones inserted, rows whose place changed moved and rows whose values
// changed updated, and never a reset. So what a view holds for a row lives
// on across the long poll and the transfer poll: the list's scroll
// position, an editor open in a row, a confirmation a row is asking.
#pragma once

#include <QAbstractListModel>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqml.h>

namespace ombrel {

class IdListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    struct Row {
        QString id;
        // One value per role, in the order the roles were named.
        QVariantList values;

        bool operator==(const Row&) const = default;
    };

    // Each row's id is the role "id"; `roles` name the other values, which
    // a delegate reads as `model.<name>`.
    explicit IdListModel(QByteArrayList roles, QObject* parent = nullptr);

    // Makes the model hold `rows`, in their order. A later row with an id
    // that came before is left out: an id names one row.
    void apply(QList<Row> rows);

    const QList<Row>& rows() const { return rows_; }
    int count() const { return static_cast<int>(rows_.size()); }
    // The row of an id, or -1.
    Q_INVOKABLE int indexOf(const QString& id) const;
    // The value of a role (the id for "id") in the row of an id; none when
    // there is no such row or role.
    Q_INVOKABLE QVariant value(const QString& id, const QString& role) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    static constexpr int kIdRole = Qt::UserRole + 1;

    bool appendOnly(const QList<Row>& rows) const;
    void removeGone(const QSet<QString>& kept);
    void moveInto(const QStringList& order);
    void insertNew(const QList<Row>& rows);
    void updateValues(const QList<Row>& rows);

    QByteArrayList roles_;
    QList<Row> rows_;
};

}  // namespace ombrel
