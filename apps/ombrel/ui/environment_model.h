// The model of EnvironmentView: the teams sidebar in the one team order, the
// shown team, the empty state and the new-team sheet's opening and closing.
#pragma once

#include "store_view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class EnvironmentModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The id of the team whose place shows, empty for none.
    Q_PROPERTY(QString shownTeam READ shownTeam NOTIFY changed)
    // "Loading" until the environment is loaded, then the empty state's text.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // True while the new-team sheet is open.
    Q_PROPERTY(bool creating READ creating NOTIFY changed)

public:
    explicit EnvironmentModel(QObject* parent = nullptr);
    explicit EnvironmentModel(Store& store, QObject* parent = nullptr);

    void componentComplete() override;

    QString shownTeam() const;
    QString emptyText() const;
    bool creating() const { return creating_; }

    // The "New team" buttons and the guide open the sheet; the sheet's
    // closing, whatever closed it, ends it.
    Q_INVOKABLE void newTeam();
    Q_INVOKABLE void sheetClosed();

private:
    void follow();

    bool creating_ = false;
};

}  // namespace ombrel
