// The model of the team brief panel: every value and text the panel shows,
// derived from its session (brief_session.h), the team's record in the
// environment and the Store's draft, with the current time passed in. The
// panel's QML only lays these out; its controls call the actions below,
// which change the session's state or queue work on it.
//
// Colours are named by their Theme property ("selection", "card", ...),
// empty for none; QML reads them as Theme[name].
#pragma once

#include "brief.h"
#include "brief/brief_session.h"
#include "environment.h"
#include "pieces/store_view_model.h"

#include <QtQml/qqml.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

namespace ombrel {

class FileChooser;
class Store;

class BriefPanelModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The team whose brief the panel shows (an id of the environment).
    Q_PROPERTY(QString teamId READ teamId WRITE setTeamId NOTIFY teamIdChanged)
    Q_PROPERTY(ombrel::BriefSession* session READ session NOTIFY teamIdChanged)

    // Heading.
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)
    Q_PROPERTY(bool showsHistoryButton READ showsHistoryButton NOTIFY changed)
    Q_PROPERTY(QString historyTitle READ historyTitle CONSTANT)

    // Derived state.
    Q_PROPERTY(qint64 latestRevision READ latestRevision NOTIFY changed)
    Q_PROPERTY(bool adds READ adds NOTIFY changed)
    Q_PROPERTY(bool manages READ manages NOTIFY changed)
    Q_PROPERTY(bool heldByOther READ heldByOtherNow NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(QString shownText READ shownText NOTIFY changed)

    // The box: "changes", "reading", "editor" or "empty", its colours, and
    // the editor's reading of the draft.
    Q_PROPERTY(QString face READ face NOTIFY changed)
    Q_PROPERTY(QString fill READ fill NOTIFY changed)
    Q_PROPERTY(QString border READ border NOTIFY changed)
    Q_PROPERTY(QString fadeColor READ fadeColor NOTIFY changed)
    // Each line a map of kind ("same", "added", "removed") and text.
    Q_PROPERTY(QVariantList diffLines READ diffLines NOTIFY changed)
    // Index of the first changed line of diffLines; -1 when none.
    Q_PROPERTY(int firstChange READ firstChange NOTIFY changed)
    Q_PROPERTY(QString editorText READ editorText NOTIFY changed)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(bool showsPlaceholder READ showsPlaceholder NOTIFY changed)
    Q_PROPERTY(QString editorHelp READ editorHelp NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    Q_PROPERTY(QString emptySymbol READ emptySymbol CONSTANT)

    // The status line and the counter.
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int limit READ limit CONSTANT)
    Q_PROPERTY(bool counterShown READ counterShown NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    Q_PROPERTY(bool counterOver READ counterOver NOTIFY changed)

    // Which bar sits above the box: "preview", "review", "banner" or "".
    Q_PROPERTY(QString bar READ bar NOTIFY changed)

    // The preview bar.
    Q_PROPERTY(QString previewTitle READ previewTitle CONSTANT)
    Q_PROPERTY(QString previewStamp READ previewStamp NOTIFY changed)
    Q_PROPERTY(bool showsRevert READ adds NOTIFY changed)
    Q_PROPERTY(bool revertEnabled READ idle NOTIFY changed)
    Q_PROPERTY(QString revertTitle READ revertTitle CONSTANT)

    // The conflict bar.
    Q_PROPERTY(bool conflicted READ conflicted NOTIFY changed)
    Q_PROPERTY(QString conflictText READ conflictText NOTIFY changed)
    Q_PROPERTY(QString saveMineTitle READ saveMineTitle CONSTANT)
    Q_PROPERTY(QString usePublishedTitle READ usePublishedTitle CONSTANT)

    // The error line; empty when none.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

    // The banner of waiting proposals.
    Q_PROPERTY(QString bannerMessage READ bannerMessage NOTIFY changed)
    Q_PROPERTY(QString bannerMore READ bannerMore NOTIFY changed)
    Q_PROPERTY(QString bannerShow READ bannerShow CONSTANT)
    Q_PROPERTY(QString bannerHelp READ bannerHelp CONSTANT)

    // The review bar.
    Q_PROPERTY(QString reviewHeadline READ reviewHeadline NOTIFY changed)
    Q_PROPERTY(QString reviewReason READ reviewReason NOTIFY changed)
    Q_PROPERTY(bool dismissEnabled READ idle NOTIFY changed)
    Q_PROPERTY(bool applyEnabled READ applyEnabled NOTIFY changed)
    Q_PROPERTY(QString dismissTitle READ dismissTitle CONSTANT)
    Q_PROPERTY(QString applyTitle READ applyTitle CONSTANT)

    // History: each row a map of revision, stamp, reason, current, selected
    // and help.
    Q_PROPERTY(QVariantList historyRows READ historyRows NOTIFY changed)
    Q_PROPERTY(QString currentLabel READ currentLabel CONSTANT)

    // The acceptance check: each row a map of tag and title.
    Q_PROPERTY(bool showsAcceptance READ showsAcceptance NOTIFY changed)
    Q_PROPERTY(QString acceptanceLabel READ acceptanceLabel CONSTANT)
    Q_PROPERTY(QVariantList acceptanceRows READ acceptanceRows NOTIFY changed)
    Q_PROPERTY(int acceptanceIndex READ acceptanceIndex NOTIFY changed)
    Q_PROPERTY(bool acceptanceEnabled READ acceptanceEnabled NOTIFY changed)
    Q_PROPERTY(QString acceptanceHelp READ acceptanceHelp CONSTANT)

    // Folder links: each row a map of path and shown (home as "~").
    Q_PROPERTY(QString foldersText READ foldersText NOTIFY changed)
    Q_PROPERTY(QVariantList folderRows READ folderRows NOTIFY changed)
    Q_PROPERTY(QString linkFolderTitle READ linkFolderTitle CONSTANT)
    Q_PROPERTY(bool linkFolderEnabled READ idle NOTIFY changed)
    Q_PROPERTY(QString unlinkTitle READ unlinkTitle CONSTANT)

public:
    // Seconds since 1970, with fraction.
    using Clock = std::function<double()>;

    // Made by QML: the Store comes from the engine, and the panel counts as
    // on screen from the component's completion to its destruction.
    explicit BriefPanelModel(QObject* parent = nullptr);
    BriefPanelModel(Store& store, const QString& team, Clock now = nullptr, QObject* parent = nullptr);
    ~BriefPanelModel() override;

    const QString& teamId() const { return teamId_; }
    void setTeamId(const QString& value);
    BriefSession* session() const { return session_.get(); }
    std::shared_ptr<BriefSession> sharedSession() const { return session_; }
    // The home folder that paths abbreviate to "~" (the user's unless set).
    void setHome(const QString& home);
    // The chooser "Link a folder…" asks (the engine's unless set).
    void setChooser(FileChooser* chooser);

    void classBegin() override;
    void componentComplete() override;

    // The team's record, the environment's brief of it, and the rules.
    std::optional<EnvironmentTeam> team() const;
    BriefSnapshot latest() const;
    std::optional<BriefDraft> draft() const;
    std::optional<BriefHold> heldByOther() const;
    bool heldByOtherNow() const { return heldByOther().has_value(); }
    std::optional<QList<BriefDiffLine>> diff() const;
    QList<BriefDetails::Proposal> pending() const;
    QStringList folders() const;

    QString title() const { return tr("Team brief"); }
    QString detail() const { return tr("What the team is building. Every AI on the team reads it."); }
    bool showsHistoryButton() const;
    QString historyTitle() const { return tr("History"); }
    qint64 latestRevision() const { return latest().revision; }
    bool adds() const;
    bool manages() const;
    bool canEdit() const;
    QString shownText() const;
    QString face() const;
    QString fill() const;
    QString border() const;
    QString fadeColor() const;
    QVariantList diffLines() const;
    int firstChange() const;
    QString editorText() const;
    QString placeholder() const;
    bool showsPlaceholder() const;
    QString editorHelp() const;
    QString emptyText() const { return tr("No team brief yet."); }
    QString emptySymbol() const { return QStringLiteral("doc.text"); }
    QString statusText() const;
    int count() const;
    int limit() const;
    bool counterShown() const;
    QString counterText() const;
    bool counterOver() const;
    QString bar() const;
    QString previewTitle() const { return tr("Showing an earlier version"); }
    QString previewStamp() const;
    bool idle() const;
    QString revertTitle() const { return tr("Revert to this"); }
    bool conflicted() const;
    QString conflictText() const;
    QString saveMineTitle() const { return tr("Save my version"); }
    QString usePublishedTitle() const { return tr("Use the published one"); }
    QString errorText() const;
    QString bannerMessage() const;
    QString bannerMore() const;
    QString bannerShow() const { return tr("Show"); }
    QString bannerHelp() const { return tr("Show the change in the box"); }
    QString reviewHeadline() const;
    QString reviewReason() const;
    bool applyEnabled() const;
    QString dismissTitle() const { return tr("Dismiss"); }
    QString applyTitle() const { return tr("Apply"); }
    QVariantList historyRows() const;
    QString currentLabel() const { return tr("Current"); }
    bool showsAcceptance() const;
    QString acceptanceLabel() const { return tr("Acceptance check"); }
    QVariantList acceptanceRows() const;
    int acceptanceIndex() const;
    bool acceptanceEnabled() const;
    QString acceptanceHelp() const { return tr("The work item that shows the current outcome is reached"); }
    QString foldersText() const;
    QVariantList folderRows() const;
    QString linkFolderTitle() const { return tr("Link a folder…"); }
    QString unlinkTitle() const { return tr("Unlink"); }
    // `path` with the home folder as "~", only at a path boundary.
    static QString abbreviated(const QString& path, const QString& home);

    // The editor writes every keystroke: the draft is made on the first.
    Q_INVOKABLE void writeDraft(const QString& text);
    Q_INVOKABLE void toggleHistory();
    // A history row: the current one ends a preview, another one starts it.
    Q_INVOKABLE void showRevision(qint64 revision);
    // The preview bar's "Revert to this".
    Q_INVOKABLE void revertToPreview();
    // The conflict bar.
    Q_INVOKABLE void saveMyVersion();
    Q_INVOKABLE void usePublished();
    // The banner shows the first waiting proposal; the review bar decides.
    Q_INVOKABLE void reviewFirst();
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void apply();
    // The acceptance picker's chosen row.
    Q_INVOKABLE void chooseAcceptance(int index);
    Q_INVOKABLE void chooseFolder();
    Q_INVOKABLE void unlink(const QString& path);
    // The click-away watcher: a left press (inside the box or not, in the
    // box's own window or in another window of the app), then the end of the
    // click (claimed by a control or not). `pressed` tells whether the press
    // ends the edit: one outside the box in its own window does; a press in
    // another window (a dialog the panel opened among them) does not.
    Q_INVOKABLE bool pressed(bool inBox, bool inWindow);
    Q_INVOKABLE void clicked(bool claimed);
    // The panel on and off screen.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();

Q_SIGNALS:
    void teamIdChanged();

private:
    void follow();
    double now() const;

    QString teamId_;
    std::shared_ptr<BriefSession> session_;
    Clock now_;
    QString home_;
    FileChooser* chooser_ = nullptr;
    bool shown_ = false;
    bool environmentFollowed_ = false;
};

}  // namespace ombrel
