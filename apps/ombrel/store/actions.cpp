// The Store's actions: the chat list and the team order, the reply queue,
// team, people, note and file actions, the receiver and the sign-in, and the
// guide. All of it on the main thread.
#include "store.h"

#include "text_rules.h"

#include <QDateTime>
#include <QJsonArray>

namespace ombrel {

using namespace std::chrono_literals;

namespace {

// An item with no latest message counts as 0, so a dismissal mark set on it holds until a message
// with a sequence number above 0 arrives.
qint64 latestSeq(const ThreadItem& item) { return item.latest ? item.latest->seq : 0; }

bool isRequest(const ThreadItem& item) { return item.request().has_value(); }

QString withoutAt(const QString& name) { return name.startsWith(u'@') ? name.mid(1) : name; }

// The last component of a path, as a file's name.
QString lastComponent(QString path) {
    // Trailing slashes go first, or "/a/b/" would give an empty name instead of "b". The size
    // check keeps a lone "/" from being chopped to nothing; the return below then hands it back
    // whole.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 || path.size() == 1 ? path : path.mid(slash + 1);
}

// If a key is given twice, the later value replaces the earlier one.
QJsonObject object(std::initializer_list<std::pair<QString, QJsonValue>> members) {
    QJsonObject o;
    for (const auto& [key, value] : members)
        o.insert(key, value);
    return o;
}

}  // namespace

// Rethrows the stored exception to find its type, so the pointer must not be null. Stopped is
// passed on instead of being turned into text, so that a caller cannot show it as a problem.
QString Store::errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Stopped&) {
        throw;
    } catch (const HubError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// ---- the chat list

QList<ThreadItem> Store::requests(RequestState state) const {
    // A dismissal stores the sequence number that was newest at the time. A mark of 7 hides the
    // request while its latest is 7, and the request returns once the latest is 8. Until the
    // threads are loaded the answer is an empty list.
    QList<ThreadItem> out;
    if (!threads_)
        return out;
    for (const ThreadItem& item : threads_->requests(state)) {
        const auto mark = dismissed_.constFind(item.id);
        if (mark == dismissed_.constEnd() || *mark < latestSeq(item))
            out.append(item);
    }
    return out;
}

// The argument is a thread's id, not a team's. The first team holding that thread is returned as a
// copy, so it stays valid when threads_ is replaced.
std::optional<Team> Store::team(const QString& of) const {
    if (!threads_)
        return std::nullopt;
    for (const Team& t : threads_->david)
        for (const ThreadItem& item : t.threads)
            if (item.id == of)
                return t;
    return std::nullopt;
}

// The counterpart of requests(): it keeps ordinary threads and those requests that a dismissal
// hides, so a dismissed request moves under its team instead of vanishing. A mark on a thread that
// is not a request has no effect here.
QList<ThreadItem> Store::teamList(const Team& team) const {
    QList<ThreadItem> out;
    for (const ThreadItem& item : team.threads) {
        const auto mark = dismissed_.constFind(item.id);
        const bool hidden = mark != dismissed_.constEnd() && *mark >= latestSeq(item);
        if (!isRequest(item) || hidden)
            out.append(item);
    }
    return out;
}

// Stores a sequence number and not a mere flag, because requests() must be able to tell a newer
// message from those already dismissed.
void Store::dismiss(const ThreadItem& item) {
    const qint64 mark = latestSeq(item);
    editDismissed([&](QMap<QString, qint64>& map) { map.insert(item.id, mark); });
}

void Store::undismiss(const ThreadItem& item) {
    editDismissed([&](QMap<QString, qint64>& map) { map.remove(item.id); });
}

// Drops the marks that no longer hide anything. With no threads loaded it must do nothing: every
// mark would look stale and be lost.
void Store::pruneDismissed() {
    if (!threads_ || dismissed_.isEmpty())
        return;
    QMap<QString, qint64> kept;
    for (const Team& t : threads_->david)
        for (const ThreadItem& item : t.threads) {
            // A mark survives only if its thread is still listed, is still a request and has had
            // no newer message. With a mark of 7 and a latest of 9 the request shows again anyway,
            // so the mark goes.
            const auto mark = dismissed_.constFind(item.id);
            if (isRequest(item) && mark != dismissed_.constEnd() && *mark >= latestSeq(item))
                kept.insert(item.id, *mark);
        }
    // Compared first, so that the setter runs only on a real change.
    if (kept != dismissed_)
        setDismissed(std::move(kept));
}

// The set holds the folded keys, so a key it has never seen counts as expanded. The chat list uses
// the bare team id as key, the parts list "parts:" and the id.
void Store::setExpanded(const QString& key, bool expanded) {
    editCollapsed([&](QSet<QString>& set) {
        if (expanded)
            set.remove(key);
        else
            set.insert(key);
    });
}

void Store::expandAll(const QStringList& keys) {
    editCollapsed([&](QSet<QString>& set) {
        for (const QString& key : keys)
            set.remove(key);
    });
}

void Store::setPinned(const QString& team, bool pinned) {
    editPinned([&](QSet<QString>& set) {
        if (pinned)
            set.insert(team);
        else
            set.remove(team);
    });
}

// Does nothing when moved() gives no new order. The names in among may be only some of the teams,
// so the rest of the stored order has to be carried over.
void Store::moveTeam(const QString& dragged, const QString& to, const QStringList& among) {
    const std::optional<QStringList> list = moved(dragged, to, among);
    if (!list)
        return;
    // The dragged team takes the pin state of the team it is dropped on, so a drop on a pinned
    // team pins it and a drop on an unpinned one unpins it.
    setPinned(dragged, pinned_.contains(to));
    QStringList order = *list;
    // Teams outside the moved list keep their relative order at the end. If the list is b, a and
    // the stored order was a, x, b, the result is b, a, x.
    for (const QString& id : teamOrder_)
        if (!list->contains(id))
            order.append(id);
    setTeamOrder(std::move(order));
}

void Store::step(qint64 by) {
    if (!threads_)
        return;
    // The ids must follow the order in which the selection should travel: requests by state first,
    // then each team's own list in arranged order. Threads under a folded team are left out, so a
    // step never lands on them.
    QStringList ids;
    for (RequestState state : {RequestState::needsDecision, RequestState::aiHandling, RequestState::waiting})
        for (const ThreadItem& item : requests(state))
            ids.append(item.id);
    for (const Team& t : arrange(threads_->david, teamOrder_, pinned_)) {
        if (collapsed_.contains(t.id))
            continue;
        for (const ThreadItem& item : teamList(t))
            ids.append(item.id);
    }
    const std::optional<QString> next = stepped(ids, selected_, by);
    // Selects only a real change; when stepped() finds nothing, the current selection stays.
    if (next && next != selected_)
        select(next);
}

void Store::stepPlace(qint64 by) {
    QStringList ids;
    if (environment_)
        for (const EnvironmentTeam& t : arrange(environment_->david, teamOrder_, pinned_))
            ids.append(t.id);
    // Unlike step() and stepPart(), an empty result is passed on here, so place_ is cleared when
    // stepped() returns none.
    const std::optional<QString> next = stepped(ids, place_, by);
    if (next != place_)
        setPlace(next);
}

void Store::stepPart(qint64 by) {
    QStringList ids;
    for (const PartsTeam& t : arrange(parts_, teamOrder_, pinned_)) {
        // The prefix keeps folding in the parts list apart from folding the same team in the chat
        // list, though both live in collapsed_.
        if (collapsed_.contains(QStringLiteral("parts:") + t.id))
            continue;
        for (const Part& part : t.ordered())
            ids.append(part.id);
    }
    // With every team folded (or no part at all) the keys change nothing.
    const std::optional<QString> next = stepped(ids, selectedPart_, by);
    if (next && next != selectedPart_)
        setSelectedPart(next);
}

// ---- replies

void Store::reply(const QString& text, std::optional<QStringList> ask, bool returnToParent) {
    if (!selected_)
        return;
    // Milliseconds become seconds with a fraction: 1500 gives 1.5.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    Outgoing entry = Outgoing::queued(*selected_, text, now, std::move(ask), returnToParent);
    // Read before the entry is moved into the list, because deliver() needs the id afterwards.
    const QUuid id = entry.id;
    QList<Outgoing> next = outgoing_;
    next.append(std::move(entry));
    // The entry must be in outgoing_ before deliver() runs: send() looks it up by id and silently
    // drops an id it cannot find.
    setOutgoing(std::move(next));
    deliver(id);
}

// Sends the same entry again under its old id and in its old position, with the failed mark
// cleared. An entry that has left the queue in the meantime is ignored.
void Store::retry(const Outgoing& entry) {
    const qsizetype at = queued(entry.id);
    if (at < 0)
        return;
    QList<Outgoing> next = outgoing_;
    next[at].failed = false;
    setOutgoing(std::move(next));
    deliver(entry.id);
}

// By position, not by iterator: a copy of the shared list that is then
// edited would leave an iterator into the other buffer.
qsizetype Store::queued(const QUuid& id) const {
    for (qsizetype i = 0; i < outgoing_.size(); ++i)
        if (outgoing_[i].id == id)
            return i;
    return -1;
}

// outgoing_ holds the replies themselves, sendLine_ only the ids still to be posted. At most one
// serveSends() may run, so that replies go out one after the other in the order given; if one is
// running, its loop picks up this id.
void Store::deliver(const QUuid& id) {
    sendLine_.append(id);
    if (!serving_)
        serveSends();
}

QCoro::Task<> Store::serveSends() {
    serving_ = true;
    // The line is checked again after each send, so ids added while a post was waiting are served
    // in the same run.
    while (!sendLine_.isEmpty())
        co_await send(sendLine_.takeFirst());
    serving_ = false;
}

// Posts one queued reply. On failure the entry stays in outgoing_ marked as failed, ready for
// retry(); on success it is removed. The id is taken by value because it is used again after each
// wait.
QCoro::Task<> Store::send(QUuid id) {
    const qsizetype at = queued(id);
    if (at < 0)
        co_return;
    // A copy, since outgoing_ may be replaced while the post is awaited and a reference into it
    // would dangle.
    const Outgoing entry = outgoing_[at];
    std::exception_ptr failure;
    try {
        co_await hub_->post(QStringLiteral("/reply"), entry.replyBody());
    } catch (const Stopped&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString problem = errorText(failure);
        // Looked up again: the queue may have changed while the post ran.
        if (const qsizetype now = queued(id); now >= 0) {
            QList<Outgoing> next = outgoing_;
            next[now].failed = true;
            setOutgoing(std::move(next));
        }
        actionProblem_ = problem;
        setProblem(problem);
        co_return;
    }
    // The thread is read again before the entry leaves the queue, so the queued copy goes only
    // after the fresh read was tried. A HubError here is swallowed: the reply has already been
    // posted, and marking it failed would invite sending it twice.
    if (threadPath(entry.thread)) {
        Tagged<ThreadView> view;
        try {
            view = co_await readThread(entry.thread, std::nullopt);
        } catch (const HubError&) {
        }
        // The user may have selected another thread during the read, and then this view must not
        // replace the open one.
        if (view.value && selected_ == entry.thread) {
            setOpenTag(view.tag);
            setOpen(std::move(view.value));
        }
    }
    // Copied from outgoing_ only now, after the last wait, so that replies queued in the meantime
    // are not lost.
    QList<Outgoing> next = outgoing_;
    next.removeIf([&](const Outgoing& o) { return o.id == id; });
    setOutgoing(std::move(next));
    actionProblem_.reset();
    setProblem(std::nullopt);
    // Started but not awaited, so the next reply in line does not wait for the refresh.
    refresh();
}

// The recipient is filled in only if that team has a member whose normalized username matches, and
// then in the member's own spelling. Otherwise the recipients stay empty, as cleared at the start,
// so none is left over from an earlier message.
void Store::compose(std::optional<QString> in, std::optional<QString> to, const QString& subject) {
    setComposeTeam(in);
    setComposeSubject(subject);
    setComposeTo({});
    if (in && to && threads_) {
        const QString wanted = normalizedUsername(*to);
        for (const Team& t : threads_->david) {
            if (t.id != *in)
                continue;
            for (const Member& member : t.members)
                if (normalizedUsername(member.username) == wanted) {
                    setComposeTo({member.username});
                    break;
                }
            break;
        }
    }
    setComposing(true);
}

// The environment's name wins over the one from the threads.
QString Store::me() const {
    QString name;
    if (environment_ && environment_->me)
        name = *environment_->me;
    else if (threads_ && threads_->me)
        name = *threads_->me;
    return normalizedUsername(name);
}

// Posts directly and not through outgoing_, so there is no entry to retry and a failure reaches
// the awaiting caller as an exception.
QCoro::Task<> Store::addParticipant(QString username, QString to, QString text) {
    // (Members are inserted one by one: GCC 12 cannot build a braced list
    // of them inside a coroutine.)
    QJsonObject body;
    body.insert(u"thread", to);
    body.insert(u"text", text);
    body.insert(u"ask", QJsonArray());
    QJsonArray add;
    add.append(username);
    body.insert(u"add", add);
    co_await hub_->post(QStringLiteral("/reply"), std::move(body));
    co_await refresh();
}

QCoro::Task<> Store::correctAnswer(QString thread, qint64 seq, QString text) {
    QJsonObject body;
    body.insert(u"thread", thread);
    body.insert(u"text", text);
    body.insert(u"replace_linked_answer", seq);
    co_await hub_->post(QStringLiteral("/reply"), std::move(body));
    co_await refresh();
}

// Returns the sentence to show the user. Only a true boolean in "now" gives "Sent to"; false, a
// missing value or another type gives "Queued for". Without a "to" string the result reads "Queued
// for your AI."
QCoro::Task<QString> Store::continueAnswer(AnswerContinuation continuation) {
    QJsonObject body;
    body.insert(u"id", continuation.id);
    const QJsonObject reply = co_await hub_->post(QStringLiteral("/continue"), std::move(body));
    const QJsonValue to = reply.value(u"to");
    const QString where = to.isString() ? to.toString() : QStringLiteral("your AI");
    // Reached only if the post succeeded, so a failed continuation stays listed and can be tried
    // again.
    QList<AnswerContinuation> left = continuations_;
    left.removeIf([&](const AnswerContinuation& c) { return c.id == continuation.id; });
    setContinuations(std::move(left));
    co_await refresh();
    const QJsonValue now = reply.value(u"now");
    co_return (now.isBool() && now.toBool() ? QStringLiteral("Sent to ") : QStringLiteral("Queued for ")) + where +
        u'.';
}

// ---- act and the one-step actions

void Store::act(std::function<QCoro::Task<>()> operation) {
    // Set before the operation starts; runAct() clears it when the operation ends.
    setBusy(true);
    runAct(std::move(operation));
}

// Turns any failure except Stopped into text in actionProblem_, so an operation reports an error
// simply by throwing. The operation is held by value, which keeps the lambda and its captures
// alive across the waits.
QCoro::Task<> Store::runAct(std::function<QCoro::Task<>()> operation) {
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (const Stopped&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Success clears the problem left by an earlier action. Both outcomes go on to the refresh, so
    // the operations need not refresh for themselves.
    actionProblem_ = failure ? std::optional<QString>(errorText(failure)) : std::nullopt;
    setProblem(actionProblem_);
    setBusy(false);
    co_await refresh();
}

// Takes path and body by value, as a coroutine must not depend on the caller's variables once it
// is suspended.
QCoro::Task<> Store::postOnly(QString path, QJsonObject body) {
    co_await hub_->post(std::move(path), std::move(body));
}

// Gathers what the leave question needs, from the environment first and from the thread list for
// what is still open. The optionals tell "not known yet" from a real value.
void Store::askToLeave(const QString& teamId) {
    std::optional<QString> label;
    std::optional<bool> alone;
    bool lead = false;
    if (environment_)
        for (const EnvironmentTeam& t : environment_->david) {
            if (t.id != teamId)
                continue;
            label = t.label;
            // When no level is given, the lead flag decides.
            const QString level = t.level.value_or(t.lead ? QStringLiteral("lead") : QStringLiteral("member"));
            lead = teamLevelFrom(level) == TeamLevel::lead;
            if (t.members)
                alone = t.members->size() < 2;
            break;
        }
    // Points into threads_, which is sound only because nothing here waits or replaces threads_
    // before its last use.
    const Team* listed = nullptr;
    if (threads_)
        for (const Team& t : threads_->david)
            if (t.id == teamId) {
                listed = &t;
                break;
            }
    if (!label) {
        // Neither source knows the team, so no question is asked.
        if (!listed)
            return;
        label = listed->label;
    }
    // Fewer than two members means alone: one member is, two are not. A team missing from the
    // thread list also counts as alone when the environment gave no members.
    if (!alone)
        alone = !listed || listed->members.size() < 2;
    setLeaving(LeaveAsk{teamId, *label, *alone, lead});
}

QCoro::Task<> Store::createTeam(QString name, QList<TeamInvite> invites, QStringList areas) {
    QJsonObject body;
    body.insert(u"action", QStringLiteral("create"));
    body.insert(u"name", name);
    // The key is left out when there are no invitations, and a missing level is sent as "member".
    if (!invites.isEmpty()) {
        QJsonArray list;
        for (const TeamInvite& i : invites) {
            QJsonObject one;
            one.insert(u"email", i.email);
            one.insert(u"level", i.level.value_or(QStringLiteral("member")));
            list.append(one);
        }
        body.insert(u"invites", list);
    }
    if (!areas.isEmpty())
        body.insert(u"areas", QJsonArray::fromStringList(areas));
    const QJsonObject reply = co_await hub_->post(QStringLiteral("/manage"), std::move(body));
    const QJsonObject made = reply.value(u"team").toObject();
    if (made.value(u"id").isString())
        setPlace(made.value(u"id").toString());
    // The card is only parked here. newTeamClosed() shows it, and showGuide() marks the step as
    // seen at that point.
    if (!guidesSeen_.contains(text(GuideStep::created))) {
        const QJsonValue label = made.value(u"label");
        const std::optional<QString> first =
            invites.isEmpty() ? std::nullopt : std::optional<QString>(invites.first().email);
        setWaitingGuideCard(GuideCard{QUuid::createUuid(), GuideCard::Kind::created, !invites.isEmpty(),
                                      label.isString() ? label.toString() : name, exampleHandle(first)});
    }
    co_await refresh();
}

// An empty list is sent as an empty array, whereas createTeam() leaves the key out.
QCoro::Task<> Store::saveResponsibilities(QString team, QStringList areas) {
    QJsonObject body;
    body.insert(u"action", QStringLiteral("areas"));
    body.insert(u"team", team);
    body.insert(u"areas", QJsonArray::fromStringList(areas));
    co_await hub_->post(QStringLiteral("/manage"), std::move(body));
    co_await refresh();
}

void Store::invite(const QString& team, const QStringList& emails, TeamLevel level) {
    QJsonArray list;
    for (const QString& email : emails)
        list.append(object({{QStringLiteral("email"), email}, {QStringLiteral("level"), text(level)}}));
    const QJsonObject body = object({{QStringLiteral("action"), QStringLiteral("invite")},
                                     {QStringLiteral("team"), team},
                                     {QStringLiteral("invites"), list}});
    act([this, body] { return postOnly(QStringLiteral("/manage"), body); });
}

void Store::setLevel(const QString& team, const QString& member, TeamLevel level) {
    const QJsonObject body = object({{QStringLiteral("action"), QStringLiteral("level")},
                                     {QStringLiteral("team"), team},
                                     {QStringLiteral("member"), member},
                                     {QStringLiteral("level"), text(level)}});
    act([this, body] { return postOnly(QStringLiteral("/manage"), body); });
}

void Store::remove(const QString& team, const QString& member) {
    const QJsonObject body = object({{QStringLiteral("action"), QStringLiteral("remove")},
                                     {QStringLiteral("team"), team},
                                     {QStringLiteral("member"), member}});
    act([this, body] { return postOnly(QStringLiteral("/manage"), body); });
}

void Store::answer(const Invitation& invitation, bool join) {
    act([this, invitation, join] { return answerTask(invitation, join); });
}

// Declining ends after the post. Joining also moves to the new team and prepares a guide card,
// which needs a teammate's name. It all runs inside act(), so the Store stays busy until the card
// is handled.
QCoro::Task<> Store::answerTask(Invitation invitation, bool join) {
    QJsonObject body;
    body.insert(u"action", join ? QStringLiteral("join") : QStringLiteral("decline"));
    body.insert(u"invitation", invitation.id);
    const QJsonObject reply = co_await hub_->post(QStringLiteral("/manage"), std::move(body));
    if (!join)
        co_return;
    const QJsonObject joined = reply.value(u"team").toObject();
    if (joined.value(u"id").isString()) {
        setPlace(joined.value(u"id").toString());
        setPane(Pane::environment);
    }
    // Checked before the extra refresh and the pause, which would be wasted on a step already
    // seen.
    if (guidesSeen_.contains(text(GuideStep::joined)))
        co_return;
    const QString label = joined.value(u"label").isString() ? joined.value(u"label").toString() : invitation.team;
    std::optional<QString> teammate;
    if (invitation.from && invitation.from->startsWith(u'@')) {
        teammate = invitation.from->mid(1);
    } else {
        // An inviter without a leading "@" gives no username, so the threads are refreshed to find
        // the joined team and take its first member who isn't the user. If the user's own name is
        // unknown, the first member is taken.
        co_await refresh();
        if (threads_) {
            const std::optional<QString> mine =
                threads_->me ? std::optional<QString>(withoutAt(*threads_->me)) : std::nullopt;
            for (const Team& t : threads_->david) {
                if (t.label != label)
                    continue;
                for (const Member& member : t.members) {
                    const QString name = withoutAt(member.username);
                    if (!mine || name != *mine) {
                        teammate = name;
                        break;
                    }
                }
                break;
            }
        }
    }
    co_await waits_.sleep(350ms);
    showGuide(GuideCard{QUuid::createUuid(), GuideCard::Kind::joined, false, label,
                        teammate.value_or(QStringLiteral("ann"))},
              GuideStep::joined);
}

void Store::leave(const QString& team) {
    act([this, team] { return leaveTask(team); });
}

// The post comes first: if it throws, forgetTeam() is not reached and the local state keeps the
// team.
QCoro::Task<> Store::leaveTask(QString team) {
    QJsonObject body;
    body.insert(u"action", QStringLiteral("leave"));
    body.insert(u"team", team);
    co_await hub_->post(QStringLiteral("/manage"), std::move(body));
    forgetTeam(team);
}

// Removes the team from the local state at once, without waiting for a refresh. The order matters:
// thread ids are collected while threads_ still lists the team, and the later checks read lists
// already trimmed.
void Store::forgetTeam(const QString& teamId) {
    QSet<QString> ids;
    if (threads_)
        for (const Team& t : threads_->david)
            if (t.id == teamId) {
                for (const ThreadItem& item : t.threads)
                    ids.insert(item.id);
                break;
            }
    if (selected_ && ids.contains(*selected_)) {
        setSelected(std::nullopt);
        setOpen(std::nullopt);
    }
    // recent_ is cleaned while recentOrder_ still names the ids; then the same ids leave the
    // order, so the two stay in step.
    for (const QString& id : recentOrder_)
        if (ids.contains(id))
            recent_.remove(id);
    recentOrder_.removeIf([&](const QString& id) { return ids.contains(id); });
    // The tag stands for the list as it was read. The list is edited just below, so the tag no
    // longer fits it.
    threadsTag_ = std::nullopt;
    if (threads_) {
        Threads next = *threads_;
        next.david.removeIf([&](const Team& t) { return t.id == teamId; });
        setThreads(std::move(next));
    }
    if (environment_) {
        EnvironmentReply next = *environment_;
        next.david.removeIf([&](const EnvironmentTeam& t) { return t.id == teamId; });
        setEnvironment(std::move(next));
    }
    {
        QList<PartsTeam> next = parts_;
        next.removeIf([&](const PartsTeam& t) { return t.id == teamId; });
        setParts(std::move(next));
    }
    // environment_ has already lost the team, so its first entry is one that remains; with none
    // left the place is empty.
    if (place_ == teamId)
        setPlace(environment_ && !environment_->david.isEmpty() ? std::optional<QString>(environment_->david.first().id)
                                                               : std::nullopt);
    if (selectedPart_) {
        bool listed = false;
        for (const PartsTeam& t : parts_)
            for (const Part& part : t.parts)
                listed = listed || part.id == *selectedPart_;
        if (!listed)
            setSelectedPart(std::nullopt);
    }
    // A team can have two fold keys, one for the chat list and one for the parts list, and both
    // go.
    QSet<QString> collapsed = collapsed_;
    collapsed.remove(teamId);
    collapsed.remove(QStringLiteral("parts:") + teamId);
    setCollapsed(std::move(collapsed));
    QSet<QString> pinned = pinned_;
    pinned.remove(teamId);
    setPinned(std::move(pinned));
    QStringList order = teamOrder_;
    order.removeAll(teamId);
    setTeamOrder(std::move(order));
    if (composeTeam_ == teamId)
        setComposeTeam(std::nullopt);
}

// The parameter text hides the function of that name, hence the ombrel:: qualifier for the kind.
// "replaces" is sent only when an older note is named.
void Store::saveNote(const QString& team, NoteKind kind, const QString& text, std::optional<QString> replaces) {
    QJsonObject body = object({{QStringLiteral("team"), team},
                               {QStringLiteral("kind"), ombrel::text(kind)},
                               {QStringLiteral("text"), trimmedText(text)}});
    if (replaces)
        body.insert(u"replaces", *replaces);
    act([this, body] { return postOnly(QStringLiteral("/notes"), body); });
}

void Store::forget(const Note& note) {
    const QJsonObject body = object({{QStringLiteral("note"), note.id}});
    act([this, body] { return postOnly(QStringLiteral("/notes/forget"), body); });
}

void Store::share(const QList<QUrl>& urls, const QString& team, const QString& note) {
    QStringList paths;
    // URLs that are not local files are skipped, and if none is left nothing is posted.
    for (const QUrl& url : urls)
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return;
    const QJsonObject body = object({{QStringLiteral("team"), team},
                                     {QStringLiteral("paths"), QJsonArray::fromStringList(paths)},
                                     {QStringLiteral("note"), note}});
    act([this, body] { return shareTask(body); });
    watchTransfers();
}

// A successful reply can still list refused files. They are thrown as one error so that runAct()
// shows them: "/tmp/a.txt" refused without a reason becomes "a.txt: not shared", and several are
// joined with "; ".
QCoro::Task<> Store::shareTask(QJsonObject body) {
    const QJsonObject reply = co_await hub_->post(QStringLiteral("/files/upload"), std::move(body));
    QStringList refusals;
    for (const QJsonValue& entry : reply.value(u"refused").toArray()) {
        if (!entry.isObject())
            continue;
        const QJsonObject o = entry.toObject();
        const QJsonValue reason = o.value(u"reason");
        refusals.append(lastComponent(o.value(u"path").toString()) + QStringLiteral(": ") +
                        (reason.isString() ? reason.toString() : QStringLiteral("not shared")));
    }
    if (!refusals.isEmpty())
        throw HubError::http(400, refusals.join(QStringLiteral("; ")));
}

void Store::download(const TeamFile& file, const QString& team) {
    const QJsonObject body = object(
        {{QStringLiteral("team"), team}, {QStringLiteral("file"), file.id}, {QStringLiteral("name"), file.name}});
    act([this, body] { return postOnly(QStringLiteral("/files/download"), body); });
    watchTransfers();
}

void Store::deleteFile(const TeamFile& file) {
    const QJsonObject body =
        object({{QStringLiteral("action"), QStringLiteral("delete")}, {QStringLiteral("file"), file.id}});
    act([this, body] { return postOnly(QStringLiteral("/files"), body); });
}

// Runs outside act(), so it neither sets the busy state nor reports a problem.
void Store::clearTransfers() { clearTransfersTask(); }

QCoro::Task<> Store::clearTransfersTask() {
    try {
        co_await hub_->post(QStringLiteral("/transfers/clear"), QJsonObject());
    } catch (const HubError&) {
    }
    // Polls even after a failed clear, so the list shown follows the hub and not the request.
    co_await pollTransfers();
}

// ---- the receiver and the sign-in

qint64 Store::receiverChoice() const {
    // The result is -1 for off, 0 for automatic, or the pid of the pinned session. Off is tested
    // before the pin. A pin whose session is gone gives 0: with receiver 4312 and no such session
    // listed, the choice reads as automatic.
    if (!status_)
        return 0;
    if (status_->receiving == u"off")
        return -1;
    if (!status_->pinned)
        return 0;
    for (const Session& s : status_->sessions)
        if (s.pid == status_->receiver)
            return status_->receiver;
    return 0;
}

// The pinned session is kept even when inactive, so that the current choice still has an entry to
// show.
QList<Session> Store::receiverSessions() const {
    QList<Session> out;
    if (!status_)
        return out;
    for (const Session& s : status_->sessions)
        if (s.active || (status_->pinned && s.pid == status_->receiver))
            out.append(s);
    return out;
}

QString Store::receivingNote() const {
    if (!status_)
        return QString();
    const qint64 choice = receiverChoice();
    QString note;
    if (choice == 0) {
        note = QStringLiteral("Threads follow the Claude or Codex chat that opened them.");
    } else if (choice == -1) {
        note = QStringLiteral("Your AI reads them when it next checks the team inbox.");
    } else {
        // Used when no listed session is marked as receiving.
        QString name = QStringLiteral("that session");
        for (const Session& s : status_->sessions)
            if (s.receiving) {
                name = s.name;
                break;
            }
        note = QStringLiteral("They reach your AI in ") + name + QStringLiteral(" even while you work in another one.");
    }
    // One waiting message has its own wording; 3 adds " 3 messages are waiting.", and 0 adds
    // nothing.
    if (status_->pending == 1)
        note += QStringLiteral(" 1 message is waiting.");
    else if (status_->pending >= 2)
        note += QStringLiteral(" ") + QString::number(status_->pending) + QStringLiteral(" messages are waiting.");
    return note;
}

// Takes the same values that receiverChoice() returns. A pid no longer among the sessions is
// ignored.
void Store::chooseReceiver(qint64 choice) {
    if (choice == 0) {
        receive(std::nullopt);
        return;
    }
    if (choice == -1) {
        stopReceiving();
        return;
    }
    if (!status_)
        return;
    for (const Session& s : status_->sessions)
        if (s.pid == choice) {
            receive(s);
            return;
        }
}

// With a session it pins that session's pid; without one it returns to automatic.
void Store::receive(std::optional<Session> in) {
    const QJsonObject body = in ? object({{QStringLiteral("mode"), QStringLiteral("pin")}, {QStringLiteral("pid"), in->pid}})
                                : object({{QStringLiteral("mode"), QStringLiteral("auto")}});
    act([this, body] { return postOnly(QStringLiteral("/receiver"), body); });
}

void Store::stopReceiving() {
    const QJsonObject body = object({{QStringLiteral("mode"), QStringLiteral("off")}});
    act([this, body] { return postOnly(QStringLiteral("/receiver"), body); });
}

void Store::signIn() {
    act([this] { return postOnly(QStringLiteral("/sign-in"), QJsonObject()); });
}

void Store::signOut() {
    act([this] { return signOutTask(); });
}

// The local state is cleared only after the post succeeded, so a failed sign-out loses no drafts.
// The tags go too, before the refresh in runAct(), since they belong to the old account's lists.
QCoro::Task<> Store::signOutTask() {
    co_await hub_->post(QStringLiteral("/sign-out"), QJsonObject());
    setBriefDrafts({});
    setContinuations({});
    for (const QString& id : recentOrder_)
        recent_.remove(id);
    recentOrder_.clear();
    threadsTag_ = std::nullopt;
    openTag_ = std::nullopt;
    // The next account marks its own.
    seenMarks_.clear();
}

// ---- the guide

void Store::considerGuide() {
    // Opens the guide only for a signed-in user with setup done, no team and no invitation.
    // Environment and threads must both be loaded: data still missing is not taken as having no
    // team.
    if (spotlight_ || !setupDone_ || !status_ || !status_->signedIn)
        return;
    if (guidesSeen_.contains(text(GuideStep::start)))
        return;
    if (!environment_ || !environment_->david.isEmpty())
        return;
    if (!threads_ || !threads_->david.isEmpty() || (threads_->invitations && !threads_->invitations->isEmpty()))
        return;
    setPane(Pane::environment);
    setSpotlight(true);
}

void Store::skipGuide() {
    // The views animate the spotlight's change themselves.
    setSpotlight(false);
    // Marking the step here keeps considerGuide() from bringing the spotlight back.
    editGuidesSeen([](QSet<QString>& seen) { seen.insert(text(GuideStep::start)); });
}

// Forgets all steps, so the cards for creating and joining a team can appear again too. It does
// not ask whether the user already has teams, as considerGuide() does.
void Store::replayGuide() {
    setGuidesSeen({});
    if (setupDone_ && status_ && status_->signedIn) {
        setPane(Pane::environment);
        setSpotlight(true);
    }
}

// Shows a card at most once per step, until replayGuide() clears the record.
void Store::showGuide(const GuideCard& card, GuideStep step) {
    const QString seen = text(step);
    if (guidesSeen_.contains(seen))
        return;
    editGuidesSeen([&](QSet<QString>& set) { set.insert(seen); });
    setGuideCard(card);
}

void Store::newTeamOpened() {
    // Must read spotlight_ before skipGuide() turns it off.
    setGuidingNewTeam(spotlight_);
    if (spotlight_)
        skipGuide();
}

void Store::newTeamClosed() {
    setGuidingNewTeam(false);
    if (waitingGuideCard_) {
        // Copied before the setter empties waitingGuideCard_, so the card outlives it and cannot
        // be shown again at the next close.
        const GuideCard card = *waitingGuideCard_;
        setWaitingGuideCard(std::nullopt);
        showGuide(card, GuideStep::created);
    }
}

}  // namespace ombrel
