// The model of PartsView, the parts pane's list: one flat list of rows, per
// team (in the one team order of every pane) its header, then unless folded
// its parts (ready first, joined last) or "No parts yet". The rows change by
// id on each refresh, so the list keeps its place and the selection outlives
// the long poll. The selection, the folds, the order and the pins are the
// Store's; the arrow keys step through the visible parts.
#pragma once

#include "pieces/id_list_model.h"
#include "pieces/store_view_model.h"

#include <QString>
#include <QStringList>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class PartsModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // Rows with the roles below: `kind` is "header", "part" or "empty".
    Q_PROPERTY(ombrel::IdListModel* rows READ rows CONSTANT)
    // The teams as the list shows them, and their fold keys ("parts:" + id).
    Q_PROPERTY(QStringList teamIds READ teamIds NOTIFY changed)
    Q_PROPERTY(QStringList foldKeys READ foldKeys NOTIFY changed)
    // The Store's selected part, "" for none.
    Q_PROPERTY(QString selection READ selection NOTIFY changed)
    // Whether the selected part is listed: the detail shows it.
    Q_PROPERTY(bool hasPicked READ hasPicked NOTIFY changed)
    // The first highlighted row, or -1: the list brings it into view when
    // the selection moves (selectionMoved), and only then.
    Q_PROPERTY(int pickedRow READ pickedRow NOTIFY changed)
    // The detail's empty state.
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString listName READ listName CONSTANT)
    Q_PROPERTY(QString collapseAllTitle READ collapseAllTitle CONSTANT)
    Q_PROPERTY(QString expandAllTitle READ expandAllTitle CONSTANT)

public:
    static const QByteArrayList kRoles;

    // Made by QML: the Store comes from the engine.
    explicit PartsModel(QObject* parent = nullptr);
    // Takes the engine's Store before the first bindings read the model, so
    // that a view loaded inside the same creation starts with its values.
    void classBegin() override;
    void componentComplete() override;
    explicit PartsModel(Store& store, QObject* parent = nullptr);

    IdListModel* rows() { return &rows_; }
    const QStringList& teamIds() const { return teamIds_; }
    QStringList foldKeys() const;
    QString selection() const;
    bool hasPicked() const { return hasPicked_; }
    int pickedRow() const { return pickedRow_; }
    QString emptyTitle() const;
    QString emptyText() const;
    QString listName() const { return tr("Parts"); }
    QString collapseAllTitle() const { return tr("Collapse all teams"); }
    QString expandAllTitle() const { return tr("Expand all teams"); }

    // A header's first menu item: "Open Core's environment".
    Q_INVOKABLE QString openTitle(const QString& label) const;
    Q_INVOKABLE void openEnvironment(const QString& team);
    Q_INVOKABLE void pick(const QString& part);
    // The arrow keys: -1 up, 1 down.
    Q_INVOKABLE void step(int by);
    Q_INVOKABLE void collapseAll();
    Q_INVOKABLE void expandAll();

    // The row ids, for tests and the bench.
    static QString headerId(const QString& team);
    static QString partId(const QString& team, const QString& part);
    static QString emptyId(const QString& team);

Q_SIGNALS:
    // Another part is selected (a click, the keys, a related part), sent
    // after `changed`. A refresh that changes the rows around the same
    // selection does not send it: a list the user scrolled stays put.
    void selectionMoved();

private:
    // The rows are rebuilt before `changed` goes out: QML's bindings hear a
    // signal before any connection made in C++ does.
    void follow();
    void refresh();
    void rebuild();

    IdListModel rows_;
    QStringList teamIds_;
    bool hasPicked_ = false;
    bool anyPart_ = false;
    int pickedRow_ = -1;
    // The selection the last rows were built for.
    QString builtFor_;
};

}  // namespace ombrel
