// The model of ResponsibilitiesSheet, where the user names what they handle
// on one team: the typed list checked against the limits on every change,
// the save through the Store (the sheet stays, locked, until it ends), and
// a failed save's text kept under the field until the next save starts.
#pragma once

#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqml.h>

#include <qcoro/qcorotask.h>

#include <optional>


namespace ombrel {

class Store;

class ResponsibilitiesModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    // The responsibilities the sheet opens with: each entry's dashes become
    // spaces, the entries joined by ", " into the field; an earlier error
    // goes.
    Q_PROPERTY(QStringList areas READ areas WRITE setAreas NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool overLimits READ overLimits NOTIFY changed)
    // The red line under the field, empty for none.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString saveTitle READ saveTitle NOTIFY changed)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)

public:
    explicit ResponsibilitiesModel(QObject* parent = nullptr);
    explicit ResponsibilitiesModel(Store& store, QObject* parent = nullptr);

    QString team() const { return team_; }
    void setTeam(const QString& team);
    QStringList areas() const { return areas_; }
    void setAreas(const QStringList& areas);
    QString text() const { return text_; }
    void setText(const QString& text);
    bool sending() const { return sending_; }
    QString error() const { return error_.value_or(QString()); }
    QStringList entries() const;
    bool overLimits() const;
    QString message() const;
    QString saveTitle() const;
    bool saveEnabled() const { return !overLimits() && !sending_; }
    QString heading() const { return tr("Your responsibilities"); }
    QString explanation() const;
    QString placeholder() const { return tr("Vendor approvals, EU fulfillment"); }

    // Save and Return: false when the entries cannot be saved now.
    Q_INVOKABLE bool save();

    // The field's text for responsibilities as the team lists them.
    static QString fieldText(const QStringList& areas);

Q_SIGNALS:
    // The save went through: the sheet closes.
    void done();

private:
    QCoro::Task<void> saveTask(QStringList entries);

    QString team_;
    QStringList areas_;
    QString text_;
    bool sending_ = false;
    std::optional<QString> error_;
};

}  // namespace ombrel
