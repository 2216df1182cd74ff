/*
 * Holds the state behind a form for starting a team: the typed name, invitation rows,
 * responsibilities, a coaching step and the progress of one create. The setters store input and
 * signal, while the checks are worked out from that input on every read, so no verdict is kept
 * that could go stale. Row edits end in edited(), which can also move the coaching on. create()
 * locks the form through sending_ and starts createTask(), a coroutine that ends in done() or in
 * an error text.
 */
#include "people/new_team_model.h"

#include "link_rule.h"
#include "new_team_focus.h"
#include "pieces/sheet_failure.h"
#include "store.h"
#include "text_rules.h"
#include "typed_lists.h"

#include <QPointer>

namespace ombrel {

namespace {

// Each signal stands for something read here: the environment for refused(), the threads for
// responsibilitiesShown() and the status for serverLink().
const std::vector<StoreViewModel::StoreSignal> kNewTeamFollows{&Store::environmentChanged, &Store::threadsChanged,
                                                        &Store::statusChanged};

// The random id lets a row be found whatever its position or address, so two blank rows stay
// distinct.
NewTeamModel::Row freshRow() {
    return NewTeamModel::Row{QUuid::createUuid(), QString(), TeamLevel::member};
}

}  // namespace

// The list starts with one blank row and must never be empty, because setStep() takes
// rows_.first(). removeRow() and restart() keep to the same rule.
NewTeamModel::NewTeamModel(QObject* parent) : StoreViewModel(kNewTeamFollows, parent), rows_{freshRow()} {}

NewTeamModel::NewTeamModel(Store& store, QObject* parent)
    : StoreViewModel(kNewTeamFollows, store, parent), rows_{freshRow()} {}

QVariantMap NewTeamModel::texts() const {
    return {
        {QStringLiteral("title"), tr("New team")},
        {QStringLiteral("subtitle"), tr("You lead it. Invitations arrive by email and in each person's AI.")},
        {QStringLiteral("refused"),
         tr("Verify your email to start a team: open the link in your sign-in email. You can still join a team you "
            "are invited to.")},
        {QStringLiteral("openServer"), tr("Open David")},
        {QStringLiteral("done"), tr("Done")},
        {QStringLiteral("nameHeading"), tr("Name")},
        {QStringLiteral("namePlaceholder"), tr("Such as Launch or Mobile app")},
        {QStringLiteral("inviteHeading"), tr("Invite by email (optional)")},
        {QStringLiteral("emailPlaceholder"), QStringLiteral("name@example.com")},
        {QStringLiteral("emailLabel"), tr("Invite email")},
        {QStringLiteral("removeRowLabel"), tr("Remove invitation row")},
        {QStringLiteral("addRow"), tr("Add someone")},
        {QStringLiteral("areasHeading"), tr("Your responsibilities (optional)")},
        {QStringLiteral("areasPlaceholder"), tr("Vendor approvals, EU fulfillment")},
        {QStringLiteral("areasNote"),
         tr("Teammates can find you by what you handle. Separate responsibilities with commas.")},
        {QStringLiteral("cancel"), tr("Cancel")},
    };
}

void NewTeamModel::setName(const QString& name) {
    if (name == name_)
        return;
    name_ = name;
    Q_EMIT changed();
}

// The ids go out without braces, the same form that setEmail(), setRowLevel() and removeRow()
// compare with.
QVariantList NewTeamModel::rows() const {
    QVariantList out;
    for (const Row& r : rows_)
        out.append(QVariantMap{{QStringLiteral("id"), r.id.toString(QUuid::WithoutBraces)},
                               {QStringLiteral("email"), r.email},
                               {QStringLiteral("level"), text(r.level)}});
    return out;
}

// Lead is not offered, and setRowLevel() turns it down as well.
QVariantList NewTeamModel::rowLevels() const {
    QVariantList out;
    for (TeamLevel l : {TeamLevel::admin, TeamLevel::member, TeamLevel::guest})
        out.append(QVariantMap{{QStringLiteral("level"), text(l)},
                               {QStringLiteral("title"), title(l)},
                               {QStringLiteral("help"), levelDescription(l)}});
    return out;
}

void NewTeamModel::setResponsibilities(const QString& text) {
    if (text == responsibilities_)
        return;
    responsibilities_ = text;
    Q_EMIT changed();
}

// A missing Store, missing threads or an unset flag all count as no.
bool NewTeamModel::responsibilitiesShown() const {
    return store_ && store_->threads() && store_->threads()->responsibilitiesEnabled.value_or(false);
}

QList<TeamInvite> NewTeamModel::invites() const {
    QList<TeamInvite> out;
    for (const Row& r : rows_) {
        const QString email = r.email.trimmed().toLower();
        if (!email.isEmpty())
            out.append(TeamInvite{email, text(r.level)});
    }
    return out;
}

QStringList NewTeamModel::wrong() const {
    QStringList out;
    for (const TeamInvite& i : invites())
        if (!looksLikeEmail(i.email))
            out.append(i.email);
    return out;
}

bool NewTeamModel::badAreas() const {
    return !responsibilitiesFit(responsibilityList(responsibilities_));
}

// The order decides which text wins: a failed create's error, then bad addresses, then the
// responsibilities. Typing does not clear the error; only create() and restart() do. A name that
// does not fit turns the button off without any text here.
QString NewTeamModel::message() const {
    if (error_)
        return *error_;
    const QStringList bad = wrong();
    if (!bad.isEmpty())
        return QStringLiteral("Not an email address: ") + bad.join(QStringLiteral(", "));
    if (badAreas())
        return QStringLiteral("Enter up to 8 responsibilities of 40 characters each.");
    return QString();
}

QString NewTeamModel::createTitle() const {
    return sending_ ? QStringLiteral("Creating\u2026") : tr("Create team");
}

bool NewTeamModel::createEnabled() const {
    return teamNameFits(name_) && wrong().isEmpty() && !badAreas() && !sending_;
}

bool NewTeamModel::refused() const {
    return store_ && store_->environment() && store_->environment()->canCreate == false;
}

QString NewTeamModel::serverLink() const {
    if (!store_ || !store_->status())
        return QString();
    // Only an address the link rule lets open becomes the link.
    return linkTarget(store_->status()->server) ? store_->status()->server : QString();
}

// An unchanged address is passed over, so it sends no signal. A change reports through edited()
// alone and leaves rowsChanged out.
void NewTeamModel::setEmail(const QString& row, const QString& email) {
    for (Row& r : rows_) {
        if (r.id.toString(QUuid::WithoutBraces) != row || r.email == email)
            continue;
        r.email = email;
        edited();
        return;
    }
}

void NewTeamModel::setRowLevel(const QString& row, const QString& level) {
    const std::optional<TeamLevel> l = teamLevelFrom(level);
    if (!l || *l == TeamLevel::lead)
        return;
    // The level is part of no count, so edited() only signals the change here and leaves the
    // coaching where it is.
    for (Row& r : rows_) {
        if (r.id.toString(QUuid::WithoutBraces) != row || r.level == *l)
            continue;
        r.level = *l;
        edited();
        return;
    }
}

void NewTeamModel::addRow() {
    if (!addEnabled())
        return;
    rows_.append(freshRow());
    // The new list is announced before edited(), which may send focusRow with a row's id: the view
    // needs to have that row first.
    Q_EMIT rowsChanged();
    edited();
}

void NewTeamModel::removeRow(const QString& row) {
    const qsizetype before = rows_.size();
    rows_.removeIf([&](const Row& r) { return r.id.toString(QUuid::WithoutBraces) == row; });
    // An unknown id removed nothing, so no signal goes out.
    if (rows_.size() == before)
        return;
    if (rows_.isEmpty())
        rows_.append(freshRow());
    Q_EMIT rowsChanged();
    edited();
}

// Only a change in the number of filled rows can move the coaching. Typing "a" into the only blank
// row takes the count from 0 to 1 and moves name to invite; the next letter leaves it at 1, and
// the step stays.
void NewTeamModel::edited() {
    const qsizetype count = invites().size();
    if (count != inviteCount_) {
        inviteCount_ = count;
        // The first address typed moves the coaching on to the invitations.
        if (count > 0 && step_ == int(NewTeamStep::name))
            setStep(int(NewTeamStep::invite));
    }
    Q_EMIT changed();
}

void NewTeamModel::setStep(int step) {
    if (step == step_)
        return;
    // The step is stored and announced before the focus signals, so whoever handles those already
    // reads the new step.
    step_ = step;
    Q_EMIT changed();
    if (step == int(NewTeamStep::invite))
        Q_EMIT focusRow(rows_.first().id.toString(QUuid::WithoutBraces));
    else if (step == int(NewTeamStep::create))
        Q_EMIT clearFocus();
}

void NewTeamModel::restart() {
    // A running create still owns the form; its task clears sending_ when it ends.
    if (sending_)
        return;
    name_.clear();
    rows_ = {freshRow()};
    responsibilities_.clear();
    error_.reset();
    step_ = -1;
    // Has to match the single blank row. Were an old 1 left here, the first address typed would
    // also count 1, and edited() would see no change and not move the coaching.
    inviteCount_ = 0;
    Q_EMIT rowsChanged();
    Q_EMIT changed();
}

// restart() sets the step back to -1, so it has to run before this call, or the coaching begun
// here is lost.
void NewTeamModel::opened() {
    if (!store_)
        return;
    if (store_->guidingNewTeam() && !refused())
        setStep(int(NewTeamStep::name));
    store_->setGuidingNewTeam(false);
}

void NewTeamModel::advance() {
    switch (step_) {
    case int(NewTeamStep::name):
        setStep(int(NewTeamStep::invite));
        break;
    case int(NewTeamStep::invite):
        setStep(int(NewTeamStep::create));
        break;
    default:
        setStep(-1);
    }
}

void NewTeamModel::skip() {
    setStep(-1);
}

bool NewTeamModel::create() {
    // createEnabled() is false while sending_ is set, so a second press during a create starts
    // nothing.
    if (!createEnabled() || !store_ || refused())
        return false;
    // Set before the task is called, because a QCoro task runs at once up to its first suspension.
    sending_ = true;
    error_.reset();
    Q_EMIT changed();
    createTask(name_.trimmed(), invites(), responsibilityList(responsibilities_));
    return true;
}

// The arguments are taken by value so that they live in the coroutine's own frame while it waits.
QCoro::Task<void> NewTeamModel::createTask(QString name, QList<TeamInvite> invites, QStringList areas) {
    // The model can be deleted during the wait. After co_await no member may be touched until this
    // pointer has been checked.
    const QPointer<NewTeamModel> self(this);
    const QPointer<Store> store = store_;
    std::exception_ptr failure;
    try {
        co_await store->createTeam(std::move(name), std::move(invites), std::move(areas));
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        error_ = sheetFailure(failure);
        sending_ = false;
        Q_EMIT changed();
        co_return;
    }
    // sending_ is still set while done() is handled, so create() and restart() do nothing if
    // called from there. A handler may also delete the model, hence the second check.
    Q_EMIT done();
    if (!self)
        co_return;
    sending_ = false;
    Q_EMIT changed();
}

}  // namespace ombrel

#include "moc_new_team_model.cpp"
