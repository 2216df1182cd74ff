// The conversation view: ThreadModel on a Store fed with records (rows
// applied by seq, the draft tied to one thread, the clock's minutes and
// midnight, the header and options) and ThreadDetail loaded offscreen, with
// the reply box's keys.
#include "chats/chat_values.h"
#include "chats/thread_model.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "thread_rules.h"
#include "ui_support.h"

#include <QDateTime>
#include <QInputMethodEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace ombrel;
using testing_support::HandTimer;
using testing_support::WarningTrap;

namespace {

// A fixed calendar and zone keep the day lines where the tests expect them, whatever zone the
// machine runs in.
const Calendar kUTC{s("gregorian"), s("UTC")};
// 2026-03-10 09:00 UTC.
const double kMorning = 1773133200;

// The fields not named here keep their defaults. The writer is stored as given, so a test can pass
// a spelling such as " @Local" to see how the model matches it.
Message message(qint64 seq, const char* from, double created, const char* text = "hello") {
    return Message{.seq = seq, .from = s(from), .kind = s("note"), .summary = s(text), .created = created};
}

// The viewer is local, and cy of the team in threadList is left out of the participants. That gap
// is what leaves someone to hand a thread off to.
ThreadView view(const char* id, QList<Message> messages) {
    ThreadView v;
    v.thread.id = s(id);
    v.thread.team = s("core");
    v.thread.subject = s("Plans for ") + s(id);
    v.thread.participants = {s("local"), s("ann"), s("bo")};
    v.messages = std::move(messages);
    v.me = s("local");
    return v;
}

// One team of four with one listed thread, t-1, whose latest seq is 2 and which waits for a
// decision. That entry is what makes the unpin action show, and its seq is what unpinning records.
// Switching workflows off takes away the owner choice.
Threads threadList(bool workflows) {
    Threads t;
    t.me = s("local");
    t.requestWorkflows = workflows;
    t.david = {Team{.id = s("core"),
                    .label = s("Core"),
                    .members = {Member{.username = s("local")}, Member{.username = s("ann")},
                                Member{.username = s("bo")}, Member{.username = s("cy")}},
                    .threads = {ThreadItem{.id = s("t-1"), .latest = Latest{.seq = 2},
                                           .requestState = s("needs_decision")}}}};
    return t;
}

// Types a text key by key into the focused item of a window.
void type(QWindow* window, const QString& text) {
    // toLatin1 turns a character outside Latin-1 into 0, so the texts passed here must stay within
    // it.
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// Inserts, removes, moves and resets of a list model, counted.
struct ListChanges {
    // Counting starts at construction, so build this after the rows a test starts from are in
    // place. The counts add up over later reloads until a spy is cleared.
    explicit ListChanges(QAbstractItemModel* model)
        : inserted(model, &QAbstractItemModel::rowsInserted), removed(model, &QAbstractItemModel::rowsRemoved),
          moved(model, &QAbstractItemModel::rowsMoved), reset(model, &QAbstractItemModel::modelReset),
          changed(model, &QAbstractItemModel::dataChanged) {}
    QSignalSpy inserted, removed, moved, reset, changed;
};

class ThreadModelTest : public ::testing::Test {
protected:
    // The model takes ownership of the timer, so the plain pointer has to be read before the move.
    // The clock is a lambda that reads the now member at each call, so a test moves time by
    // assigning to it.
    ThreadModelTest() {
        auto hand = std::make_unique<HandTimer>();
        timer = hand.get();
        model = std::make_unique<ThreadModel>(store, [this] { return now; }, std::move(hand), kUTC);
    }

    QStringList rowIds() const {
        QStringList ids;
        for (const auto& row : model->rows()->rows())
            ids.append(row.id);
        return ids;
    }
    // Goes from position to row id and then asks by id and role name, as the list model is keyed
    // by id. The row must exist, since at() does not accept an index past the end.
    QVariant rowValue(int row, const char* role) const {
        return model->rows()->value(model->rows()->rows().at(row).id, s(role));
    }

    testing_support::HubPlace place;
    // Members are destroyed in reverse order, so the model declared below goes before the store it
    // listens to. Keep the store above it.
    Store store;
    double now = kMorning;
    // Borrowed from the model, which owns the timer. It is valid as long as that model lives.
    HandTimer* timer = nullptr;
    std::unique_ptr<ThreadModel> model;
};

}  // namespace

TEST_F(ThreadModelTest, AReloadWithOneMoreMessageIsOneInsert) {
    store.setOpen(view("t-1", {message(1, "ann", kMorning - 7200), message(2, "local", kMorning - 7100)}));
    EXPECT_EQ(rowIds(), (QStringList{s("1"), s("2")}));

    // The spies are attached after the first fill, so the two rows already there do not count as
    // inserts.
    ListChanges changes(model->rows());
    store.setOpen(view("t-1", {message(1, "ann", kMorning - 7200), message(2, "local", kMorning - 7100),
                               message(3, "ann", kMorning - 60)}));
    EXPECT_EQ(rowIds(), (QStringList{s("1"), s("2"), s("3")}));
    EXPECT_EQ(changes.inserted.size(), 1);
    // The arguments of rowsInserted are parent, first and last. First is 2 because the new row
    // goes in behind rows 0 and 1.
    EXPECT_EQ(changes.inserted.at(0).at(1).toInt(), 2);
    EXPECT_EQ(changes.removed.size(), 0);
    EXPECT_EQ(changes.moved.size(), 0);
    EXPECT_EQ(changes.reset.size(), 0);
    // Appending must leave the older rows alone: a data change here would mean the model rewrote a
    // row whose message, group and day are the same as before.
    EXPECT_EQ(changes.changed.size(), 0);

    // The same thread again changes nothing.
    store.setOpen(store.open());
    // The counts are totals since the spies were attached, so the 1 is still the insert from the
    // reload above.
    EXPECT_EQ(changes.inserted.size(), 1);
    EXPECT_EQ(changes.changed.size(), 0);
}

// The four messages are from 09:00 the day before, then 08:59:00, 08:59:30 and 09:00:00 of the
// same morning, which gives one day break and one change of writer. The last writer is spelled "
// @Local", and must still count as the user local.
TEST_F(ThreadModelTest, RowsCarryTheRecordsDayLinesGroupsAndTickers) {
    ThreadView v = view("t-1", {message(1, "ann", kMorning - 86400), message(2, "ann", kMorning - 60),
                                message(3, "ann", kMorning - 30), message(4, " @Local", kMorning)});
    v.receipts = {Receipt{.username = s("ann"), .gotSeq = 4, .readSeq = 3}};
    store.setOpen(v);
    ASSERT_EQ(model->rows()->count(), 4);
    EXPECT_EQ(rowValue(0, "message").value<Message>(), v.messages[0]);
    const struct {
        bool startsDay, header, mine;
        int dayTop, top;
    } expected[] = {
        {true, true, false, 0, 0},    // the first row
        {true, true, false, 12, 0},   // a new day
        {false, false, false, 12, 4}, // the same group
        {false, true, true, 12, 16},  // another writer
    };
    // In the table dayTop is 0 for the first row and 12 for the others, whether or not they start
    // a day. The bubble's top is 0 under a day line, 4 within a group and 16 where another writer
    // begins.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rowValue(i, "startsDay").toBool(), expected[i].startsDay);
        EXPECT_EQ(rowValue(i, "header").toBool(), expected[i].header);
        EXPECT_EQ(rowValue(i, "mine").toBool(), expected[i].mine);
        EXPECT_EQ(rowValue(i, "dayTop").toInt(), expected[i].dayTop);
        EXPECT_EQ(rowValue(i, "bubbleTop").toInt(), expected[i].top);
        // Only the user's rows have a ticker.
        EXPECT_EQ(rowValue(i, "ticker").isValid(), expected[i].mine);
    }
    // Ann has got seq 4 but read up to 3, so message 4 is delivered and not yet read. Bo takes
    // part without a receipt, and that does not hold the tick back.
    EXPECT_EQ(rowValue(3, "ticker").value<Ticker>().tick, Tick::delivered);

