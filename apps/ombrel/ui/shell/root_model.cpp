/*
 * Turns the Store's state into what the main window shows: its content, popovers, sheets, leave
 * dialog and guide overlay. attach() links the Store's signals to this model's own, and the
 * getters read the Store on demand, giving neutral answers while there is none. The window's
 * width, the open popovers and the guide controls now on screen are kept here. Whatever feeds
 * overlay() or spotlightTarget() must end in overlayMayHaveChanged(), which compares them with the
 * last announced pair and runs the fallback timer.
 */
#include "shell/root_model.h"

#include "pieces/ombrel_ui.h"
#include "store.h"
#include "text_rules.h"

namespace ombrel {

namespace {

// How long the guide waits for a new-team control before starting the flow
// without the spotlight.
constexpr int fallbackMilliseconds = 400;
constexpr double compactBelow = 600;
}  // namespace

QtOneShot::QtOneShot() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (fire_)
            fire_();
    });
}

// Starting again while a countdown runs replaces the callback and begins the full wait anew.
void QtOneShot::start(int milliseconds, std::function<void()> fire) {
    fire_ = std::move(fire);
    timer_.start(milliseconds);
}

void QtOneShot::stop() {
    timer_.stop();
    // Dropping the callback also releases whatever it captured.
    fire_ = nullptr;
}

RootModel::RootModel(QObject* parent) : QObject(parent), timer_(std::make_unique<QtOneShot>()) {}

// A null timer is replaced by the Qt one, so timer_ can be used without a check everywhere else.
RootModel::RootModel(Store& store, std::unique_ptr<OneShot> timer, QObject* parent)
    : QObject(parent), timer_(timer ? std::move(timer) : std::make_unique<QtOneShot>()) {
    attach(store);
}

RootModel::~RootModel() {
    // The callback given to the timer captures this model, so it is cancelled before the members
    // go away.
    timer_->stop();
}

// Path for a model created without a Store: it is looked up once the component is complete. If
// none is found, the model stays detached and the getters keep their answers for that case.
void RootModel::componentComplete() {
    if (Store* store = storeOf(this))
        attach(*store);
}

void RootModel::attach(Store& store) {
    store_ = &store;
    // Filled only when still empty, so an action that is already in place is kept.
    if (!leaveAction_)
        leaveAction_ = [this](const QString& team) {
            if (store_)
                store_->leave(team);
        };
    // Builds a slot that emits the given signals in the order listed, for Store changes that
    // affect several properties.
    const auto all = [this](auto... signals) {
        return [this, signals...] { (Q_EMIT(this->*signals)(), ...); };
    };
    connect(&store, &Store::statusChanged, this,
            all(&RootModel::contentChanged, &RootModel::invitationsChanged));
    connect(&store, &Store::setupDoneChanged, this, &RootModel::contentChanged);
    connect(&store, &Store::paneChanged, this, [this] {
        Q_EMIT contentChanged();
        Q_EMIT paneChanged();
        overlayMayHaveChanged();
    });
    connect(&store, &Store::threadsChanged, this,
            all(&RootModel::invitationsChanged, &RootModel::newMessageChanged));
    connect(&store, &Store::updateChanged, this, [this] {
        // With the offer gone its popover has nothing to show.
        if (!updateShown())
            setUpdates(false);
        Q_EMIT updateChanged();
    });
    connect(&store, &Store::problemChanged, this, &RootModel::problemChanged);
    connect(&store, &Store::composingChanged, this, &RootModel::composeShownChanged);
    connect(&store, &Store::leavingChanged, this, &RootModel::leavingChanged);
    connect(&store, &Store::spotlightChanged, this, [this] {
        // The popovers that would hide the spotlight close; the update
        // popover stays.
        if (store_->spotlight()) {
            setSettings(false);
            setInvites(false);
        }
        // Needed in both directions: a spotlight turned on may have to start waiting for a
        // control, and one turned off must end the wait.
        overlayMayHaveChanged();
    });
    connect(&store, &Store::guideCardChanged, this, [this] {
        // A card (for one, after accepting an invitation) closes the
        // invitations popover under it.
        if (store_->guideCard())
            setInvites(false);
        Q_EMIT guideCardChanged();
    });
    // Anything read before the Store was attached holds the answers for no Store, so every
    // property that depends on it is announced once.
    Q_EMIT contentChanged();
    Q_EMIT paneChanged();
    Q_EMIT problemChanged();
    Q_EMIT updateChanged();
    Q_EMIT invitationsChanged();
    Q_EMIT newMessageChanged();
    Q_EMIT composeShownChanged();
    Q_EMIT guideCardChanged();
    Q_EMIT leavingChanged();
    overlayMayHaveChanged();
}

