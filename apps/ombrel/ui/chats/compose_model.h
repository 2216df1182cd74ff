// The model of ComposeView, the new-conversation sheet, in its three modes:
// a new conversation (presets from the Store), one linked to the open
// conversation, or a teammate added to it. It keeps the sheet's own state
// (team, recipients, subject, message, search, reply owner, sending, error),
// works out the teammates shown and the texts, and sends: POST /send through
// the Store's hub client, or the Store's addParticipant for "add". The QML
// file only lays these out.
#pragma once

#include "compose_rules.h"
#include "pieces/store_view_model.h"
#include "threads.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrel {

class Store;

class ComposeModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // "" (a new conversation), "linked" or "add".
    Q_PROPERTY(QString handoff READ handoffText WRITE setHandoffText NOTIFY membersChanged)
    // An ombrel::ThreadHead: the conversation a hand-off starts from.
    Q_PROPERTY(QVariant parentThread READ parentThread WRITE setParentThread NOTIFY membersChanged)

    Q_PROPERTY(bool teamPicker READ teamPicker NOTIFY membersChanged)
    Q_PROPERTY(QString teamTitle READ teamTitle CONSTANT)
    // The thread list's teams by label, and the chosen one's index (-1 none).
    Q_PROPERTY(QStringList teamLabels READ teamLabels NOTIFY membersChanged)
    Q_PROPERTY(int teamIndex READ teamIndex NOTIFY membersChanged)
    Q_PROPERTY(QString team READ team NOTIFY membersChanged)
    Q_PROPERTY(QString headline READ headline NOTIFY membersChanged)
    Q_PROPERTY(QString callout READ callout NOTIFY membersChanged)

    Q_PROPERTY(QString toTitle READ toTitle CONSTANT)
    Q_PROPERTY(QString searchLabel READ searchLabel CONSTANT)
    Q_PROPERTY(QString searchPrompt READ searchPrompt CONSTANT)
    Q_PROPERTY(QString searchAccessible READ searchAccessible CONSTANT)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY membersChanged)
    // Each visible member: username, handle, suffix ("'s AI"), detail,
    // accessible, on.
    Q_PROPERTY(QVariantList members READ memberRows NOTIFY membersChanged)
    // "No teammates available", "No matching teammates", or empty.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY membersChanged)
    Q_PROPERTY(QStringList to READ toList NOTIFY membersChanged)

    Q_PROPERTY(bool groupAsk READ groupAsk NOTIFY membersChanged)
    Q_PROPERTY(QStringList ownerChoices READ ownerChoices NOTIFY membersChanged)
    Q_PROPERTY(QString replyOwner READ replyOwner WRITE setReplyOwner NOTIFY membersChanged)

    Q_PROPERTY(bool subjectShown READ subjectShown NOTIFY membersChanged)
    Q_PROPERTY(QString subjectTitle READ subjectTitle CONSTANT)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY draftChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY draftChanged)
    Q_PROPERTY(QString prompt READ prompt NOTIFY membersChanged)

    Q_PROPERTY(bool sending READ sending NOTIFY draftChanged)
    Q_PROPERTY(QString error READ error NOTIFY draftChanged)
    Q_PROPERTY(bool errorShown READ errorShown NOTIFY draftChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY draftChanged)
    Q_PROPERTY(QString cancelTitle READ cancelTitle CONSTANT)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY draftChanged)

public:
    // Made by QML: the Store comes from the engine.
    explicit ComposeModel(QObject* parent = nullptr);
    explicit ComposeModel(Store& store, QObject* parent = nullptr);

    Handoff handoff() const { return handoff_; }
    QString handoffText() const;
    void setHandoffText(const QString& value);
    QVariant parentThread() const { return parentThread_; }
    void setParentThread(const QVariant& value);
    std::optional<ThreadHead> parentHead() const;

    bool teamPicker() const { return handoff_ == Handoff::none; }
    QString teamTitle() const { return tr("Team"); }
    QStringList teamLabels() const;
    int teamIndex() const;
    const QString& team() const { return team_; }
    QString headline() const;
    QString callout() const;
    QString toTitle() const { return tr("To"); }
    QString searchLabel() const { return tr("Search"); }
    QString searchPrompt() const { return tr("Name or responsibility"); }
    QString searchAccessible() const { return tr("Search by name or responsibility"); }
    const QString& search() const { return search_; }
    void setSearch(const QString& value);
    QList<Member> members() const;
    QList<Member> visible() const;
    QVariantList memberRows() const;
    QString emptyText() const;
    const QSet<QString>& to() const { return to_; }
    QStringList toList() const { return sortedRecipients(to_); }
    bool groupAsk() const;
    QStringList ownerChoices() const { return sortedRecipients(to_); }
    const QString& replyOwner() const { return replyOwner_; }
    void setReplyOwner(const QString& value);
    bool subjectShown() const { return handoff_ != Handoff::add; }
    QString subjectTitle() const { return tr("Subject (optional)"); }
    const QString& subject() const { return subject_; }
    void setSubject(const QString& value);
    const QString& text() const { return text_; }
    void setText(const QString& value);
    QString prompt() const;
    bool sending() const { return sending_; }
    QString error() const { return error_.value_or(QString()); }
    bool errorShown() const { return error_.has_value(); }
    bool ready() const { return composeReady(sending_, to_, text_); }
    QString cancelTitle() const { return tr("Cancel"); }
    QString sendTitle() const;

    // The body POST /send would carry now.
    QJsonObject body() const;

    // The sheet is shown: its state starts over and takes the presets (a new
    // conversation) or the parent's team (a hand-off).
    Q_INVOKABLE void appear();
    // The team picker; another team than the shown one empties the
    // recipients, the search and the reply owner.
    Q_INVOKABLE void pickTeam(int index);
    void setTeam(const QString& id);
    // A member's switch was flipped.
    Q_INVOKABLE void select(const QString& username, bool enabled);
    // The send button and Return: nothing unless ready.
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void membersChanged();
    void draftChanged();
    // The sheet has sent and asks its host to close it.
    void done();

private:
    QCoro::Task<> send(QString message);
    void setSending(bool value);
    QList<Team> teams() const;

    Handoff handoff_ = Handoff::none;
    QVariant parentThread_;
    QString team_;
    QSet<QString> to_;
    QString subject_;
    QString text_;
    QString search_;
    QString replyOwner_;
    bool sending_ = false;
    std::optional<QString> error_;
};

}  // namespace ombrel