    // A receipt moves: only that row changes, in its ticker.
    ListChanges changes(model->rows());
    // Reading moves from 3 to 4 and so reaches the user's message 4, which turns its tick from
    // delivered to read. The rows of other writers have no ticker that could change.
    v.receipts = {Receipt{.username = s("ann"), .gotSeq = 4, .readSeq = 4}};
    store.setOpen(v);
    ASSERT_EQ(changes.changed.size(), 1);
    // The first argument of dataChanged is the top left index, which gives the row that changed.
    EXPECT_EQ(changes.changed.at(0).at(0).toModelIndex().row(), 3);
    EXPECT_EQ(rowValue(3, "ticker").value<Ticker>().tick, Tick::read);
    EXPECT_EQ(changes.inserted.size() + changes.removed.size() + changes.reset.size(), 0);

    // An older message changes (a correction supersedes it): that row only.
    changes.changed.clear();
    v.messages[1].supersededBy = 4;
    store.setOpen(v);
    ASSERT_EQ(changes.changed.size(), 1);
    EXPECT_EQ(changes.changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(rowValue(1, "message").value<Message>().supersededBy, 4);

    // The day's first message goes: the next one opens the day and its group.
    changes.changed.clear();
    // Seq 3 moves up to row 1. It was inside ann's group with a bubble top of 4, and now has to
    // take over the day line and the header, with a top of 0.
    v.messages.removeAt(1);
    store.setOpen(v);
    EXPECT_EQ(changes.removed.size(), 1);
    ASSERT_EQ(model->rows()->count(), 3);
    EXPECT_TRUE(rowValue(1, "startsDay").toBool());
    EXPECT_TRUE(rowValue(1, "header").toBool());
    EXPECT_EQ(rowValue(1, "bubbleTop").toInt(), 0);

    // Another user (another me) makes other rows mine.
    v.me = s("ann");
    store.setOpen(v);
    // Whose row it is depends on me as well as on the message, so a change of me alone has to
    // reach rows whose messages are the same. Ann's row 0 becomes the user's, and the row from "
    // @Local" loses its ticker.
    EXPECT_TRUE(rowValue(0, "mine").toBool());
    EXPECT_FALSE(rowValue(2, "mine").toBool());
    EXPECT_FALSE(rowValue(2, "ticker").isValid());
}

// Reloads read against the held view where they were decoded
// (keepUnchanged): the rows the marks vouch for are handed back as they
// were without comparing, and every change still shows.
TEST_F(ThreadModelTest, AReloadMarkedWhereItWasDecodedShowsEveryChange) {
    // The writers alternate within one morning, so each message begins its own group. Removing
    // message 2 then brings ann's messages 1 and 3 together, and 3 has to give up its header.
    ThreadView held = view("t-1", {message(1, "ann", kMorning - 7200), message(2, "local", kMorning - 7100),
                                   message(3, "ann", kMorning - 7000), message(4, "local", kMorning - 60)});
    held.receipts = {Receipt{.username = s("ann"), .gotSeq = 4, .readSeq = 3}};
    // Each case changes a fresh copy of the held view and states what the list may report for it.
    // In the last case gotSeq goes from 4 to 5 while readSeq stays 3, so message 4 is delivered
    // before and after and no row may report a change.
    const struct {
        const char* what;
        std::function<void(ThreadView&)> change;
        QStringList ids;
        // The changed row is counted in the list after the change: with message 2 removed, row 1
        // is message 3.
        int inserted, removed, changedRow;  // changedRow -1: no data change
    } cases[] = {
        {"one more message", [](ThreadView& v) { v.messages.append(message(5, "ann", kMorning - 30)); },
         {s("1"), s("2"), s("3"), s("4"), s("5")}, 1, 0, -1},
        {"the same messages", [](ThreadView&) {}, {s("1"), s("2"), s("3"), s("4")}, 0, 0, -1},
        {"an edited message", [](ThreadView& v) { v.messages[2].summary = s("edited"); },
         {s("1"), s("2"), s("3"), s("4")}, 0, 0, 2},
        // Its neighbours now meet: the next one joins the group before it.
        {"a removed message", [](ThreadView& v) { v.messages.removeAt(1); }, {s("1"), s("3"), s("4")}, 0, 1, 1},
        {"a receipt that moves", [](ThreadView& v) { v.receipts[0].readSeq = 4; },
         {s("1"), s("2"), s("3"), s("4")}, 0, 0, 3},
        // The ticker is worked out again and comes out the same.
        {"a receipt that changes no tick", [](ThreadView& v) { v.receipts[0].gotSeq = 5; },
         {s("1"), s("2"), s("3"), s("4")}, 0, 0, -1},
    };
    // The thread is closed before the held view is set again, so a case does not start from the
    // rows the previous case left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.setOpen(std::nullopt);
        store.setOpen(held);
        // This copy keeps the old rows' values alive, so the check at the end can tell a row
        // handed back from one built again with equal content.
        const QList<IdListModel::Row> before = model->rows()->rows();
        // What the decoder does off the main thread: a fresh copy of every
        // message, read against the open view.
        ThreadView fresh = held;
        // Assigning the list would share its storage with the held one. Building it from iterators
        // gives it storage of its own, as a decoded reply would have.
        fresh.messages = QList<Message>(held.messages.begin(), held.messages.end());
        // The summary is copied character by character for the same reason: a shared string would
        // make old and new look alike without a real comparison.
        for (Message& m : fresh.messages)
            m.summary = QString(m.summary.constData(), m.summary.size());
        c.change(fresh);
        // The marks are worked out after the change is applied, since they describe the finished
        // reply against the view that is open at this moment.
        keepUnchanged(fresh, *store.open());
        // The marks speak of one particular list, so the basis has to share its storage with the
        // open view's and not merely be equal to it. Without this the case would go on without
        // testing the marked path.
        ASSERT_TRUE(fresh.basis.isSharedWith(store.open()->messages));

        ListChanges changes(model->rows());
        store.setOpen(fresh);
        EXPECT_EQ(rowIds(), c.ids);
        EXPECT_EQ(changes.inserted.size(), c.inserted);
        EXPECT_EQ(changes.removed.size(), c.removed);
        EXPECT_EQ(changes.moved.size() + changes.reset.size(), 0);
        // A changed row may report itself once. Two signals for one reload would fail here even if
        // both named the right row.
        ASSERT_EQ(changes.changed.size(), c.changedRow < 0 ? 0 : 1);
        if (c.changedRow >= 0) {
            EXPECT_EQ(changes.changed.at(0).at(0).toModelIndex().row(), c.changedRow);
        }
        // Each row shows its message, and the untouched ones are the rows
        // held before, not copies.
        const QList<IdListModel::Row>& after = model->rows()->rows();
        // Old and new rows are matched by id, because a removal shifts positions: message 4 goes
        // from row 3 to row 2 and must still be the row held before. The message is the first
        // value of a row. An inserted row has no match in the old list and is checked for its
        // message alone.
        for (qsizetype i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].values.at(0).value<Message>(), fresh.messages[i]) << i;
            for (const IdListModel::Row& b : before) {
                if (b.id == after[i].id && i != c.changedRow) {
                    EXPECT_TRUE(after[i].values.isSharedWith(b.values)) << i;
                }
            }
        }
    }
}

