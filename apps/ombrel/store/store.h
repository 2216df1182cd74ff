// The app's one state object. It holds what the views show and the user's
// preferences, keeps the connection to the hub and refreshes on every change
// the hub announces. Everything here belongs to the main thread.
//
// Each observed property has a getter, a change signal and a setter. A
// setter stores the value, runs the property's follow-up (saving a
// preference, applying it) and signals, except when the value equals the
// current one: then nothing is signalled, but the follow-up still runs, so
// a preference is saved on every assignment. Properties whose types have no
// equality (the hub's replies) signal on every assignment, and a change made
// in place to a collection (the edit* functions) always signals.
#pragma once

#include "brief.h"
#include "choices.h"
#include "environment.h"
#include "hub_client.h"
#include "hub_records.h"
#include "outgoing.h"
#include "parts.h"
#include "people.h"
#include "preferences.h"
#include "team_order.h"
#include "threads.h"
#include "transfers.h"
#include "update_steps.h"
#include "waits.h"
#include "window_facts.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QJsonObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace ombrel {

class ConnectSteps;
struct ConnectRelay;

class Store : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString problem READ problemText NOTIFY problemChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString pane READ paneText WRITE setPaneText NOTIFY paneChanged)
    Q_PROPERTY(QString selected READ selectedText NOTIFY selectedChanged)
    Q_PROPERTY(bool plain READ plain WRITE setPlain NOTIFY plainChanged)
    Q_PROPERTY(bool onTop READ onTop WRITE setOnTop NOTIFY onTopChanged)
    Q_PROPERTY(QString appearance READ appearanceText WRITE setAppearanceText NOTIFY appearanceChanged)
    Q_PROPERTY(QString ai READ aiText WRITE setAIText NOTIFY aiChanged)
    Q_PROPERTY(bool setupDone READ setupDone WRITE setSetupDone NOTIFY setupDoneChanged)

