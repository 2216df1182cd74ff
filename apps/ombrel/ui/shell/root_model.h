// The model of RootView, the main window's content: which view shows (the
// setup until the user is signed in and set up, else the chosen pane), the
// narrow-window flag, the toolbar's texts and flags, the popovers, the
// problem line, the sheets with their dismissal, the leave dialog and the
// guide's spotlight with its fallback. RootView.qml only lays these out.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqml.h>

#include <functional>
#include <memory>

namespace ombrel {

class Store;

// A timer that fires once; tests give one they fire by hand.
class OneShot {
public:
    virtual ~OneShot() = default;
    // Replaces any earlier start.
    virtual void start(int milliseconds, std::function<void()> fire) = 0;
    virtual void stop() = 0;
};

class QtOneShot : public OneShot {
public:
    QtOneShot();
    void start(int milliseconds, std::function<void()> fire) override;
    void stop() override;

private:
    QTimer timer_;
    std::function<void()> fire_;
};

class RootModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // "setup", "chats", "parts" or "environment".
    Q_PROPERTY(QString content READ content NOTIFY contentChanged)
    // Set by the view: the width the root view is given.
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY compactChanged)

    Q_PROPERTY(QString pickerTitle READ pickerTitle CONSTANT)
    Q_PROPERTY(QStringList panes READ panes CONSTANT)
    Q_PROPERTY(int paneIndex READ paneIndex WRITE setPaneIndex NOTIFY paneChanged)
    Q_PROPERTY(int pickerWidth READ pickerWidth NOTIFY compactChanged)

    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
    Q_PROPERTY(bool problemShown READ problemShown NOTIFY problemChanged)

    Q_PROPERTY(bool updateShown READ updateShown NOTIFY updateChanged)
    Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY updateChanged)
    Q_PROPERTY(QString updateTip READ updateTip CONSTANT)
    Q_PROPERTY(QString updateSymbol READ updateSymbol CONSTANT)

    Q_PROPERTY(int invitationCount READ invitationCount NOTIFY invitationsChanged)
    Q_PROPERTY(QString invitationsTitle READ invitationsTitle NOTIFY invitationsChanged)
    Q_PROPERTY(QString invitationsSymbol READ invitationsSymbol NOTIFY invitationsChanged)
    Q_PROPERTY(QString invitationsTip READ invitationsTip CONSTANT)
    Q_PROPERTY(bool invitationsEnabled READ invitationsEnabled NOTIFY invitationsChanged)

    Q_PROPERTY(QString newMessageTitle READ newMessageTitle CONSTANT)
    Q_PROPERTY(QString newMessageTip READ newMessageTip CONSTANT)
    Q_PROPERTY(QString newMessageSymbol READ newMessageSymbol CONSTANT)
    Q_PROPERTY(bool newMessageEnabled READ newMessageEnabled NOTIFY newMessageChanged)

    Q_PROPERTY(QString settingsTitle READ settingsTitle CONSTANT)
    Q_PROPERTY(QString settingsSymbol READ settingsSymbol CONSTANT)

    // The popovers; the view writes false when one closes.
    Q_PROPERTY(bool settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(bool invites READ invites WRITE setInvites NOTIFY invitesChanged)
    Q_PROPERTY(bool updates READ updates WRITE setUpdates NOTIFY updatesChanged)

    Q_PROPERTY(bool composeShown READ composeShown NOTIFY composeShownChanged)
    Q_PROPERTY(bool guideCardShown READ guideCardShown NOTIFY guideCardChanged)
    // The card's identity: a new card replaces the sheet's content.
    Q_PROPERTY(QString guideCardId READ guideCardId NOTIFY guideCardChanged)

    Q_PROPERTY(bool leaveShown READ leaveShown NOTIFY leavingChanged)
    Q_PROPERTY(QString leaveTitle READ leaveTitle NOTIFY leavingChanged)
    Q_PROPERTY(QString leaveButton READ leaveButton NOTIFY leavingChanged)
    Q_PROPERTY(QString leaveMessage READ leaveMessage NOTIFY leavingChanged)

    // "none", "spotlight" (around spotlightTarget) or "waiting" (no target:
    // the new-team flow starts by itself 0.4 s later).
    Q_PROPERTY(QString overlay READ overlay NOTIFY overlayChanged)
    Q_PROPERTY(QString spotlightTarget READ spotlightTarget NOTIFY overlayChanged)
    // The toolbar fades while the spotlight is on over the environment pane.
    Q_PROPERTY(bool guideFaded READ guideFaded NOTIFY overlayChanged)

public:
    // Made by QML: the Store comes from the engine.
    explicit RootModel(QObject* parent = nullptr);
    explicit RootModel(Store& store, std::unique_ptr<OneShot> timer = nullptr, QObject* parent = nullptr);
    ~RootModel() override;

    void classBegin() override {}
    void componentComplete() override;

    // How a team is left: the Store's leave unless set.
    void setLeaveAction(std::function<void(const QString& team)> action) { leaveAction_ = std::move(action); }

    QString content() const;
    double width() const { return width_; }
    void setWidth(double value);
    bool compact() const { return compact_; }
    QString pickerTitle() const { return tr("View"); }
    QStringList panes() const;
    int paneIndex() const;
    void setPaneIndex(int index);
    int pickerWidth() const { return compact_ ? 120 : 280; }
    QString problem() const;
    bool problemShown() const;
    bool updateShown() const;
    QString updateTitle() const;
    QString updateTip() const { return tr("A new version of Ombrel is ready"); }
    QString updateSymbol() const { return QStringLiteral("arrow.down.circle.fill"); }
    int invitationCount() const;
    QString invitationsTitle() const;
    QString invitationsSymbol() const;
    QString invitationsTip() const { return tr("Team invitations"); }
    bool invitationsEnabled() const;
    QString newMessageTitle() const { return tr("New message"); }
    QString newMessageTip() const { return tr("Write to a teammate's AI"); }
    QString newMessageSymbol() const { return QStringLiteral("square.and.pencil"); }
    bool newMessageEnabled() const;
    QString settingsTitle() const { return tr("Settings"); }
    QString settingsSymbol() const { return QStringLiteral("gearshape"); }
    bool settings() const { return settings_; }
    void setSettings(bool value);
    bool invites() const { return invites_; }
    void setInvites(bool value);
    bool updates() const { return updates_; }
    void setUpdates(bool value);
    bool composeShown() const;
    bool guideCardShown() const;
    QString guideCardId() const;
    bool leaveShown() const;
    QString leaveTitle() const;
    QString leaveButton() const;
    QString leaveMessage() const;
    QString overlay() const;
    QString spotlightTarget() const;
    bool guideFaded() const;

    // The toolbar's buttons.
    Q_INVOKABLE void toggleSettings() { setSettings(!settings_); }
    Q_INVOKABLE void toggleInvites() { setInvites(!invites_); }
    Q_INVOKABLE void toggleUpdates() { setUpdates(!updates_); }
    Q_INVOKABLE void newMessage();
    // The sheets closed, by themselves or by the user.
    Q_INVOKABLE void composeDismissed();
    Q_INVOKABLE void guideCardDismissed();
    // The leave dialog: its action, and its closing for any reason.
    Q_INVOKABLE void leaveConfirmed();
    Q_INVOKABLE void leaveClosed();
    // The guide targets the environment pane shows ("newTeam",
    // "newTeamEmpty"), and the spotlight's own step.
    Q_INVOKABLE void setGuideTarget(const QString& name, bool shown);
    Q_INVOKABLE void startNewTeam();

Q_SIGNALS:
    void contentChanged();
    void widthChanged();
    void compactChanged();
    void paneChanged();
    void problemChanged();
    void updateChanged();
    void invitationsChanged();
    void newMessageChanged();
    void settingsChanged();
    void invitesChanged();
    void updatesChanged();
    void composeShownChanged();
    void guideCardChanged();
    void leavingChanged();
    void overlayChanged();

private:
    void attach(Store& store);
    // Starts or stops the fallback as the overlay comes and goes.
    void overlayMayHaveChanged();

    QPointer<Store> store_;
    std::unique_ptr<OneShot> timer_;
    std::function<void(const QString&)> leaveAction_;
    double width_ = 0;
    bool compact_ = false;
    bool settings_ = false;
    bool invites_ = false;
    bool updates_ = false;
    QSet<QString> targets_;
    QString shownOverlay_ = QStringLiteral("none");
    QString shownTarget_;
};

}  // namespace ombrel