// The marks of a reply hold against the list it was read against. If another list is on show by
// the time it arrives, using them would leave stale rows on screen, so the model has to compare
// the messages themselves.
TEST_F(ThreadModelTest, MarksReadAgainstAnotherViewThanTheShownOneAreNotTrusted) {
    const ThreadView first = view("t-1", {message(1, "ann", kMorning - 7200), message(2, "ann", kMorning - 60)});
    store.setOpen(first);
    // The reply is read against the view shown when it was asked for...
    ThreadView reply = first;
    reply.messages.append(message(3, "ann", kMorning - 30));
    keepUnchanged(reply, *store.open());
    // ...and meanwhile this thread shows another copy, with an edit.
    ThreadView edited = first;
    // Writing to the copied view detaches its messages from the first one's storage, so the list
    // shown next is a different one from the reply's basis.
    edited.messages[1].summary = s("changed meanwhile");
    store.setOpen(edited);
    ASSERT_EQ(rowValue(1, "message").value<Message>().summary, s("changed meanwhile"));

    ListChanges changes(model->rows());
    // The reply marks message 2 as unchanged against the first view, whose text was "hello".
    // Trusting that mark would keep "changed meanwhile" in row 1, so the text has to go back and
    // the row has to report it.
    store.setOpen(reply);
    EXPECT_EQ(rowIds(), (QStringList{s("1"), s("2"), s("3")}));
    EXPECT_EQ(rowValue(1, "message").value<Message>().summary, s("hello"));
    ASSERT_EQ(changes.changed.size(), 1);
    EXPECT_EQ(changes.changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changes.inserted.size(), 1);

    // Another conversation opened while a reply was out: the reply that
    // arrives (read against the first one) is compared row by row.
    ThreadView late = first;
    late.messages[0].summary = s("edited in t-1");
    keepUnchanged(late, *store.open());
    // Both threads use seqs 1 and 2, so their row ids are the same. An id alone does not show that
    // a row belongs to the thread now open.
    store.setOpen(view("t-2", {message(1, "bo", kMorning - 100), message(2, "bo", kMorning - 50)}));
    ThreadView other = view("t-2", {message(1, "bo", kMorning - 100), message(2, "bo", kMorning - 50)});
    // Marks that vouch for rows of a list this model never showed.
    other.basis = late.messages;
    // Both messages are marked unchanged although the second is edited on the next line. The edit
    // shows only if the model turns the marks down because of their basis.
    other.unchanged = {true, true};
    other.messages[1].summary = s("t-2's own");
    store.setOpen(other);
    EXPECT_EQ(rowValue(0, "message").value<Message>().from, s("bo"));
    EXPECT_EQ(rowValue(1, "message").value<Message>().summary, s("t-2's own"));
}