public:
    // A thread view remembered with the entity tag it came with.
    struct Remembered {
        ThreadView view;
        std::optional<QString> tag;
    };

    // Reads the preferences; nothing is saved, applied or signalled yet.
    // The window facts, when given, must outlive the Store.
    explicit Store(WindowFacts* facts = nullptr, QObject* parent = nullptr);
    // Ends every task of the Store where it waits.
    ~Store() override;

    Hub& hub() { return *hub_; }
    // The preferences file, for the few preferences the views keep themselves.
    Preferences& preferences() { return preferences_; }

    // The hub's replies.
    const std::optional<Status>& status() const { return status_; }
    void setStatus(std::optional<Status> value);
    const std::optional<Threads>& threads() const { return threads_; }
    void setThreads(std::optional<Threads> value);
    const QList<AnswerContinuation>& continuations() const { return continuations_; }
    void setContinuations(QList<AnswerContinuation> value);
    const std::optional<ThreadView>& open() const { return open_; }
    void setOpen(std::optional<ThreadView> value);
    const QList<PartsTeam>& parts() const { return parts_; }
    void setParts(QList<PartsTeam> value);
    const std::optional<EnvironmentReply>& environment() const { return environment_; }
    void setEnvironment(std::optional<EnvironmentReply> value);
    const QList<Transfer>& transfers() const { return transfers_; }
    void setTransfers(QList<Transfer> value);

    // Selections and what the window shows.
    const std::optional<QString>& selected() const { return selected_; }
    void setSelected(std::optional<QString> value);
    const std::optional<LeaveAsk>& leaving() const { return leaving_; }
    void setLeaving(std::optional<LeaveAsk> value);
    const QMap<QString, BriefDraft>& briefDrafts() const { return briefDrafts_; }
    void setBriefDrafts(QMap<QString, BriefDraft> value);
    void editBriefDrafts(const std::function<void(QMap<QString, BriefDraft>&)>& change);
    Pane pane() const { return pane_; }
    void setPane(Pane value);
    bool composing() const { return composing_; }
    void setComposing(bool value);
    const std::optional<QString>& composeTeam() const { return composeTeam_; }
    void setComposeTeam(std::optional<QString> value);
    const QStringList& composeTo() const { return composeTo_; }
    void setComposeTo(QStringList value);
    const QString& composeSubject() const { return composeSubject_; }
    void setComposeSubject(QString value);
    const std::optional<QString>& place() const { return place_; }
    void setPlace(std::optional<QString> value);
    const std::optional<QString>& selectedPart() const { return selectedPart_; }
    void setSelectedPart(std::optional<QString> value);
    const People& people() const { return people_; }
    void setPeople(People value);
    const QSet<QString>& collapsed() const { return collapsed_; }
    void setCollapsed(QSet<QString> value);
    void editCollapsed(const std::function<void(QSet<QString>&)>& change);
    const QStringList& teamOrder() const { return teamOrder_; }
    void setTeamOrder(QStringList value);
    const QSet<QString>& pinned() const { return pinned_; }
    void setPinned(QSet<QString> value);
    void editPinned(const std::function<void(QSet<QString>&)>& change);
    const QMap<QString, qint64>& dismissed() const { return dismissed_; }
    void setDismissed(QMap<QString, qint64> value);
    void editDismissed(const std::function<void(QMap<QString, qint64>&)>& change);
    const std::optional<QString>& problem() const { return problem_; }
    void setProblem(std::optional<QString> value);
    bool busy() const { return busy_; }
    void setBusy(bool value);

    // Updates.
    const std::optional<UpdateOffer>& update() const { return update_; }
    void setUpdate(std::optional<UpdateOffer> value);
    const std::optional<QString>& updating() const { return updating_; }
    void setUpdating(std::optional<QString> value);
    const std::optional<QString>& updateProblem() const { return updateProblem_; }
    void setUpdateProblem(std::optional<QString> value);
    const std::optional<QDateTime>& updateChecked() const { return updateChecked_; }
    void setUpdateChecked(std::optional<QDateTime> value);
    // The last check ended in an error, shown or not: then nobody knows
    // whether the app is up to date.
    bool updateCheckFailed() const { return updateCheckFailed_; }
    void setUpdateCheckFailed(bool value);

    const QList<Outgoing>& outgoing() const { return outgoing_; }
    void setOutgoing(QList<Outgoing> value);

    // Preferences of the look and of setup.
    bool plain() const { return plain_; }
    void setPlain(bool value);
    bool onTop() const { return onTop_; }
    void setOnTop(bool value);
    Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance value);
    AIChoice ai() const { return ai_; }
    void setAI(AIChoice value);
    bool setupDone() const { return setupDone_; }
    void setSetupDone(bool value);
    const QSet<QString>& guidesSeen() const { return guidesSeen_; }
    void setGuidesSeen(QSet<QString> value);
    void editGuidesSeen(const std::function<void(QSet<QString>&)>& change);

    // The guide.
    bool spotlight() const { return spotlight_; }
    void setSpotlight(bool value);
    bool guideStartsNewTeam() const { return guideStartsNewTeam_; }
    void setGuideStartsNewTeam(bool value);
    bool guidingNewTeam() const { return guidingNewTeam_; }
    void setGuidingNewTeam(bool value);
    const std::optional<GuideCard>& guideCard() const { return guideCard_; }
    void setGuideCard(std::optional<GuideCard> value);
    const std::optional<GuideCard>& waitingGuideCard() const { return waitingGuideCard_; }

    // The AI connection.
    const QMap<AIChoice, QString>& connectedAIs() const { return connectedAIs_; }
    void setConnectedAIs(QMap<AIChoice, QString> value);
    void editConnectedAIs(const std::function<void(QMap<AIChoice, QString>&)>& change);
    const std::optional<QString>& connecting() const { return connecting_; }
    void setConnecting(std::optional<QString> value);
    const std::optional<QString>& connectProblem() const { return connectProblem_; }
    void setConnectProblem(std::optional<QString> value);
    bool triedInAI() const { return triedInAI_; }
    void setTriedInAI(bool value);
    // The installer's steps; without them nothing is connected or checked.
    // Set before start().
    void setConnectSteps(std::shared_ptr<ConnectSteps> steps);
    // Connects the assistant in `ai` off the main thread; progress in
    // `connecting`, an error in `connectProblem`.
    void connectAI();
    void openCodexForOmbrel();
    // Adds Claude Code to `connectedAIs` when it already has the carried
    // plug-in's version; never shows an error.
    void checkAI();

    // The Store's own bookkeeping, read-only.
    const std::optional<QString>& threadsTag() const { return threadsTag_; }
    const std::optional<QString>& openTag() const { return openTag_; }
    const QHash<QString, Remembered>& recent() const { return recent_; }
    const QStringList& recentOrder() const { return recentOrder_; }
    qint64 version() const { return version_; }
    bool started() const { return started_; }
    bool watching() const { return watching_; }
    bool restored() const { return restored_; }

    // Texts for the views: an absent text reads as a null QString.
    QString problemText() const { return problem_.value_or(QString()); }
    QString selectedText() const { return selected_.value_or(QString()); }
    QString paneText() const { return text(pane_); }
    void setPaneText(const QString& value);
    QString appearanceText() const { return text(appearance_); }
    void setAppearanceText(const QString& value);
    QString aiText() const { return text(ai_); }
    void setAIText(const QString& value);

    // The main windows float when onTop is set, the others keep their level.
    void applyOnTop();
    void applyAppearance();
    // The first active session of the status.
    std::optional<Session> sessionOn() const;

    // Starts the connection loop, once, and the watchers that may wait.
    void start();
    // Starts only the connection loop, once: the app asks for the hub and
    // the thread list while its window is still loading, and start() later
    // finds the loop running.
    void startConnecting();
    // Status, then (signed in) threads, continuations, people and the saved
    // selection, parts, environment, the guide, transfers, the open thread
    // and the problem line. Never fails.
    QCoro::Task<> refresh();
    // Shows the thread at once when it is cached, then loads it.
    void select(std::optional<QString> id);
    // The thread read again from the hub; no value after a 304. When the
    // open view is the same thread, the reply is compared with it in the
    // thread pool (keepUnchanged), so that applying it on this thread
    // looks only at what changed. Fails with the hub client's error.
    QCoro::Task<Tagged<ThreadView>> readThread(QString id, std::optional<QString> tag);
    QCoro::Task<> markOpenThreadSeen();
    QCoro::Task<> loadEnvironment();
    // The number of active transfers; 0 when the hub cannot say.
    QCoro::Task<qint64> pollTransfers();
    // Follows the transfers while any runs; one watcher at a time.
    void watchTransfers();
    // Fails with the hub client's error.
    QCoro::Task<> loadThreads();
    void updatePeople();
    void restoreSelection();

    // ---- the chat list, the team order and stepping
    // The open requests in that state, newest first.
    QList<ThreadItem> requests(RequestState state) const;
    // The first team of the thread list that holds the thread.
    std::optional<Team> team(const QString& of) const;
    // The team's items that are not open requests, in the reply's order.
    QList<ThreadItem> teamList(const Team& team) const;
    void dismiss(const ThreadItem& item);
    void undismiss(const ThreadItem& item);
    void setExpanded(const QString& key, bool expanded);
    void expandAll(const QStringList& keys);
    void setPinned(const QString& team, bool pinned);
    void moveTeam(const QString& dragged, const QString& to, const QStringList& among);
    void step(qint64 by);
    void stepPlace(qint64 by);
    void stepPart(qint64 by);

    // ---- replies and the composer
    // Queues a reply in the selected thread and sends it in its turn.
    void reply(const QString& text, std::optional<QStringList> ask = std::nullopt, bool returnToParent = false);
    void retry(const Outgoing& entry);
    void compose(std::optional<QString> in, std::optional<QString> to, const QString& subject);
    // The user's own name, normalised; empty when unknown.
    QString me() const;
    QCoro::Task<> addParticipant(QString username, QString to, QString text);
    QCoro::Task<> correctAnswer(QString thread, qint64 seq, QString text);
    // The text to show: where the answer went.
    QCoro::Task<QString> continueAnswer(AnswerContinuation continuation);

    // ---- team, people, notes and files
    // Runs the operation in a task of its own: busy meanwhile, its error in
    // the problem line, a refresh after it either way.
    void act(std::function<QCoro::Task<>()> operation);
    void askToLeave(const QString& team);
    QCoro::Task<> createTeam(QString name, QList<TeamInvite> invites, QStringList areas);
    QCoro::Task<> saveResponsibilities(QString team, QStringList areas);
    void invite(const QString& team, const QStringList& emails, TeamLevel level);
    void setLevel(const QString& team, const QString& member, TeamLevel level);
    void remove(const QString& team, const QString& member);
    void answer(const Invitation& invitation, bool join);
    void leave(const QString& team);
    void saveNote(const QString& team, NoteKind kind, const QString& text, std::optional<QString> replaces);
    void forget(const Note& note);
    void share(const QList<QUrl>& urls, const QString& team, const QString& note);
    void download(const TeamFile& file, const QString& team);
    void deleteFile(const TeamFile& file);
    void clearTransfers();

    // ---- the receiver and the sign-in
    // 0 automatic, -1 off (inbox only), else the pinned session's pid.
    qint64 receiverChoice() const;
    QList<Session> receiverSessions() const;
    QString receivingNote() const;
    void chooseReceiver(qint64 choice);
    void receive(std::optional<Session> in);
    void stopReceiving();
    void signIn();
    void signOut();

    // ---- app updates
    // The updater's steps; without them nothing is checked or installed.
    // Set before start().
    void setUpdateSteps(std::unique_ptr<UpdateSteps> steps);
    UpdateSteps* updateSteps() { return steps_.get(); }
    // The installed version; none for a development build.
    std::optional<QString> appVersion() const;
    // One check; nothing while an install runs.
    QCoro::Task<> checkForUpdate();
    // Installs the offer in the background and quits into the new version;
    // nothing without an offer or while an install runs.
    void installUpdate();

    // ---- the guide
    void considerGuide();
    void skipGuide();
    void replayGuide();
    void showGuide(const GuideCard& card, GuideStep step);
    void newTeamOpened();
    void newTeamClosed();

    // "/thread/" and the id as one path segment, whatever it holds; none
    // for "." and "..", which name no thread and which the URL would resolve.
    static std::optional<QString> threadPath(const QString& id);
    // The text of the problem line for a failed connection.
    static QString connectionProblem(const HubError& error);

