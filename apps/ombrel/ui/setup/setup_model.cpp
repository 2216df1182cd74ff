/*
 * Works out the three setup steps from the Store: signed in, connected, tried. Card states,
 * bodies, texts and enabled flags are computed from these and the chosen assistant at each read,
 * so they cannot drift apart. The one cached fact is whether the Codex desktop app was found,
 * which is looked up on construction, when the finder is replaced and when the page appears.
 * Actions repeat the conditions of their buttons before calling the Store, and the followed
 * signals then refresh the page.
 */
#include "setup/setup_model.h"

#include "installer.h"
#include "pieces/ombrel_ui.h"
#include "store.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>

namespace ombrel {

namespace {

// What this model shows changes with these.
const std::vector<StoreViewModel::StoreSignal> kSetupFollows = {
    &Store::statusChanged,
    &Store::threadsChanged,
    &Store::busyChanged,
    &Store::aiChanged,
    &Store::connectedAIsChanged,
    &Store::connectingChanged,
    &Store::connectProblemChanged,
    &Store::triedInAIChanged,
};

}  // namespace

SetupModel::SetupModel(QObject* parent) : StoreViewModel(kSetupFollows, parent) {
    findCodexDesktop();
}

SetupModel::SetupModel(Store& store, QObject* parent) : StoreViewModel(kSetupFollows, store, parent) {
    findCodexDesktop();
}

// The new finder runs at once, so the cached answer never stems from the old one. An empty
// function brings back the installer's lookup.
void SetupModel::setCodexDesktopFinder(std::function<bool()> finder) {
    codexDesktopFinder_ = std::move(finder);
    findCodexDesktop();
}

// No Store signal reports this fact, so the model emits changed() itself, and only when the answer
// differs from the cached one.
void SetupModel::findCodexDesktop() {
    const bool found = codexDesktopFinder_ ? codexDesktopFinder_() : Installer::codexDesktop().has_value();
    if (found == codexDesktop_)
        return;
    codexDesktop_ = found;
    Q_EMIT changed();
}

AIChoice SetupModel::ai() const {
    return store_ ? store_->ai() : AIChoice::claudeCode;
}

QString SetupModel::intro() const {
    return tr("About a minute. Ombrel does the setup; you approve one sign-in and say one word to your AI.");
}

bool SetupModel::signedIn() const {
    return store_ && store_->status() && store_->status()->signedIn;
}

// For another app there is no connection to look up, so it counts as connected even while signed
// out. Callers that need a real sign-in test signedIn() as well.
bool SetupModel::connected() const {
    if (ai() == AIChoice::other)
        return true;
    return store_ && store_->connectedAIs().contains(ai());
}

// A live session counts for every choice. Without one, Claude Code stays untried whatever
// triedInAI says, while the other choices accept that flag.
bool SetupModel::tried() const {
    if (store_ && store_->sessionOn())
        return true;
    if (ai() == AIChoice::claudeCode)
        return false;
    return store_ && store_->triedInAI();
}

// connected() is always true for another app, so that choice needs the user's own confirmation
// instead. The Store can be dereferenced here because signedIn() is false without one.
bool SetupModel::setupComplete() const {
    if (!signedIn())
        return false;
    if (ai() == AIChoice::other)
        return store_->triedInAI();
    return connected();
}

// Signed in with Claude Code connected but no session on, card 1 is done in ink, card 2 done in
// sage, and card 3 active with badge "3.circle" in ink. With another app not yet tried, cards 2
// and 3 are active together. Any number outside 1 to 3 gives a blank card.
SetupModel::Card SetupModel::card(int number) const {
    Card card;
    bool sage = false;
    switch (number) {
    case 1:
        card.done = signedIn();
        card.active = !signedIn();
        break;
    case 2:
        card.done = setupComplete();
        card.active = signedIn() && !setupComplete();
        sage = true;
        break;
    case 3:
        card.done = tried();
        card.active = signedIn() && connected() && !tried();
        break;
    default:
        return card;
    }
    card.badge = card.done ? QStringLiteral("checkmark.circle.fill") : QString::number(number) + QStringLiteral(".circle");
    if (card.done && sage)
        card.badgeTone = QStringLiteral("sage");
    else if (card.done || card.active)
        card.badgeTone = QStringLiteral("ink");
    else
        card.badgeTone = QStringLiteral("secondary");
    return card;
}

QVariantList SetupModel::steps() const {
    const QString titles[] = {tr("Sign in"), tr("Connect your AI"), tr("Say \"ob\" to your AI")};
    QVariantList out;
    for (int number = 1; number <= 3; ++number) {
        const Card c = card(number);
        out.append(QVariantMap{
            {QStringLiteral("number"), number},
            {QStringLiteral("title"), titles[number - 1]},
            {QStringLiteral("done"), c.done},
            {QStringLiteral("active"), c.active},
            {QStringLiteral("badge"), c.badge},
            {QStringLiteral("badgeTone"), c.badgeTone},
            {QStringLiteral("dimmed"), !c.done && !c.active},
        });
    }
    return out;
}

QString SetupModel::signInText() const {
    return tr("Your browser opens. Approve with Google, GitHub or an emailed link; there is no password. Ombrel and "
              "your AI then share this sign-in, so your AI never asks for its own.");
}

bool SetupModel::signInEnabled() const {
    return store_ && !store_->busy();
}

// Strips every @ from both ends before adding one: "@@ann@" has from = 2 and to = 5, leaving
// "ann". For a name made only of @ the first loop stops at the end and the second does not run, so
// nothing is left after the prefix.
QString SetupModel::signedInLine() const {
    if (!signedIn() || !store_->threads() || !store_->threads()->me)
        return QString();
    QString me = *store_->threads()->me;
    qsizetype from = 0;
    qsizetype to = me.size();
    while (from < to && me[from] == u'@')
        ++from;
    while (to > from && me[to - 1] == u'@')
        --to;
    return tr("Signed in as @") + me.mid(from, to - from);
}

// The tiles follow allAIChoices(), the same list that pick() indexes, so their positions must stay
// equal.
QVariantList SetupModel::tiles() const {
    QVariantList out;
    for (AIChoice choice : allAIChoices()) {
        const bool shownConnected = signedIn() && store_->connectedAIs().contains(choice);
        out.append(QVariantMap{
            {QStringLiteral("name"), text(choice)},
            {QStringLiteral("selected"), choice == ai()},
            {QStringLiteral("connected"), shownConnected},
            {QStringLiteral("value"), shownConnected ? tr("Connected") : QString()},
        });
    }
    return out;
}

// A running connection locks the picker, so the choice cannot change under it through pick().
bool SetupModel::pickerEnabled() const {
    return !store_ || !store_->connecting();
}

// The order decides: a result comes before progress, so connecting again keeps the old result on
// screen with its button disabled. The connected list is read directly because connected() would
// also be true for another app.
QString SetupModel::connectBody() const {
    if (ai() == AIChoice::other)
        return QStringLiteral("address");
    if (signedIn() && store_->connectedAIs().contains(ai()))
        return QStringLiteral("result");
    if (store_ && store_->connecting())
        return QStringLiteral("progress");
    return QStringLiteral("button");
}

QString SetupModel::addressText() const {
    return tr("In your app's settings, add a custom connector with this address, then approve the sign-in it opens:");
}

QString SetupModel::address() {
    return QStringLiteral(OMBREL_DEFAULT_SERVER) + QStringLiteral("/mcp");
}

QString SetupModel::setupIntroText() const {
    return setupIntro(ai());
}

// A choice that is not in the connected list yields an empty string.
QString SetupModel::resultText() const {
    if (!signedIn())
        return QString();
    return store_->connectedAIs().value(ai());
}

bool SetupModel::againEnabled() const {
    return pickerEnabled();
}

QString SetupModel::progressText() const {
    if (!store_ || !store_->connecting())
        return QString();
    return *store_->connecting() + QStringLiteral("\u2026");
}

QString SetupModel::connectTitle() const {
    return tr("Connect ") + text(ai());
}

QString SetupModel::connectProblem() const {
    return store_ ? store_->connectProblem().value_or(QString()) : QString();
}

bool SetupModel::connectProblemShown() const {
    return ai() != AIChoice::other && store_ && store_->connectProblem().has_value();
}

QString SetupModel::sayBody() const {
    switch (ai()) {
    case AIChoice::claudeCode:
        return QStringLiteral("claude");
    case AIChoice::codex:
        return QStringLiteral("codex");
    default:
        return QStringLiteral("tools");
    }
}

QString SetupModel::sayLead() const {
    return ai() == AIChoice::claudeCode ? tr("This is the one step in Claude itself:") : QString();
}

// The lines depend on the cached desktop lookup as well as the choice: Codex reads differently for
// the app and for a terminal.
QStringList SetupModel::sayLines() const {
    switch (ai()) {
    case AIChoice::claudeCode:
        return {tr("Open Claude Code: type claude in Terminal, or use the Code tab in the Claude app."),
                tr("Start a new conversation. Conversations that were already open keep the old setup."),
                tr("Type:  ob, check my inbox"),
                tr("If Claude asks to use a Kelvra David tool, choose \"Yes, and don't ask again\".")};
    case AIChoice::codex:
        if (codexDesktop_)
            return {tr("Open the Codex chat you want to connect."),
                    tr("Type ob, check my inbox and review the Ombrel hooks when prompted.")};
        return {tr("Open Codex: type codex in a terminal."),
                tr("Start a new session. A Codex that was already running keeps the old setup."),
                tr("Type ob, check my inbox and review the Ombrel hooks when prompted.")};
    default: {
        const QString name = ai() == AIChoice::other ? tr("your app") : text(ai());
        return {tr("Open ") + name + tr(" and refresh its MCP tools."), tr("Ask it to check your Ombrel inbox.")};
    }
    }
}

// A live session wins even when signed out; waiting needs both sign-in and a connection.
QString SetupModel::sessionRow() const {
    if (ai() != AIChoice::claudeCode)
        return QStringLiteral("none");
    if (store_ && store_->sessionOn())
        return QStringLiteral("on");
    if (signedIn() && connected())
        return QStringLiteral("waiting");
    return QStringLiteral("none");
}

QString SetupModel::sessionText() const {
    const QString row = sessionRow();
    if (row == u"on")
        return tr("David is on in ") + store_->sessionOn()->name;
    if (row == u"waiting")
        return tr("Waiting for a Claude conversation with David on\u2026");
    return QString();
}

bool SetupModel::openCodexShown() const {
    return ai() == AIChoice::codex && codexDesktop_;
}

QString SetupModel::openCodexTitle() const {
    const bool idle = store_ && store_->status() && store_->status()->codexIdleDelivery.value_or(false);
    return idle ? tr("Open Codex") : tr("Open or relaunch Codex with Ombrel");
}

// Openness to a click needs more than being shown: a running connection or a missing sign-in
// disables the button.
bool SetupModel::openCodexEnabled() const {
    return openCodexShown() && pickerEnabled() && signedIn();
}

bool SetupModel::liveDeliveryShown() const {
    return ai() == AIChoice::codex && store_ && store_->status() &&
           store_->status()->codexIdleDelivery.value_or(false);
}

bool SetupModel::triedShown() const {
    return ai() != AIChoice::claudeCode && store_ && !store_->triedInAI();
}

// Looks for the desktop app again because it may have been installed or removed since the last
// look.
void SetupModel::appeared() {
    findCodexDesktop();
    if (store_)
        store_->checkAI();
}

void SetupModel::signIn() {
    if (store_ && signInShown() && signInEnabled())
        store_->signIn();
}

void SetupModel::pick(int index) {
    const QList<AIChoice> choices = allAIChoices();
    if (!store_ || !pickerEnabled() || index < 0 || index >= choices.size())
        return;
    // The chosen tile again changes nothing (a new choice clears what the
    // connection left behind).
    if (choices[index] != ai())
        store_->setAI(choices[index]);
}

// Each body has its own condition: "button" needs a sign-in, "result" needs that no connection is
// running. "progress" and "address" have nothing to start, so the call ends there.
void SetupModel::connectAI() {
    const QString body = connectBody();
    if (!store_ || (body == u"button" && !connectEnabled()) || (body == u"result" && !againEnabled()) ||
        body == u"progress" || body == u"address")
        return;
    store_->connectAI();
}

// A copy action that has been set replaces the clipboard entirely.
void SetupModel::copyAddress() {
    if (copyAction_) {
        copyAction_(address());
        return;
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(address());
    }
}

void SetupModel::openCodex() {
    if (store_ && openCodexEnabled())
        store_->openCodexForOmbrel();
}

// The flag is set only while its button is shown and enabled, so never for Claude Code, whose step
// is completed by a live session.
void SetupModel::didIt() {
    if (store_ && triedShown() && triedEnabled())
        store_->setTriedInAI(true);
}

// Needs only a sign-in, not a finished step 2 or 3, since the same call serves "Finish later".
void SetupModel::finish() {
    if (store_ && finishShown())
        store_->setSetupDone(true);
}

}  // namespace ombrel

#include "moc_setup_model.cpp"