// Queued replies come from the store's outgoing list and the hub's messages from the open view,
// and the model joins the two into one list of rows.
TEST_F(ThreadModelTest, QueuedRepliesShowAtTheEndUntilTheHubsCopyReplacesThem) {
    store.setOpen(view("t-1", {message(1, "ann", kMorning - 60)}));
    Outgoing first = Outgoing::queued(s("t-1"), s("one"), kMorning);
    Outgoing second = Outgoing::queued(s("t-1"), s("two"), kMorning + 1);
    const Outgoing elsewhere = Outgoing::queued(s("t-2"), s("not here"), kMorning);
    // The reply for t-2 stands between the two for t-1, so the rows must be picked by thread and
    // still keep the order of the queue.
    store.setOutgoing({first, elsewhere, second});
    // A queued reply has no seq from the hub yet, so its row id is made from the number
    // pendingNumber gives for its own id. That number stays the same when the reply fails, which
    // keeps the row in place.
    const QString a = QString::number(pendingNumber(first.id));
    const QString b = QString::number(pendingNumber(second.id));
    EXPECT_EQ(rowIds(), (QStringList{s("1"), a, b}));
    EXPECT_EQ(model->pending().size(), 2);
    EXPECT_EQ(rowValue(1, "ticker").value<Ticker>(), (Ticker{Tick::sending, {}, false}));
    EXPECT_EQ(rowValue(2, "message").value<Message>().summary, s("two"));

    // The first fails: its row stays in place, failed, and retries.
    first.failed = true;
    store.setOutgoing({first, elsewhere, second});
    EXPECT_EQ(rowIds(), (QStringList{s("1"), a, b}));
    // A failed reply differs from a sending one in its tick and in the last field, which is true
    // once it can be tried again.
    EXPECT_EQ(rowValue(1, "ticker").value<Ticker>(), (Ticker{Tick::failed, {}, true}));

    // The hub takes the second: its copy comes in and the queued row goes.
    ListChanges changes(model->rows());
    // The hub's copy arrives first and the queued reply leaves the outgoing list in a second step,
    // so the model has to cope with both being there in between.
    store.setOpen(view("t-1", {message(1, "ann", kMorning - 60), message(2, "local", kMorning + 1, "two")}));
    store.setOutgoing({first, elsewhere});
    // The failed reply was queued before the second one, yet it ends up below it: rows still
    // waiting stand after the hub's messages.
    EXPECT_EQ(rowIds(), (QStringList{s("1"), s("2"), a}));
    EXPECT_EQ(changes.reset.size(), 0);
}

// The draft, the named owner and the return option belong to one thread id. A reload with the same
// id keeps them, and another id clears them so that a reply does not go out in the wrong
// conversation.
TEST_F(ThreadModelTest, TheDraftAndItsOptionsStartEmptyInAnotherThread) {
    store.setThreads(threadList(true));
    ThreadView one = view("t-1", {message(1, "ann", kMorning)});
    one.thread.canReturnToParent = true;
    store.setOpen(one);
    QSignalSpy composer(model.get(), &ThreadModel::composerChanged);
    model->setDraft(s("half a thought"));
    model->setReplyOwner(s("ann"));
    model->setReturnToParent(true);

    // A reload of the same thread keeps them.
    one.messages.append(message(2, "bo", kMorning + 5));
    store.setOpen(one);
    EXPECT_EQ(model->draft(), s("half a thought"));
    EXPECT_EQ(model->replyOwner(), s("ann"));
    EXPECT_TRUE(model->returnToParent());

    // Setting the three values above has already signalled, so the spy is emptied before the
    // switch is counted.
    composer.clear();
    store.setOpen(view("t-2", {message(1, "bo", kMorning)}));
    EXPECT_EQ(model->draft(), QString());
    EXPECT_EQ(model->replyOwner(), QString());
    EXPECT_FALSE(model->returnToParent());
    // The three values are cleared together and announced once. A listener must not see a mix of
    // the old thread's options and the new thread's empty draft.
    EXPECT_EQ(composer.size(), 1);
    EXPECT_FALSE(model->ready());
}

