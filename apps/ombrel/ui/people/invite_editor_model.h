// The model of InviteEditor, the inline form of the people section that
// invites people by e-mail with one level: the addresses as typed, those
// that fail the test named in red, the levels the user may give, and the
// invite button's title and state. A send hands every address to the Store
// in one request and closes the editor without waiting.
#pragma once

#include "environment.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class InviteEditorModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    // The level of the new invitations, as its text.
    Q_PROPERTY(QString level READ level WRITE setLevel NOTIFY changed)
    // The levels the user may give: maps of level and title.
    Q_PROPERTY(QVariantList levels READ levels NOTIFY changed)
    Q_PROPERTY(int levelIndex READ levelIndex NOTIFY changed)
    Q_PROPERTY(QString levelHelp READ levelHelp NOTIFY changed)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QStringList wrong READ wrong NOTIFY changed)
    // The information line: the wrong entries (in red) or the level's help.
    Q_PROPERTY(QString info READ info NOTIFY changed)
    Q_PROPERTY(bool infoWrong READ infoWrong NOTIFY changed)
    Q_PROPERTY(QString inviteTitle READ inviteTitle NOTIFY changed)
    Q_PROPERTY(bool inviteEnabled READ inviteEnabled NOTIFY changed)

public:
    explicit InviteEditorModel(QObject* parent = nullptr);
    explicit InviteEditorModel(Store& store, QObject* parent = nullptr);

    QString team() const { return team_; }
    void setTeam(const QString& team);
    QString text() const { return text_; }
    void setText(const QString& text);
    QString level() const { return ombrel::text(level_); }
    void setLevel(const QString& level);
    QVariantList levels() const;
    int levelIndex() const;
    QString levelHelp() const { return levelDescription(level_); }
    QString placeholder() const { return tr("Email addresses, separated by commas"); }
    QStringList wrong() const;
    QString info() const;
    bool infoWrong() const { return !wrong().isEmpty(); }
    QString inviteTitle() const;
    bool inviteEnabled() const;

    // The button and Return: invites and closes (done) when every entry is
    // an address; false, with the editor left open, otherwise.
    Q_INVOKABLE bool send();

Q_SIGNALS:
    void done();

private:
    QList<TeamLevel> given() const;

    QString team_;
    QString text_;
    TeamLevel level_ = TeamLevel::member;
};

}  // namespace ombrel
