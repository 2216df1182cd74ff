// The model of NewTeamSheet, where a person starts a team: the name, the
// invitation rows (an address and a level each), their own responsibilities
// when the server asks for them, and the create through the Store. Input is
// checked as typed; a failed create shows its error in place of the other
// messages until the next create. When the server refuses creation the sheet
// only explains. Opened while the guide's spotlight led there, it coaches
// the steps name, invite and create.
#pragma once

#include "environment.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqml.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrel {

class Store;

class NewTeamModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The sheet's fixed texts, by key.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    // One map per invitation row: id, email, level. Changes only when a row
    // comes or goes, so that a field keeps its focus while typed in.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(bool addEnabled READ addEnabled NOTIFY rowsChanged)
    // The levels a row offers: maps of level, title and help.
    Q_PROPERTY(QVariantList rowLevels READ rowLevels CONSTANT)
    Q_PROPERTY(QString responsibilities READ responsibilities WRITE setResponsibilities NOTIFY changed)
    Q_PROPERTY(bool responsibilitiesShown READ responsibilitiesShown NOTIFY changed)
    Q_PROPERTY(QStringList wrong READ wrong NOTIFY changed)
    Q_PROPERTY(bool badAreas READ badAreas NOTIFY changed)
    // The red line above the buttons, empty for none.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString createTitle READ createTitle NOTIFY changed)
    Q_PROPERTY(bool createEnabled READ createEnabled NOTIFY changed)
    // The server does not let this user create a team yet.
    Q_PROPERTY(bool refused READ refused NOTIFY changed)
    // The server's address for "Open David", empty unless it may open.
    Q_PROPERTY(QString serverLink READ serverLink NOTIFY changed)
    // The coached step (0 name, 1 invite, 2 create), -1 for none.
    Q_PROPERTY(int step READ step NOTIFY changed)

public:
    static constexpr int kMostRows = 24;

    struct Row {
        QUuid id;
        QString email;
        TeamLevel level = TeamLevel::member;
    };

    explicit NewTeamModel(QObject* parent = nullptr);
    explicit NewTeamModel(Store& store, QObject* parent = nullptr);

    QVariantMap texts() const;
    QString name() const { return name_; }
    void setName(const QString& name);
    QVariantList rows() const;
    const QList<Row>& rowList() const { return rows_; }
    bool addEnabled() const { return rows_.size() < kMostRows; }
    QVariantList rowLevels() const;
    QString responsibilities() const { return responsibilities_; }
    void setResponsibilities(const QString& text);
    bool responsibilitiesShown() const;
    // The rows' addresses, trimmed and lower-cased, blank ones left out;
    // repeated ones kept.
    QList<TeamInvite> invites() const;
    QStringList wrong() const;
    bool badAreas() const;
    QString message() const;
    QString error() const { return error_.value_or(QString()); }
    bool sending() const { return sending_; }
    QString createTitle() const;
    bool createEnabled() const;
    bool refused() const;
    QString serverLink() const;
    int step() const { return step_; }

    Q_INVOKABLE void setEmail(const QString& row, const QString& email);
    Q_INVOKABLE void setRowLevel(const QString& row, const QString& level);
    Q_INVOKABLE void addRow();
    // The last row goes: a fresh one takes its place.
    Q_INVOKABLE void removeRow(const QString& row);
    // Back to the starting values: each opening of the sheet is a new one.
    Q_INVOKABLE void restart();
    // The sheet came on screen: coached when the guide asked for it and
    // creation is allowed; the Store's request is used up either way.
    Q_INVOKABLE void opened();
    // The note's main button: name, invite, create, then no step.
    Q_INVOKABLE void advance();
    Q_INVOKABLE void skip();
    // The create button and Return: false when it cannot start now.
    Q_INVOKABLE bool create();

Q_SIGNALS:
    void rowsChanged();
    // The coaching puts the keyboard focus into a row's address field, or
    // takes it out of every field.
    void focusRow(const QString& row);
    void clearFocus();
    // Created: the sheet closes.
    void done();

private:
    void setStep(int step);
    void edited();
    QCoro::Task<void> createTask(QString name, QList<TeamInvite> invites, QStringList areas);

    QString name_;
    QList<Row> rows_;
    QString responsibilities_;
    std::optional<QString> error_;
    bool sending_ = false;
    int step_ = -1;
    qsizetype inviteCount_ = 0;
};

}  // namespace ombrel