TEST_F(ThreadModelTest, SendQueuesTheReplyWithItsOptionsAndEmptiesTheComposer) {
    store.setThreads(threadList(true));
    ThreadView v = view("t-1", {message(1, "ann", kMorning)});
    v.thread.canReturnToParent = true;
    store.setSelected(s("t-1"));
    store.setOpen(v);
    EXPECT_TRUE(model->canNameOwner());
    EXPECT_TRUE(model->canShare());
    EXPECT_TRUE(model->optionsShown());

    // Readiness goes by the trimmed text, so spaces alone do not count. send() checks for itself
    // as well, and queues nothing even if a caller does not ask ready() first.
    model->setDraft(s("   "));
    EXPECT_FALSE(model->ready());
    EXPECT_FALSE(model->send());
    EXPECT_TRUE(store.outgoing().isEmpty());

    model->setDraft(s("  Ship it \n"));
    model->setReplyOwner(s("bo"));
    model->setReturnToParent(true);
    EXPECT_TRUE(model->ready());
    // While the store is busy send() refuses and leaves the draft and options as they are. The
    // send after the busy time relies on that, as nothing is set again in between.
    store.setBusy(true);
    EXPECT_FALSE(model->ready());
    EXPECT_FALSE(model->send());
    store.setBusy(false);
    ASSERT_TRUE(model->send());
    ASSERT_EQ(store.outgoing().size(), 1);
    // The text is trimmed at both ends on its way into the queue, so "  Ship it \n" goes out as
    // "Ship it".
    EXPECT_EQ(store.outgoing()[0].text, s("Ship it"));
    // The owner picked for the reply travels as a list with one name.
    EXPECT_EQ(store.outgoing()[0].ask, QStringList{s("bo")});
    EXPECT_TRUE(store.outgoing()[0].returnToParent);
    EXPECT_EQ(model->draft(), QString());
    EXPECT_EQ(model->replyOwner(), QString());
    EXPECT_FALSE(model->returnToParent());
    // One message from the hub plus the reply just queued: the row shows without waiting for a
    // reload.
    EXPECT_EQ(model->rows()->count(), 2);
}

TEST_F(ThreadModelTest, TheHeaderNamesTheUserYouAndOffersItsActions) {
    store.setThreads(threadList(false));
    ThreadView v = view("t-1", {message(1, "ann", kMorning), message(2, "ann", kMorning + 1)});
    // The user's own name is written with blanks, an at sign and a capital, and must still come
    // out as You and be left out of the others.
    v.thread.participants = {s(" @Local "), s("ann"), s("bo")};
    v.thread.outcome = s("");
    store.setOpen(v);
    EXPECT_EQ(model->participantLabels(), (QStringList{s("You"), s("ann"), s("bo")}));
    EXPECT_EQ(model->otherParticipants(), (QStringList{s("ann"), s("bo")}));
    EXPECT_FALSE(model->canNameOwner());  // workflows off
    EXPECT_FALSE(model->outcomeShown());
    EXPECT_FALSE(model->menuShown());  // cy is a teammate, but workflows are off
    EXPECT_TRUE(model->unpinShown());
    EXPECT_EQ(model->unpinLabel(), s("Unpin from Needs your decision"));
    EXPECT_EQ(model->unpinHelp(), s("Unpin from Needs your decision; it stays in its team's list"));

    // Unpinning stores the thread's latest seq from the thread list, here 2, under its id. The pin
    // then hides without the thread itself being changed.
    model->unpin();
    EXPECT_FALSE(model->unpinShown());
    EXPECT_EQ(store.dismissed().value(s("t-1")), 2);

    v.thread.outcome = s("Shipped");
    // A linked answer is enough for the menu even with workflows off: it can be corrected, and the
    // thread can be handed off. Before this line the menu had nothing to offer.
    v.thread.linkedAnswerSeq = 2;
    store.setOpen(v);
    EXPECT_EQ(model->outcomeText(), s("Resolved: Shipped"));
    EXPECT_TRUE(model->menuShown());
    EXPECT_TRUE(model->canCorrect());
    EXPECT_TRUE(model->canHandOff());
    EXPECT_EQ(model->thread().value<ThreadHead>().id, s("t-1"));
}

