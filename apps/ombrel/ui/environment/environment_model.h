// The model of EnvironmentView: the teams sidebar in the one team order, the
// shown team, the empty state and the new-team sheet's opening and closing.
// The team rows change by id on each refresh and transfer poll, so the list
// keeps its place and a row's open menu survives them.
#pragma once

#include "pieces/id_list_model.h"
#include "pieces/store_view_model.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqml.h>

#include <functional>

namespace ombrel {

class Store;

class EnvironmentModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // One row per team with the roles of kRoles; `current` marks the chosen
    // team's row.
    Q_PROPERTY(ombrel::IdListModel* rows READ rows CONSTANT)
    // The team ids as the list shows them.
    Q_PROPERTY(QStringList teamIds READ teamIds NOTIFY changed)
    // The id of the team whose place shows, empty for none. It notifies only
    // when it changes: the place is made afresh per team and must outlive a
    // refresh.
    Q_PROPERTY(QString shownTeam READ shownTeam NOTIFY shownTeamChanged)
    // The Store's chosen team, "" for none: the sidebar's selection.
    Q_PROPERTY(QString selection READ selection NOTIFY changed)
    // "Loading" until the environment is loaded, then the empty state's text.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // True while the new-team sheet is open.
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(QString listName READ listName CONSTANT)
    Q_PROPERTY(QString newTeamTitle READ newTeamTitle CONSTANT)
    Q_PROPERTY(QString pinnedTip READ pinnedTip CONSTANT)

public:
    static const QByteArrayList kRoles;
    // What a drop of files on a row hands on: the URLs as dropped and the
    // row's team. The Store's share by default; tests listen in.
    using Sharer = std::function<void(const QList<QUrl>& urls, const QString& team)>;

    explicit EnvironmentModel(QObject* parent = nullptr);
    explicit EnvironmentModel(Store& store, QObject* parent = nullptr);

    void classBegin() override;
    void componentComplete() override;

    IdListModel* rows() { return &rows_; }
    const QStringList& teamIds() const { return teamIds_; }
    const QString& shownTeam() const { return shownTeam_; }
    QString selection() const;
    QString emptyText() const;
    bool creating() const { return creating_; }
    QString listName() const { return tr("David"); }
    QString newTeamTitle() const { return tr("New team"); }
    QString pinnedTip() const { return tr("Pinned"); }

    // "1 note, 3 files", "0 notes, 1 file".
    static QString countsText(qsizetype notes, qsizetype files);

    void setSharer(Sharer sharer) { sharer_ = std::move(sharer); }

    // The "New team" buttons and the guide open the sheet; the sheet's
    // closing, whatever closed it, ends it.
    Q_INVOKABLE void newTeam();
    Q_INVOKABLE void sheetClosed();

    // A click on a row, and the arrow keys (-1 up, 1 down).
    Q_INVOKABLE void pick(const QString& team);
    Q_INVOKABLE void step(int by);
    // The row menu's last item, "Leave Core…", and what it does: the main
    // window asks.
    Q_INVOKABLE QString leaveTitle(const QString& label) const;
    Q_INVOKABLE void leave(const QString& team);

    // A drop of a "text/uri-list" text on the row of `team`, and the action
    // it is taken with: a dragged team takes this one's place (and pin), a
    // move, taken even when nothing changes; else the URLs are shared with
    // the team when the user may add to it, a copy, since a file manager
    // removes what was moved; else refused (Qt::IgnoreAction).
    Q_INVOKABLE int drop(const QString& team, const QString& uriList);

Q_SIGNALS:
    void shownTeamChanged();

private:
    void follow();
    void refresh();
    void rebuild();

    IdListModel rows_;
    QStringList teamIds_;
    QString shownTeam_;
    bool creating_ = false;
    bool following_ = false;
    Sharer sharer_;
};

}  // namespace ombrel
