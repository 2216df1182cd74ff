// One team's brief as the panel edits it: the loaded details and folder
// links, the edit hold this user holds (acquired, renewed on a timer while
// the application is active, released), and every action against the hub's
// POST /brief and /brief/workspaces. User actions run through one FIFO of
// jobs served by a single coroutine; a failed job puts its text in `error`
// and the jobs behind it still run.
//
// The session lives in a shared pointer: the panel's model holds one, and
// the queue's coroutine holds another while jobs wait, so a commit queued as
// the panel leaves still reaches the hub after the panel is gone. The load
// task and the renewal belong to the panel's time on screen (`appear` /
// `disappear`).
#pragma once

#include "brief.h"

#include <QtQml/qqml.h>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace ombrel {

class Store;

class BriefSession : public QObject, public std::enable_shared_from_this<BriefSession> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A brief panel's model makes its session")
    // The hold this panel holds; empty when none.
    Q_PROPERTY(QString token READ tokenText NOTIFY tokenChanged)
    // The text of the last failed job; empty when none.
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    // Jobs queued or running.
    Q_PROPERTY(int running READ running NOTIFY runningChanged)
    // Folder path to team id, every team's links as the hub gives them.
    Q_PROPERTY(QVariantMap links READ linksMap NOTIFY linksChanged)
    // BriefSnapshot / BriefDetails::Proposal values; null when none.
    Q_PROPERTY(QVariant conflict READ conflictValue NOTIFY conflictChanged)
    Q_PROPERTY(QVariant preview READ previewValue NOTIFY previewChanged)
    Q_PROPERTY(QVariant reviewing READ reviewingValue NOTIFY reviewingChanged)
    Q_PROPERTY(bool hasDetails READ hasDetails NOTIFY detailsChanged)
    Q_PROPERTY(bool showingHistory READ showingHistory WRITE setShowingHistory NOTIFY showingHistoryChanged)
    // The box's measured width.
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(bool scrolledToEnd READ scrolledToEnd WRITE setScrolledToEnd NOTIFY scrolledToEndChanged)
    Q_PROPERTY(bool boxActive READ boxActive WRITE setBoxActive NOTIFY boxActiveChanged)
    // The editor's focus: becoming true begins an edit, false commits it.
    Q_PROPERTY(bool editing READ editing WRITE setEditing NOTIFY editingChanged)

public:
    enum class Published { saved, conflict };
    using Job = std::function<QCoro::Task<>()>;

    // Made through `make` only: the session must live in a shared pointer.
    static std::shared_ptr<BriefSession> make(Store& store, QString team, BriefSnapshot snapshot);
    ~BriefSession() override;

    const QString& team() const { return team_; }
    const BriefSnapshot& snapshot() const { return snapshot_; }
    // A new environment reply's brief; a new revision reruns the load task
    // while on screen.
    void setSnapshot(const BriefSnapshot& snapshot);

    const std::optional<BriefDetails>& details() const { return details_; }
    const QMap<QString, QString>& links() const { return links_; }
    const std::optional<QString>& token() const { return token_; }
    const std::optional<QString>& error() const { return error_; }
    int running() const { return running_; }
    const std::optional<BriefSnapshot>& conflict() const { return conflict_; }
    const std::optional<BriefSnapshot>& preview() const { return preview_; }
    const std::optional<BriefDetails::Proposal>& reviewing() const { return reviewing_; }
    bool showingHistory() const { return showingHistory_; }
    qreal width() const { return width_; }
    bool scrolledToEnd() const { return scrolledToEnd_; }
    bool boxActive() const { return boxActive_; }
    bool editing() const { return editing_; }
    bool hasDetails() const { return details_.has_value(); }

    void setConflict(std::optional<BriefSnapshot> value);
    void setPreview(std::optional<BriefSnapshot> value);
    void setReviewing(std::optional<BriefDetails::Proposal> value);
    void setShowingHistory(bool value);
    void setWidth(qreal value);
    void setScrolledToEnd(bool value);
    void setBoxActive(bool value);
    void setEditing(bool value);

    // The state the hub's replies set; tests set it directly too.
    void setToken(std::optional<QString> value);
    void setDetails(std::optional<BriefDetails> value);
    void setLinks(QMap<QString, QString> value);
    // The editor's focus without beginning or committing an edit (a failed
    // start ends the focus this way; tests give the focus this way).
    void setFocusOnly(bool value);

    // The newer of the details' brief and the snapshot (a tie takes the
    // details), and the Store's draft of this team.
    const BriefSnapshot& latest() const;
    std::optional<BriefDraft> draft() const;

    // The renewal's rhythm (30 s) and whether the application counts as
    // active (the application state unless a test says otherwise).
    void setRenewInterval(std::chrono::milliseconds interval);
    void setActiveSource(std::function<bool()> active);

    // Tests hold a brief action's reply back here: the hub has answered, and
    // the session goes on once the returned task ends (a save that takes
    // long to come back, and what the user does meanwhile).
    using ReplyHold = std::function<QCoro::Task<>(QString action)>;
    void setReplyHold(ReplyHold hold);

    // One POST /brief: the caller's fields with "action" and "team" on top.
    QCoro::Task<QJsonObject> action(QString name, QJsonObject fields);
    QCoro::Task<> reload();
    // Queues a job behind the ones queued before.
    void perform(Job job);
    Q_INVOKABLE void begin();
    Q_INVOKABLE void commit();
    QCoro::Task<> releaseHold();
    // Saves the fields under the hold, on the revision `base`.
    QCoro::Task<Published> publish(qint64 base, QJsonObject fields);
    void revert(const BriefSnapshot& to);
    void decide(const BriefDetails::Proposal& proposal, bool apply);
    Q_INVOKABLE void linkAcceptance(const QString& work);
    QCoro::Task<> link(QString folder, bool remove);

    // The panel comes on screen: the load task runs and the renewal starts.
    Q_INVOKABLE void appear();
    // The panel goes off screen: both stop; an edit in progress or a waiting
    // draft is committed.
    Q_INVOKABLE void disappear();
    bool onScreen() const { return onScreen_; }