// A sheet works on values taken when it starts, not on the thread open at the moment. Otherwise a
// thread switched underneath would send a half-written correction to the wrong conversation.
TEST_F(ThreadModelTest, ASheetKeepsTheThreadItWasOpenedForUntilItCloses) {
    store.setThreads(threadList(true));
    ThreadView first = view("t-1", {message(1, "ann", kMorning), message(2, "ann", kMorning + 1)});
    // Seq 2 is the second message of t-1, the one the correction sheet has to show as the previous
    // answer.
    first.thread.linkedAnswerSeq = 2;
    ThreadView second = view("t-2", {message(7, "ann", kMorning)});
    second.thread.participants = {s("local"), s("cy")};
    second.thread.linkedAnswerSeq = 7;
    store.setOpen(first);
    QSignalSpy values(model.get(), &ThreadModel::sheetChanged);
    QSignalSpy shown(model.get(), &ThreadModel::sheetShownChanged);
    // The values come before the sheet shows, so a sheet starting over as
    // it shows reads the new ones.
    QStringList order;
    // Two spies can count the signals but cannot tell which came first, so both also write into
    // one list.
    QObject::connect(model.get(), &ThreadModel::sheetChanged, [&] { order.append(s("values")); });
    QObject::connect(model.get(), &ThreadModel::sheetShownChanged, [&] { order.append(s("shown")); });

    model->startCorrection();
    EXPECT_TRUE(model->correcting());
    EXPECT_EQ(order, (QStringList{s("values"), s("shown")}));
    EXPECT_EQ(model->correctionThread(), s("t-1"));
    EXPECT_EQ(model->correctionSeq(), 2);
    EXPECT_EQ(model->correctionPrevious().value<Message>(), first.messages[1]);
    // Another conversation opens under the sheet: it keeps t-1's answer.
    store.setOpen(second);
    EXPECT_EQ(model->threadId(), s("t-2"));
    EXPECT_EQ(model->correctionThread(), s("t-1"));
    EXPECT_EQ(model->correctionSeq(), 2);
    EXPECT_EQ(model->correctionPrevious().value<Message>(), first.messages[1]);
    // One sheet at a time.
    model->startHandoff(s("linked"));
    // The correction is still open, so the request for a hand-off is dropped and not queued for
    // later.
    EXPECT_FALSE(model->handoffShown());
    model->endCorrection();
    EXPECT_FALSE(model->correcting());
    EXPECT_EQ(model->correctionThread(), s("t-1")) << "a closing sheet does not change";
    // Opened again: the thread open now.
    model->startCorrection();
    // The switch to t-2 happened while the first sheet was open. Its values are taken at this new
    // start, which is why seq 7 appears now and not earlier.
    EXPECT_EQ(model->correctionThread(), s("t-2"));
    EXPECT_EQ(model->correctionSeq(), 7);
    EXPECT_EQ(model->correctionPrevious().value<Message>(), second.messages[0]);
    model->endCorrection();

    const struct {
        const char* mode;
        bool opens;
    } modes[] = {{"linked", true}, {"add", true}, {"", false}, {"other", false}};
    // Only "linked" and "add" open a hand-off, and other modes are ignored. The first view is
    // opened again for each mode, because an accepted one ends with t-2 open.
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        store.setOpen(first);
        model->startHandoff(s(m.mode));
        EXPECT_EQ(model->handoffShown(), m.opens);
        if (!m.opens)
            continue;
        EXPECT_EQ(model->handoff(), s(m.mode));
        EXPECT_EQ(model->handoffParent().value<ThreadHead>().id, s("t-1"));
        store.setOpen(second);
        EXPECT_EQ(model->handoffParent().value<ThreadHead>().id, s("t-1"));
        // The two threads have different participants, so this would catch a sheet that keeps the
        // id but reads the rest from the thread now open.
        EXPECT_EQ(model->handoffParent().value<ThreadHead>().participants, first.thread.participants);
        EXPECT_EQ(model->handoff(), s(m.mode));
        model->endHandoff();
        EXPECT_FALSE(model->handoffShown());
    }

    // Nothing to correct, nobody to hand off to: no sheet.
    ThreadView bare = view("t-3", {message(1, "ann", kMorning)});
    // The whole team already takes part, so there is nobody to add, and no linked answer is set,
    // so there is nothing to correct.
    bare.thread.participants = {s("local"), s("ann"), s("bo"), s("cy")};
    store.setOpen(bare);
    // The sheets opened earlier have signalled too, so the count is compared with its value here
    // and not with zero.
    const qsizetype before = shown.size();
    model->startCorrection();
    model->startHandoff(s("add"));
    EXPECT_FALSE(model->correcting());
    EXPECT_FALSE(model->handoffShown());
    EXPECT_EQ(shown.size(), before);
    EXPECT_GT(values.size(), 0);
}

// The timer is set to the next full minute and not to a fixed interval, so a late tick does not
// push the following ones back.
TEST_F(ThreadModelTest, TheClockTicksEachMinuteAndTheDayAtMidnight) {
    now = kMorning + 14 * 3600 + 59 * 60 + 30.25;  // 23:59:30.250
    auto hand = std::make_unique<HandTimer>();
    HandTimer* clock = hand.get();
    // The first wait is worked out in the constructor, so this needs a model of its own, built
    // after now is set. From 23:59:30.250 to midnight is 29.75 seconds, or 29750 ms.
    ThreadModel late(store, [this] { return now; }, std::move(hand), kUTC);
    EXPECT_EQ(clock->lastMilliseconds, 29750);
    const double today = late.today();
    QSignalSpy minutes(&late, &ThreadModel::nowChanged);
    QSignalSpy days(&late, &ThreadModel::todayChanged);

    // The tick comes half a second after midnight, as a real timer may. The next wait is shortened
    // by that half second to 59500 ms, and the day number goes up by one.
    now = kMorning + 15 * 3600 + 0.5;  // 00:00:00.500 the next day
    clock->fire();
    EXPECT_EQ(late.now(), now);
    EXPECT_EQ(late.today(), today + 1);
    EXPECT_EQ(minutes.size(), 1);
    EXPECT_EQ(days.size(), 1);
    EXPECT_EQ(clock->lastMilliseconds, 59500);
    EXPECT_TRUE(clock->running);

    now += 59.5;
    clock->fire();
    EXPECT_EQ(minutes.size(), 2);
    EXPECT_EQ(days.size(), 1);
    // Exactly on the minute the wait is a whole minute. A wait of 0 would fire again at once for
    // the same minute.
    EXPECT_EQ(clock->lastMilliseconds, 60000);
}

// ---- ThreadDetail, offscreen