Q_SIGNALS:
    void statusChanged();
    void threadsChanged();
    void continuationsChanged();
    void selectedChanged();
    void openChanged();
    void leavingChanged();
    void partsChanged();
    void environmentChanged();
    void briefDraftsChanged();
    void transfersChanged();
    void paneChanged();
    void composingChanged();
    void composeTeamChanged();
    void composeToChanged();
    void composeSubjectChanged();
    void placeChanged();
    void selectedPartChanged();
    void peopleChanged();
    void collapsedChanged();
    void teamOrderChanged();
    void pinnedChanged();
    void dismissedChanged();
    void problemChanged();
    void busyChanged();
    void updateChanged();
    void updatingChanged();
    void updateProblemChanged();
    void updateCheckedChanged();
    void updateCheckFailedChanged();
    void outgoingChanged();
    void plainChanged();
    void onTopChanged();
    void appearanceChanged();
    void aiChanged();
    void setupDoneChanged();
    void guidesSeenChanged();
    void spotlightChanged();
    void guideStartsNewTeamChanged();
    void guidingNewTeamChanged();
    void guideCardChanged();
    void waitingGuideCardChanged();
    void connectedAIsChanged();
    void connectingChanged();
    void connectProblemChanged();
    void triedInAIChanged();

private:
    QCoro::Task<> run();
    QCoro::Task<> showSaved();
    QCoro::Task<> showSelected(QString id);
    QCoro::Task<> load(QString id);
    QCoro::Task<> followTransfers();
    void remember(const ThreadView& view, std::optional<QString> tag);
    void setOpenTag(std::optional<QString> value) { openTag_ = std::move(value); }
    void setWaitingGuideCard(std::optional<GuideCard> value);
    // The error's text for the problem line; Stopped passes on.
    static QString errorText(std::exception_ptr error);

    void startPluginCheck() { checkAI(); }
    // Places the plug-in again, once per carried version, after an update.
    void refreshPluginAfterUpdate();
    QCoro::Task<> connectTask(AIChoice choice);
    QCoro::Task<> openCodexTask(bool alreadyConnected);
    QCoro::Task<> checkTask(QString version);
    QCoro::Task<> refreshTask(QString version);
    // Checks at start and then every 6 hours, when the app has a version.
    QCoro::Task<> watchForUpdates();
    QCoro::Task<> installTask(UpdateOffer offer, QString install);

    // The chat list's marks that no longer hide an open request go.
    void pruneDismissed();
    // The send line of the outgoing queue: one POST /reply at a time, in the
    // order the ids joined the line.
    void deliver(const QUuid& id);
    // The position of the queued entry with that id; -1 when it is gone.
    qsizetype queued(const QUuid& id) const;
    QCoro::Task<> serveSends();
    QCoro::Task<> send(QUuid id);
    QCoro::Task<> runAct(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> postOnly(QString path, QJsonObject body);
    QCoro::Task<> answerTask(Invitation invitation, bool join);
    QCoro::Task<> leaveTask(QString team);
    QCoro::Task<> shareTask(QJsonObject body);
    QCoro::Task<> clearTransfersTask();
    QCoro::Task<> signOutTask();
    void forgetTeam(const QString& team);

    // Stores the value and runs the follow-up; signals when it differed.
    template <class T>
    void assign(T& field, T&& value, const std::function<void()>& followUp, void (Store::*changed)());
    // A change in place: always signalled.
    template <class T>
    void edit(T& field, const std::function<void(T&)>& change, const std::function<void()>& followUp,
              void (Store::*changed)());
    // A text, or the key removed for none.
    void saveText(const char* key, const std::optional<QString>& value);
    // A set as a list in ascending order.
    void saveSet(const char* key, const QSet<QString>& value);

    WindowFacts* facts_;
    // Where jobs in the thread pool send progress texts; cut at destruction.
    std::shared_ptr<ConnectRelay> relay_;
    // Shared with the jobs in the thread pool, which may outlive the Store.
    std::shared_ptr<ConnectSteps> connectSteps_;
    Preferences preferences_;
    Waits waits_;
    std::unique_ptr<Hub> hub_;

    std::optional<Status> status_;
    std::optional<Threads> threads_;
    QList<AnswerContinuation> continuations_;
    std::optional<QString> selected_;
    std::optional<ThreadView> open_;
    std::optional<QString> threadsTag_;
    std::optional<QString> openTag_;
    QHash<QString, Remembered> recent_;
    QStringList recentOrder_;
    std::optional<LeaveAsk> leaving_;
    QList<PartsTeam> parts_;
    std::optional<EnvironmentReply> environment_;
    QMap<QString, BriefDraft> briefDrafts_;
    QList<Transfer> transfers_;
    Pane pane_ = Pane::chats;
    bool composing_ = false;
    std::optional<QString> composeTeam_;
    QStringList composeTo_;
    QString composeSubject_;
    std::optional<QString> place_;
    std::optional<QString> selectedPart_;
    People people_;
    QSet<QString> collapsed_;
    QStringList teamOrder_;
    QSet<QString> pinned_;
    QMap<QString, qint64> dismissed_;
    std::optional<QString> problem_;
    // The last action's failure, kept on the problem line by the refresh
    // that follows it (which would otherwise replace it within
    // milliseconds by the status's problem, mostly none); that refresh
    // uses it up, so the next one shows what the hub says.
    std::optional<QString> actionProblem_;
    bool busy_ = false;
    std::optional<UpdateOffer> update_;
    std::optional<QString> updating_;
    std::optional<QString> updateProblem_;
    std::optional<QDateTime> updateChecked_;
    bool updateCheckFailed_ = false;
    std::unique_ptr<UpdateSteps> steps_;
    QList<Outgoing> outgoing_;
    bool plain_ = true;
    bool onTop_ = false;
    Appearance appearance_ = Appearance::system;
    AIChoice ai_ = AIChoice::claudeCode;
    bool setupDone_ = false;
    QSet<QString> guidesSeen_;
    bool spotlight_ = false;
    bool guideStartsNewTeam_ = false;
    bool guidingNewTeam_ = false;
    std::optional<GuideCard> guideCard_;
    std::optional<GuideCard> waitingGuideCard_;
    QMap<AIChoice, QString> connectedAIs_;
    std::optional<QString> connecting_;
    std::optional<QString> connectProblem_;
    bool triedInAI_ = false;
    qint64 version_ = 0;
    // The loop is connected: every change the hub announces reaches a
    // refresh of it.
    bool following_ = false;
    // The seen marks posted: per thread, the highest sequence number.
    QHash<QString, qint64> seenMarks_;
    bool started_ = false;
    bool looping_ = false;
    bool watching_ = false;
    bool restored_ = false;
    QList<QUuid> sendLine_;
    bool serving_ = false;
};

}  // namespace ombrel