QString RootModel::content() const {
    if (!store_)
        return QStringLiteral("chats");
    // Before the first status the panes show, not the setup.
    const auto& status = store_->status();
    // Setup stays until both conditions hold: someone signed in whose setup is not done still sees
    // it, and so does someone signed out who finished it earlier.
    if (status && !(status->signedIn && store_->setupDone()))
        return QStringLiteral("setup");
    switch (store_->pane()) {
    case Pane::chats:
        return QStringLiteral("chats");
    case Pane::parts:
        return QStringLiteral("parts");
    case Pane::environment:
        return QStringLiteral("environment");
    }
    return QStringLiteral("chats");
}

void RootModel::setWidth(double value) {
    if (value != width_) {
        width_ = value;
        Q_EMIT widthChanged();
    }
    // The limit itself is not compact: 600 gives the wide layout, 599 the compact one. The signal
    // goes out only when the limit is crossed, and the overlay is checked then because the choice
    // of spotlight target depends on it.
    const bool compact = value < compactBelow;
    if (compact == compact_)
        return;
    compact_ = compact;
    Q_EMIT compactChanged();
    overlayMayHaveChanged();
}

QStringList RootModel::panes() const {
    QStringList names;
    // The raw texts are the labels.
    for (const Pane pane : allPanes())
        names.append(text(pane));
    return names;
}

int RootModel::paneIndex() const {
    return store_ ? int(allPanes().indexOf(store_->pane())) : 0;
}

void RootModel::setPaneIndex(int index) {
    const QList<Pane> all = allPanes();
    // An index outside the list, such as -1 for no selection, is ignored and the pane stays as it
    // is.
    if (store_ && index >= 0 && index < all.size())
        store_->setPane(all[index]);
}

QString RootModel::problem() const {
    return store_ ? store_->problemText() : QString();
}

bool RootModel::problemShown() const {
    return store_ && store_->problem().has_value();
}

bool RootModel::updateShown() const {
    return store_ && store_->update().has_value();
}

QString RootModel::updateTitle() const {
    if (!updateShown())
        return {};
    return tr("Update to Ombrel %1").arg(store_->update()->version);
}

int RootModel::invitationCount() const {
    // Threads that have not arrived and threads without an invitations list both count as none
    // waiting, which also gives the plain bell and title.
    if (!store_ || !store_->threads() || !store_->threads()->invitations)
        return 0;
    return int(store_->threads()->invitations->size());
}

QString RootModel::invitationsTitle() const {
    const int n = invitationCount();
    return n > 0 ? tr("Invitations (%1 waiting)").arg(n) : tr("Invitations");
}

QString RootModel::invitationsSymbol() const {
    return invitationCount() > 0 ? QStringLiteral("bell.badge") : QStringLiteral("bell");
}

// Needs a known status: before the first one arrives this is false, even though content() already
// shows the panes.
bool RootModel::invitationsEnabled() const {
    return store_ && store_->status() && store_->status()->signedIn;
}

bool RootModel::newMessageEnabled() const {
    return store_ && store_->threads().has_value();
}

void RootModel::setSettings(bool value) {
    if (value == settings_)
        return;
    settings_ = value;
    Q_EMIT settingsChanged();
}

void RootModel::setInvites(bool value) {
    if (value == invites_)
        return;
    invites_ = value;
    Q_EMIT invitesChanged();
}

void RootModel::setUpdates(bool value) {
    if (value == updates_)
        return;
    updates_ = value;
    Q_EMIT updatesChanged();
}

bool RootModel::composeShown() const {
    return store_ && store_->composing();
}

bool RootModel::guideCardShown() const {
    return store_ && store_->guideCard().has_value();
}

// The form without braces is what GuideCardModel compares its card id with.
QString RootModel::guideCardId() const {
    if (!guideCardShown())
        return {};
    return store_->guideCard()->id.toString(QUuid::WithoutBraces);
}

bool RootModel::leaveShown() const {
    return store_ && store_->leaving().has_value();
}

QString RootModel::leaveTitle() const {
    // While the dialog closes the ask is gone already.
    const QString label = leaveShown() ? shownName(store_->leaving()->label) : tr("this team");
    return tr("Leave %1?").arg(label);
}

QString RootModel::leaveButton() const {
    return leaveShown() && store_->leaving()->alone ? tr("Leave and delete") : tr("Leave");
}