namespace {

class ThreadDetailView : public ::testing::Test {
protected:
    // The types are registered and the store is filled before the component is created, so the
    // page loads with its thread already open. A failure here does not end the test by itself,
    // which is why the tests first assert that the field or window exists.
    ThreadDetailView() {
        registerOmbrelUi(engine, store);
        store.setThreads(threadList(true));
        store.setSelected(s("t-1"));
        store.setOpen(view("t-1", {message(1, "ann", kMorning - 60), message(2, "local", kMorning)}));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\n"
                          "ApplicationWindow { width: 520; height: 560\n"
                          "  ThreadDetail { objectName: \"detail\"; anchors.fill: parent } }",
                          QUrl(QStringLiteral("qrc:/test/Thread.qml")));
        // The caller owns what create() returns. The cast gives null when the QML fails to load,
        // and the error text of the component then tells why.
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return;
        window->show();
        // Keys are delivered to a window that is on screen and active, so the test waits for
        // exposure before it asks for activation and focus.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->requestActivate();
        field = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("replyField")));
        EXPECT_TRUE(field);
        if (field)
            field->forceActiveFocus();
    }
    ~ThreadDetailView() override {
        // What a scroll set running (the scroll bar's fade) ends before the
        // window goes, or the next window's animation driver warns.
        if (window)
            window->hide();
        QTest::qWait(600);
        // The window is destroyed by hand before the trap is read, so warnings raised while the
        // page is torn down count as well.
        window.reset();
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    // Needs the field to have been found, so a test asserts that before calling it.
    QString text() const { return field->property("text").toString(); }
    // Reads the store's queue and not the page, so it shows what would go to the hub. The texts
    // add up over a test.
    QStringList sent() const {
        QStringList texts;
        for (const Outgoing& o : store.outgoing())
            texts.append(o.text);
        return texts;
    }

    testing_support::HubPlace place;
    // Stands above the engine and the window so that warnings from loading the page are caught
    // too.
    WarningTrap trap;
    Store store;
    QQmlEngine engine;
    // Declared after the engine, so it is destroyed before it. The window's objects must not
    // outlive the engine that made them.
    std::unique_ptr<QQuickWindow> window;
    // Owned by the window, so it must not be used once the window is reset.
    QQuickItem* field = nullptr;
};

}  // namespace

TEST_F(ThreadDetailView, ReturnAndEnterSendShiftReturnAddsALine) {
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->hasActiveFocus());
    // Shift decides for a new line, even together with Alt or Ctrl. Without Shift the key sends,
    // and on a blank draft it does nothing: no reply is queued and no line is added.
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* typed;
        bool sends;
        const char* left;  // the field's text afterwards
    } cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, "one", true, ""},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier, "two", true, ""},
        {"Shift-Return", Qt::Key_Return, Qt::ShiftModifier, "three", false, "three\n"},
        {"Shift-Alt-Return", Qt::Key_Return, Qt::ShiftModifier | Qt::AltModifier, "four", false, "four\n"},
        {"Shift-Ctrl-Return", Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, "five", false, "five\n"},
        {"Shift-Enter", Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, "six", false, "six\n"},
        {"Ctrl-Return", Qt::Key_Return, Qt::ControlModifier, "seven", true, ""},
        {"Return on a blank draft", Qt::Key_Return, Qt::NoModifier, "   ", false, "   "},
        {"Ctrl-Return on a blank draft", Qt::Key_Return, Qt::ControlModifier, "  ", false, "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that do not send leave their text behind, such as "three\n", and the next case
        // would type after it.
        field->setProperty("text", QString());
        const QStringList before = sent();
        type(window.get(), s(c.typed));
        // Makes sure the typing arrived, so that a failure below is about the key under test and
        // not about lost focus.
        ASSERT_EQ(text(), s(c.typed));
        QTest::keyClick(window.get(), c.key, c.modifiers);
        EXPECT_EQ(sent(), c.sends ? before + QStringList{s(c.typed)} : before);
        EXPECT_EQ(text(), s(c.left));
    }
    // The line goes in at the cursor, in place of a selection.
    field->setProperty("text", s("ab"));
    // Selects the "b" of "ab". The new line replaces it, which gives "a\n" and not "ab\n".
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 1), Q_ARG(int, 2));
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(text(), s("a\n"));
}

