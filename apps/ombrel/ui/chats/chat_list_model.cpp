/*
 * Flattens the Store's threads, continuations and per-team settings into rows and keeps them
 * current. Once a Store is attached, its change signals and a minute timer lead to rebuild(),
 * which gathers a ChatListInput, has chatListRows() lay it out, fills in each row's values and
 * hands the result to apply(). User actions on threads and teams go the other way: they call the
 * Store and leave the rows alone until its signals bring the next rebuild. The continuation chosen
 * for the sheet is the model's own state, taken from the answers of the last rebuild.
 */
#include "chats/chat_list_model.h"

#include "chat_display.h"
#include "chats/chat_values.h"
#include "pieces/ombrel_ui.h"
#include "pieces/system_clock.h"
#include "store.h"
#include "team_order.h"
#include "text_rules.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

namespace ombrel {

namespace {

// Each role with the value a row without it holds, so that a delegate
// binding it never reads undefined.
struct Role {
    const char* name;
    QVariant empty;
};

// The one list behind both the role names and the rows' values: rebuild() appends values in this
// order, so a position means the same role in both. A key that rebuild() inserts without an entry
// here is dropped silently.
const QList<Role>& roles() {
    static const QList<Role> list = {
        {"kind", QString()},         // text(ChatRowKind)
        {"title", QString()},        // a header's title, a team's label, an answer's subject, the empty team's line
        {"answer", QString()},       // an answer's text
        {"thread", QString()},       // the thread id of request and thread rows, the answer's id
        {"subject", QString()},      //
        {"strong", false},           // something unseen: the subject in semibold
        {"age", QString()},          // "5 min ago"
        {"hasSender", false},        // a latest message to show
        {"sender", QString()},       // "You", "Your AI", "Ann", "Ann's AI"
        {"senderFrom", QString()},   // the name as received, for its colour
        {"senderShade", 0},          // Shade as a number, for Theme.name
        {"senderText", QString()},   //
        {"unseen", 0},               // a row's count, or a team header's folded total
        {"teamLine", QString()},     // a request row's third line; empty for none
        {"asksYou", false},          //
        {"resolved", false},         //
        {"inRequests", false},       // a row in a request section
        {"unpinTip", QString()},     //
        {"unpinLabel", QString()},   //
        {"menuText", QString()},     // the row's one context-menu item; empty for none
        {"picked", false},           // the Store's selection
        {"team", QString()},         // a team header's id
        {"pinned", false},           // a pinned team
        {"newMessageText", QString()},
        {"environmentText", QString()},
        {"leaveText", QString()},
    };
    return list;
}

QByteArrayList roleNameList() {
    QByteArrayList names;
    for (const Role& role : roles())
        names.append(role.name);
    return names;
}

// A count as the badge shows it; a negative one shows none.
int shownCount(qint64 count) { return int(std::clamp<qint64>(count, 0, std::numeric_limits<int>::max())); }

}  // namespace

QByteArrayList ChatListModel::roleList() { return roleNameList(); }

ChatListModel::ChatListModel(QObject* parent) : IdListModel(roleNameList(), parent), clock_(systemNow) {
    // The timer is set up here but starts in attach(), so a model without a Store never ticks.
    minute_.setInterval(60 * 1000);
    connect(&minute_, &QTimer::timeout, this, &ChatListModel::rebuild);
}

ChatListModel::ChatListModel(Store& store, QObject* parent) : ChatListModel(parent) { attach(store); }

void ChatListModel::componentComplete() {
    // Asked for here and not in the constructor, where an object made by QML has no engine context
    // yet.
    if (Store* store = storeOf(this))
        attach(*store);
}

void ChatListModel::attach(Store& store) {
    store_ = &store;
    // rebuild is connected to selectedChanged before the lambda below, and slots run in connection
    // order, so the picked row is already right when selectionChanged goes out.
    for (auto change : {&Store::threadsChanged, &Store::continuationsChanged, &Store::selectedChanged,
                        &Store::collapsedChanged, &Store::teamOrderChanged, &Store::pinnedChanged,
                        &Store::dismissedChanged, &Store::plainChanged, &Store::environmentChanged})
        connect(&store, change, this, &ChatListModel::rebuild);
    connect(&store, &Store::selectedChanged, this, [this] {
        Q_EMIT selectionChanged();
        Q_EMIT detailChanged();
    });
    connect(&store, &Store::openChanged, this, &ChatListModel::detailChanged);
    rebuild();
    minute_.start();
    Q_EMIT selectionChanged();
    Q_EMIT detailChanged();
}

void ChatListModel::setClock(Clock clock) {
    clock_ = std::move(clock);
    rebuild();
}

QString ChatListModel::selection() const { return store_ ? store_->selectedText() : QString(); }

bool ChatListModel::hasOpen() const { return store_ && store_->open().has_value(); }

QString ChatListModel::emptyText() const {
    return store_ && store_->selected() ? tr("Loading") : tr("Pick a conversation");
}

QVariant ChatListModel::continuing() const {
    return continuing_ ? QVariant::fromValue(*continuing_) : QVariant();
}

// Computes the whole list from the Store each time instead of patching the row that changed; the
// keys let apply() match new rows to old ones.
void ChatListModel::rebuild() {
    if (!store_)
        return;
    const Store& store = *store_;
    ChatListInput input;
    input.continuations = store.continuations();
    // A thread list that has not arrived is told apart from an empty one. Without it, requests,
    // teams and shown stay empty, while the continuations are still passed on.
    input.hasThreads = store.threads().has_value();
    QStringList shown;
    if (input.hasThreads) {
        for (RequestState state : allRequestStates())
            input.requests.append(store.requests(state));
        // Folded teams are included, so shown holds the arranged teams in display order and
        // expandAll() can reach the folded ones.
        for (const Team& team : arrange(store.threads()->david, store.teamOrder(), store.pinned())) {
            shown.append(team.id);
            input.teams.append({.team = team,
                                .rows = store.teamList(team),
                                .folded = store.collapsed().contains(team.id),
                                .pinned = store.pinned().contains(team.id)});
        }
    }
    const auto teamOf = [&store](const QString& id) -> std::optional<QString> {
        if (const std::optional<Team> team = store.team(id))
            return shownName(team->label);
        return std::nullopt;
    };
    const QList<ChatListRow> layout = chatListRows(input, teamOf);
    // Read once, so that every age in the list is measured from the same instant.
    const double now = clock_();
    const QString me = store.me();
    const QString selected = store.selectedText();

    QList<Row> rows;
    rows.reserve(layout.size());
    // r.answer and r.team are indexes into input, so its lists must keep their order from
    // chatListRows() to the end of this loop.
    for (const ChatListRow& r : layout) {
        QVariantMap v;
        v.insert(QStringLiteral("kind"), text(r.kind));
        switch (r.kind) {
        case ChatRowKind::answersHeader:
            v.insert(QStringLiteral("title"), tr("Answers to continue"));
            break;
        case ChatRowKind::answer: {
            const AnswerContinuation& answer = input.continuations[r.answer];
            v.insert(QStringLiteral("title"), answer.subject);
            v.insert(QStringLiteral("answer"), answer.answer);
            v.insert(QStringLiteral("thread"), answer.id);
            break;
        }
        case ChatRowKind::requestHeader:
            v.insert(QStringLiteral("title"), requestTitle(*r.section));
            break;
        case ChatRowKind::teamHeader: {
            const ChatListTeam& t = input.teams[r.team];
            const QString label = shownName(t.team.label);
            v.insert(QStringLiteral("title"), label);
            v.insert(QStringLiteral("team"), t.team.id);
            v.insert(QStringLiteral("pinned"), t.pinned);
            // The total is clamped to what an int role can hold: -3 shows 0 and 5,000,000,000
            // shows 2147483647.
            v.insert(QStringLiteral("unseen"), shownCount(unseenTotal(t.rows)));
            v.insert(QStringLiteral("newMessageText"), newMessageText(label));
            v.insert(QStringLiteral("environmentText"), openEnvironmentText(label));
            v.insert(QStringLiteral("leaveText"), leaveText(label));
            break;
        }
        case ChatRowKind::teamEmpty:
            v.insert(QStringLiteral("title"), tr("No conversations yet"));
            v.insert(QStringLiteral("team"), input.teams[r.team].team.id);
            break;
        case ChatRowKind::request:
        case ChatRowKind::thread: {
            const ThreadItem& t = *r.thread;
            v.insert(QStringLiteral("thread"), t.id);
            v.insert(QStringLiteral("subject"), t.subject);
            v.insert(QStringLiteral("strong"), t.unseen >= 1);
            v.insert(QStringLiteral("age"), ago(t.updated, now));
            v.insert(QStringLiteral("hasSender"), t.latest.has_value());
            if (t.latest) {
                const SenderLine line = senderLine(*t.latest, me, store.plain());
                v.insert(QStringLiteral("sender"), line.sender);
                v.insert(QStringLiteral("senderFrom"), line.from);
                v.insert(QStringLiteral("senderShade"), int(line.shade));
                v.insert(QStringLiteral("senderText"), line.text);
            }
            v.insert(QStringLiteral("unseen"), shownCount(t.unseen));
            if (r.teamLabel)
                v.insert(QStringLiteral("teamLine"), teamLine(*r.teamLabel, t.waitingFor, t.youAccepted));
            v.insert(QStringLiteral("asksYou"), t.asksYou);
            // Any status but "open" counts as resolved, including one this code does not know.
            v.insert(QStringLiteral("resolved"), t.status != QStringLiteral("open"));
            v.insert(QStringLiteral("picked"), t.id == selected);
            // A row in a request section offers to unpin. Elsewhere the menu item appears only if
            // pinBackState() names a state to go back to; otherwise menuText keeps its empty
            // value.
            if (r.section) {
                v.insert(QStringLiteral("inRequests"), true);
                v.insert(QStringLiteral("unpinTip"), unpinTip(*r.section, r.teamLabel));
                v.insert(QStringLiteral("unpinLabel"), unpinText(*r.section));
                v.insert(QStringLiteral("menuText"), unpinText(*r.section));
            } else if (const std::optional<RequestState> back = pinBackState(t, store.dismissed())) {
                v.insert(QStringLiteral("menuText"), pinText(*back));
            }
            break;
        }
        }
        Row row{r.key, {}};
        row.values.reserve(roles().size());
        // Fills the gaps so that each row has a value for every role. A teamEmpty row sets kind,
        // title and team, so the other 23 of the 26 values come from role.empty.
        for (const Role& role : roles())
            row.values.append(v.value(QString::fromLatin1(role.name), role.empty));
        rows.append(std::move(row));
    }
    // Stored before apply(), so that a delegate reacting to the new rows finds their answers
    // through continueWith().
    answers_ = input.continuations;
    apply(std::move(rows));
    // Order counts in this comparison, so moving a team emits shownChanged as well as adding or
    // removing one.
    if (shown != shown_) {
        shown_ = shown;
        Q_EMIT shownChanged();
    }
}

// Searches the Store's present list, not the rows, and returns a copy, which stays valid when an
// action makes the Store replace its threads. The first match wins if an id occurs twice.
std::optional<ThreadItem> ChatListModel::listed(const QString& thread) const {
    if (!store_ || !store_->threads())
        return std::nullopt;
    for (const Team& team : store_->threads()->david)
        for (const ThreadItem& item : team.threads)
            if (item.id == thread)
                return item;
    return std::nullopt;
}

void ChatListModel::select(const QString& thread) {
    if (store_)
        store_->select(thread);
}

void ChatListModel::step(int by) {
    if (store_)
        store_->step(by);
}

void ChatListModel::unpin(const QString& thread) {
    if (const std::optional<ThreadItem> item = listed(thread))
        store_->dismiss(*item);
}

// Decides from the Store's state at the time of the press, with the same pinBackState() test that
// chose the text of a row outside the request sections. Dismissal comes second, for a request not
// already dismissed at its latest state.
void ChatListModel::pressMenu(const QString& thread) {
    const std::optional<ThreadItem> item = listed(thread);
    if (!item)
        return;
    if (pinBackState(*item, store_->dismissed()))
        store_->undismiss(*item);
    else if (item->request() && !dismissedAtLatest(*item, store_->dismissed()))
        store_->dismiss(*item);
}

void ChatListModel::newMessage(const QString& team) {
    if (store_)
        store_->compose(team, std::nullopt, QString());
}

void ChatListModel::openEnvironment(const QString& team) {
    if (!store_)
        return;
    store_->setPlace(team);
    store_->setPane(Pane::environment);
}

void ChatListModel::collapseAll() {
    if (!store_)
        return;
    // A copy, because editing the set can emit collapsedChanged, whose rebuild() may assign shown_
    // while the ids are in use.
    const QStringList ids = shown_;
    // Ids are added and none removed, so collapsed teams outside the list stay collapsed.
    store_->editCollapsed([&](QSet<QString>& set) {
        for (const QString& id : ids)
            set.insert(id);
    });
}

void ChatListModel::expandAll() {
    if (store_)
        store_->expandAll(shown_);
}

void ChatListModel::leave(const QString& team) {
    if (store_)
        store_->askToLeave(team);
}

// Keeps a copy of the answer, so an open sheet holds its text even if a later rebuild drops it
// from the list. An id that is not found leaves the current continuation as it was.
void ChatListModel::continueWith(const QString& id) {
    for (const AnswerContinuation& answer : std::as_const(answers_))
        if (answer.id == id) {
            continuing_ = answer;
            Q_EMIT continuingChanged();
            return;
        }
}

void ChatListModel::stopContinuing() {
    // A second call finds nothing to clear and emits nothing.
    if (!continuing_)
        return;
    continuing_.reset();
    Q_EMIT continuingChanged();
}

}  // namespace ombrel