Q_SIGNALS:
    void tokenChanged();
    void errorChanged();
    void runningChanged();
    void linksChanged();
    void conflictChanged();
    void previewChanged();
    void reviewingChanged();
    void detailsChanged();
    void showingHistoryChanged();
    void widthChanged();
    void scrolledToEndChanged();
    void boxActiveChanged();
    void editingChanged();
    // Any of the above, and the Store's drafts.
    void changed();

private:
    BriefSession(Store& store, QString team, BriefSnapshot snapshot);

    QString tokenText() const { return token_.value_or(QString()); }
    QString errorText() const { return error_.value_or(QString()); }
    QVariantMap linksMap() const;
    QVariant conflictValue() const;
    QVariant previewValue() const;
    QVariant reviewingValue() const;

    void setError(std::optional<QString> value);
    void setRunning(int value);
    void removeDraft();

    QCoro::Task<> serve(std::shared_ptr<BriefSession> self);
    QCoro::Task<BriefDetails> fetchDetails();
    QCoro::Task<> beginJob();
    QCoro::Task<> commitJob();
    QCoro::Task<> revertJob(qint64 revision);
    QCoro::Task<> decideJob(QString proposal, bool apply);
    QCoro::Task<> acceptanceJob(QString work);
    QCoro::Task<> load(std::shared_ptr<BriefSession> self, quint64 generation);
    QCoro::Task<> renew(std::shared_ptr<BriefSession> self, QString held);
    void restartRenewal();
    void startLoad();

    // The Store outlives the panels; a job that outlives the Store too finds
    // no drafts and sends nothing.
    QPointer<Store> store_;
    QString team_;
    BriefSnapshot snapshot_;
    std::optional<BriefDetails> details_;
    QMap<QString, QString> links_;
    std::optional<QString> token_;
    std::optional<QString> error_;
    int running_ = 0;
    std::deque<Job> queue_;
    bool serving_ = false;
    std::optional<BriefSnapshot> conflict_;
    bool showingHistory_ = false;
    std::optional<BriefSnapshot> preview_;
    qreal width_ = 600;
    std::optional<BriefDetails::Proposal> reviewing_;
    bool boxActive_ = false;
    bool scrolledToEnd_ = false;
    bool editing_ = false;

    bool onScreen_ = false;
    quint64 loadGeneration_ = 0;
    QTimer renewal_;
    QString renewHeld_;
    std::function<bool()> active_;
    ReplyHold replyHold_;
    // The revision the last accepted save made, as its reply gave it.
    std::optional<BriefSnapshot> saved_;
};

}  // namespace ombrel

Q_DECLARE_METATYPE(ombrel::BriefSnapshot)
Q_DECLARE_METATYPE(ombrel::BriefDetails::Proposal)