TEST_F(ThreadDetailView, ReturnDuringAPreeditBelongsToTheInputMethod) {
    ASSERT_TRUE(field);
    type(window.get(), s("ni"));
    // The first argument is the preedit text, which the field shows but does not yet count as its
    // text. The "ni" before it is real text, so the draft is ready and only the composing state
    // can stop the Return.
    QInputMethodEvent preedit(s("hao"), {});
    QCoreApplication::sendEvent(field, &preedit);
    ASSERT_TRUE(field->property("inputMethodComposing").toBool());
    QTest::keyClick(window.get(), Qt::Key_Return);
    QTest::keyClick(window.get(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(sent().isEmpty());

    // Committed, the next Return sends what the field holds.
    QInputMethodEvent commit;
    // A commit without a new preedit ends the composing and puts the text into the field.
    commit.setCommitString(s("hao"));
    QCoreApplication::sendEvent(field, &commit);
    EXPECT_FALSE(field->property("inputMethodComposing").toBool());
    const QString held = text();
    // Only the two ends are checked. What the keys pressed during the preedit may leave between
    // them is not part of this test.
    EXPECT_TRUE(held.startsWith(s("ni")) && held.endsWith(s("hao"))) << held.toStdString();
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(sent(), QStringList{held.trimmed()});
}

TEST_F(ThreadDetailView, TheSendButtonFollowsReadinessAndTheListShowsEveryRow) {
    ASSERT_TRUE(field);
    auto* button = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("sendButton")));
    auto* list = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("messageList")));
    ASSERT_TRUE(button && list);
    EXPECT_FALSE(button->isEnabled());
    type(window.get(), s("x"));
    EXPECT_TRUE(button->isEnabled());
    // Emits the button's signal directly, so the result does not depend on where the button lies
    // in the window.
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_EQ(sent(), QStringList{s("x")});
    EXPECT_EQ(text(), QString());
    // The queued reply is the third row.
    EXPECT_EQ(list->property("count").toInt(), 3);

    // A long thread: the list stands at its end once laid out.
    QList<Message> many;
    for (int i = 1; i <= 200; ++i)
        many.append(message(i, i % 2 ? "ann" : "local", kMorning + i));
    store.setOpen(view("t-1", many));
    // The list is laid out over several frames, so the end is waited for. A short list is at its
    // end without scrolling, and contentY above 0 rules that case out.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return list->property("contentY").toDouble() > 0 && list->property("atYEnd").toBool();
    })) << list->property("contentY").toDouble() << " " << list->property("contentHeight").toDouble() << " "
        << list->height() << " " << list->property("count").toInt() << " " << list->property("originY").toDouble();

    // Given more height, the list keeps its end at the bottom edge.
    window->resize(520, 800);
    // The window was 560 high, so asking for a list taller than 500 makes the wait cover the new
    // size as well. contentY is compared with originY because a ListView may shift its origin
    // while it estimates the heights of rows.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return list->height() > 500 && list->property("atYEnd").toBool() &&
               list->property("contentY").toDouble() > list->property("originY").toDouble();
    }));
}

TEST_F(ThreadDetailView, TheHeaderOptionsAndSheetsFollowTheModel) {
    ASSERT_TRUE(window);
    // Looks the item up anew at each call, as parts of the page may be created or dropped when the
    // thread changes. It gives null for objects that are not items, such as a popup, so the sheet
    // below is searched for directly.
    const auto named = [&](const char* name) {
        return qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s(name)));
    };
    // t-1 with local, ann and bo, workflows on, cy outside: the owner choice
    // and the menu; no share box.
    ASSERT_TRUE(named("participant0"));
    EXPECT_EQ(named("participant0")->childItems().at(1)->property("text").toString(), s("You"));
    EXPECT_TRUE(named("ownerPicker")->isVisible());
    EXPECT_EQ(named("ownerPicker")->property("choices").toStringList(), (QStringList{s("ann"), s("bo")}));
    EXPECT_FALSE(named("shareBox")->isVisible());
    EXPECT_TRUE(named("actionsButton")->isVisible());
    EXPECT_TRUE(named("unpinButton")->isVisible());
    EXPECT_FALSE(named("outcome")->isVisible());

    // A pick of the picker goes into the next reply.
    QMetaObject::invokeMethod(named("ownerPicker"), "picked", Q_ARG(QString, s("bo")));
    type(window.get(), s("go"));
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_EQ(store.outgoing().size(), 1);
    EXPECT_EQ(store.outgoing()[0].ask, QStringList{s("bo")});
    // Sending clears the owner in the model, and the picker has to follow it. Otherwise it would
    // show a name that the next reply does not carry.
    EXPECT_EQ(named("ownerPicker")->property("owner").toString(), QString());

    // A thread that can share its answers, resolved; one other participant.
    ThreadView shared = view("t-2", {message(1, "ann", kMorning)});
    // With one other participant there is nobody to choose between, so the owner picker goes away
    // although workflows are still on.
    shared.thread.participants = {s("local"), s("ann")};
    shared.thread.canReturnToParent = true;
    shared.thread.outcome = s("Shipped");
    store.setOpen(shared);
    EXPECT_FALSE(named("ownerPicker")->isVisible());
    auto* box = named("shareBox");
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(named("shareNote")->isVisible());
    box->setProperty("checked", true);
    // Setting checked from code does not emit toggled, which a check box sends for the user's own
    // action. The page reacts to that signal, so it is emitted by hand.
    QMetaObject::invokeMethod(box, "toggled");
    EXPECT_TRUE(named("shareNote")->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return named("outcome") && named("outcome")->isVisible(); }));
    EXPECT_EQ(named("outcomeText")->property("text").toString(), s("Resolved: Shipped"));

    // The menu's hand-off opens its sheet, modal, with the thread as the
    // parent.
    auto* detail = named("detail");
    auto* model = detail->property("model").value<ThreadModel*>();
    ASSERT_TRUE(model);
    // Triggers the menu item without opening the menu. It asks the model for a hand-off in the
    // mode "linked", and the model's state then opens the sheet.
    QMetaObject::invokeMethod(named("askAnotherItem"), "triggered");
    auto* sheet = testing_support::searchByName(window.get(), s("handoffSheet"));
    ASSERT_TRUE(sheet);
    // A popup reports opened once its enter transition has ended, so this cannot be checked right
    // after the trigger.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }));
    EXPECT_TRUE(sheet->property("modal").toBool());
    auto* compose = testing_support::searchByName(window.get(), s("handoffView"));
    ASSERT_TRUE(compose);
    EXPECT_EQ(compose->property("handoff").toString(), s("linked"));
    EXPECT_EQ(compose->property("parentThread").value<ThreadHead>().id, s("t-2"));
    QMetaObject::invokeMethod(compose, "done");
    // The model drops its state as soon as the view says it is done, while the sheet stays visible
    // until its exit transition ends. That is why the next check waits and this one does not.
    EXPECT_FALSE(model->handoffShown());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->property("visible").toBool(); }));
}
