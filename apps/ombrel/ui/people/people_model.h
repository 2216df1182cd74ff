// The model of PeopleSection, the people of one team in its place: the
// user's level and what it lets them do, the member and invitation rows with
// their level menus, the levels legend, the invite editor's open flag, the
// removal that waits for its confirmation, and leaving. Every change goes
// to the Store, which shows a failure on the problem line and refreshes; the
// rows follow the refreshed team.
#pragma once

#include "environment.h"
#include "pieces/id_list_model.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <optional>

namespace ombrel {

class Store;

class PeopleModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The id of the team shown.
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    // The user's level text.
    Q_PROPERTY(QString level READ level NOTIFY changed)
    // The "Invite" button shows.
    Q_PROPERTY(bool manages READ manages NOTIFY changed)
    Q_PROPERTY(bool inviting READ inviting WRITE setInviting NOTIFY changed)
    // One map per row: invitation, member, shown, colourName, level (text,
    // empty for none), title, help, changeable, choices, you, divider.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The same rows by id ("m:" and the username, "i:" and the address, "#"
    // and a count for a repeat), changed in place on each refresh, so that a
    // row's open menu lives on; the roles are the keys of `rows`.
    Q_PROPERTY(ombrel::IdListModel* list READ list CONSTANT)
    // One map per level, lead first: title and text.
    Q_PROPERTY(QVariantList legend READ legend CONSTANT)
    Q_PROPERTY(QString leaveTitle READ leaveTitle NOTIFY changed)
    Q_PROPERTY(QString leaveHelp READ leaveHelp NOTIFY changed)
    // The username whose removal waits for confirmation, empty for none.
    Q_PROPERTY(QString removing READ removing NOTIFY changed)
    Q_PROPERTY(QString removeTitle READ removeTitle NOTIFY changed)
    Q_PROPERTY(QString removeMessage READ removeMessage CONSTANT)

public:
    explicit PeopleModel(QObject* parent = nullptr);
    explicit PeopleModel(Store& store, QObject* parent = nullptr);

    QString team() const { return team_; }
    void setTeam(const QString& team);
    std::optional<EnvironmentTeam> shownTeam() const;
    bool found() const { return shownTeam().has_value(); }
    QString title() const { return tr("People"); }
    QString detail() const;
    QString level() const;
    bool manages() const;
    bool inviting() const { return inviting_; }
    void setInviting(bool inviting);
    QVariantList rows() const;
    IdListModel* list() const { return list_; }
    QVariantList legend() const;
    QString leaveTitle() const;
    QString leaveHelp() const;
    QString removing() const { return removing_; }
    QString removeTitle() const;
    QString removeMessage() const;

    // A row's level menu picked another level (a member's username or an
    // invitation's address).
    Q_INVOKABLE void setLevel(const QString& member, const QString& level);
    // "Remove from team": asks first.
    Q_INVOKABLE void askRemove(const QString& member);
    // The confirmation's "Remove"; any other way out of it is `dismissRemove`.
    Q_INVOKABLE void confirmRemove();
    Q_INVOKABLE void dismissRemove();
    // "Cancel invitation": at once, without asking.
    Q_INVOKABLE void cancelInvitation(const QString& email);
    // The leave button and the own row's "Leave team…".
    Q_INVOKABLE void leave();

private:
    QString label() const;
    void applyRows();

    IdListModel* list_;
    QString team_;
    bool inviting_ = false;
    QString removing_;
};

}  // namespace ombrel