QString RootModel::leaveMessage() const {
    if (!leaveShown())
        return tr("Its conversations leave this computer, and you stop seeing its notes, files and brief until "
                  "someone invites you again.");
    const LeaveAsk& ask = *store_->leaving();
    // Tested before lead, so a lead who is also the only member is told that the team is deleted,
    // not that an admin takes over.
    if (ask.alone)
        return tr("You are its only member, so the team is deleted with its conversations, notes and files.");
    if (ask.lead)
        return tr("An admin becomes the lead, or a member when there is no admin. Its conversations leave this "
                  "computer, and you stop seeing them until someone invites you again.");
    return tr("Its conversations leave this computer, and you stop seeing its notes, files and brief until "
              "someone invites you again.");
}

QString RootModel::overlay() const {
    if (!store_ || !store_->spotlight() || store_->pane() != Pane::environment)
        return QStringLiteral("none");
    // The spotlight is wanted but no usable control is on screen yet, so the overlay waits instead
    // of pointing at nothing.
    return spotlightTarget().isEmpty() ? QStringLiteral("waiting") : QStringLiteral("spotlight");
}

QString RootModel::spotlightTarget() const {
    if (!store_ || !store_->spotlight() || store_->pane() != Pane::environment)
        return {};
    const QString wide = QStringLiteral("newTeam");
    const QString empty = QStringLiteral("newTeamEmpty");
    // In a narrow window the team list, with its new-team button, is folded
    // into a popover.
    if (!compact_ && targets_.contains(wide))
        return wide;
    if (targets_.contains(empty))
        return empty;
    return {};
}

bool RootModel::guideFaded() const {
    // Ignores the targets, so it holds while the overlay is still waiting as well as once the
    // spotlight shows.
    return store_ && store_->spotlight() && store_->pane() == Pane::environment;
}

void RootModel::overlayMayHaveChanged() {
    const QString now = overlay();
    const QString target = spotlightTarget();
    // The target is compared too: narrowing the window can move the spotlight from newTeam to
    // newTeamEmpty while the overlay's name stays the same.
    if (now == shownOverlay_ && target == shownTarget_)
        return;
    const bool wasWaiting = shownOverlay_ == QStringLiteral("waiting");
    const bool waiting = now == QStringLiteral("waiting");
    // Stored before the timer and the signal are touched, so a nested call compares against the
    // new pair and does not announce it twice.
    shownOverlay_ = now;
    shownTarget_ = target;
    // Only entering the waiting state starts the countdown; later calls while waiting do not
    // prolong it. If a control appears after 150 ms, the state becomes spotlight and the timer
    // stops; if none does, the flow starts at 400 ms.
    if (waiting && !wasWaiting)
        timer_->start(fallbackMilliseconds, [this] {
            // Checked again when the time is up, as the spotlight may have ended during the wait.
            if (store_ && store_->spotlight())
                store_->setGuideStartsNewTeam(true);
        });
    else if (!waiting && wasWaiting)
        timer_->stop();
    Q_EMIT overlayChanged();
}

void RootModel::newMessage() {
    if (!store_)
        return;
    // The presets are emptied before the sheet is asked for, so it opens blank and not with an
    // earlier team, subject or recipients.
    store_->setComposeTeam(std::nullopt);
    store_->setComposeSubject(QString());
    store_->setComposeTo({});
    store_->setComposing(true);
}

void RootModel::composeDismissed() {
    if (!store_)
        return;
    // Presets never outlive one showing of the sheet.
    store_->setComposing(false);
    store_->setComposeTeam(std::nullopt);
    store_->setComposeTo({});
    store_->setComposeSubject(QString());
}

void RootModel::guideCardDismissed() {
    if (store_)
        store_->setGuideCard(std::nullopt);
}

void RootModel::leaveConfirmed() {
    if (!store_ || !store_->leaving())
        return;
    // Copied first, so the team stays valid even if the action leads to the ask being cleared.
    const QString team = store_->leaving()->team;
    leaveAction_(team);
}

void RootModel::leaveClosed() {
    // Also covers closing after a confirmed leave, when the ask may be gone already.
    if (store_ && store_->leaving())
        store_->setLeaving(std::nullopt);
}

// Controls report here as they appear and vanish. Repeating a report changes nothing, and only the
// two names spotlightTarget() looks for have an effect. Removing the last usable one during the
// spotlight returns the overlay to waiting and starts a new countdown.
void RootModel::setGuideTarget(const QString& name, bool shown) {
    if (shown)
        targets_.insert(name);
    else
        targets_.remove(name);
    overlayMayHaveChanged();
}

void RootModel::startNewTeam() {
    // Sets the same Store flag as the fallback timer, so both ways lead into one flow.
    if (store_)
        store_->setGuideStartsNewTeam(true);
}

}  // namespace ombrel

#include "moc_root_model.cpp"
