// The model of UpdateStatus: the state of the app's updates where the
// settings show it (the version, the check and its outcome) and the row that
// the update form shares with them (the install button, the progress of an
// install, the last problem).
#pragma once

#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class UpdateStatusModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
    // The installed version, or "Development build".
    Q_PROPERTY(QString version READ version NOTIFY changed)
    // The check row, shown while nothing is on offer.
    Q_PROPERTY(bool checkShown READ checkShown NOTIFY changed)
    Q_PROPERTY(QString checkStatus READ checkStatus NOTIFY changed)
    Q_PROPERTY(QString checkTitle READ checkTitle CONSTANT)
    // The row of an offer: its progress while it installs, else its button.
    Q_PROPERTY(bool progressShown READ progressShown NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(bool installShown READ installShown NOTIFY changed)
    Q_PROPERTY(QString installTitle READ installTitle NOTIFY changed)
    Q_PROPERTY(bool problemShown READ problemShown NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)

public:
    explicit UpdateStatusModel(QObject* parent = nullptr);
    explicit UpdateStatusModel(Store& store, QObject* parent = nullptr);

    QString title() const { return tr("Updates"); }
    QString versionLabel() const { return tr("Version"); }
    QString version() const;
    bool checkShown() const;
    QString checkStatus() const;
    QString checkTitle() const { return tr("Check now"); }
    bool progressShown() const;
    QString progressText() const;
    bool installShown() const;
    QString installTitle() const;
    bool problemShown() const;
    QString problem() const;

    Q_INVOKABLE void install();
    // Starts a check; the Store ignores it while an install runs.
    Q_INVOKABLE void checkNow();

private:
};

}  // namespace ombrel
