/*
 * Runs the requests behind the two answer sheets and keeps the state the sheets bind to. In both
 * models submit() checks its guards, raises busy_ and starts the coroutine send(), which awaits
 * the Store and then writes the result back. showing_ ties a result to the sheet it was started
 * from: send() copies the count before it waits and drops the result if the count has moved on.
 */
#include "chats/answer_sheet_models.h"

#include "chats/chat_values.h"
#include "pieces/sheet_failure.h"
#include "store.h"
#include "text_rules.h"
#include "waits.h"

#include <QPointer>

#include <tuple>

namespace ombrel {

// ---- correct

CorrectAnswerModel::CorrectAnswerModel(QObject* parent) : StoreViewModel({}, parent) {}

CorrectAnswerModel::CorrectAnswerModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

void CorrectAnswerModel::setThread(const QString& value) {
    if (value == thread_)
        return;
    thread_ = value;
    Q_EMIT changed();
}

void CorrectAnswerModel::setSeq(qint64 value) {
    if (value == seq_)
        return;
    seq_ = value;
    Q_EMIT changed();
}

void CorrectAnswerModel::setPrevious(const QVariant& value) {
    previous_ = value;
    Q_EMIT changed();
}

// Only an exact Message counts; an unset variant or another type gives nothing, which also hides
// the previous answer through previousShown().
std::optional<Message> CorrectAnswerModel::previousMessage() const {
    if (previous_.metaType() != QMetaType::fromType<Message>())
        return std::nullopt;
    return previous_.value<Message>();
}

QString CorrectAnswerModel::previousText() const {
    const std::optional<Message> message = previousMessage();
    if (!message)
        return QString();
    // A forPerson that is present but empty is treated like a missing one, so the summary is shown
    // instead of a blank.
    if (message->forPerson && !message->forPerson->isEmpty())
        return *message->forPerson;
    return message->summary;
}

void CorrectAnswerModel::setText(const QString& value) {
    if (value == text_)
        return;
    text_ = value;
    Q_EMIT changed();
}

bool CorrectAnswerModel::sendEnabled() const {
    // Trimming serves this test only: three spaces keep the button off, while submit() sends text_
    // with its outer spaces intact.
    return !busy_ && !trimmedText(text_).isEmpty();
}

// Clears busy_ itself, because a request from an earlier showing returns at its count check
// without resetting it. The thread, seq and previous answer stay as set.
void CorrectAnswerModel::appear() {
    ++showing_;
    text_.clear();
    error_.reset();
    busy_ = false;
    Q_EMIT changed();
}

void CorrectAnswerModel::submit() {
    if (!sendEnabled() || !store_)
        return;
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    send();
}

QCoro::Task<> CorrectAnswerModel::send() {
    // The model can be destroyed while the request is out, so after the wait self has to be tested
    // before a member is touched.
    QPointer<CorrectAnswerModel> self(this);
    const quint64 showing = showing_;
    std::exception_ptr failure;
    try {
        co_await store_->correctAnswer(thread_, seq_, text_);
    } catch (const Stopped&) {
        // Leaves before self has been tested, so no member may be used here.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || showing != showing_)
        co_return;
    if (failure) {
        error_ = sheetFailure(failure);
        busy_ = false;
        Q_EMIT changed();
        co_return;
    }
    // busy_ is still set while done() runs, so a submit() from a handler is refused. A handler may
    // also delete the model, hence the second test of self.
    Q_EMIT done();
    if (!self)
        co_return;
    busy_ = false;
    Q_EMIT changed();
}

// ---- continue

ContinueAnswerModel::ContinueAnswerModel(QObject* parent) : StoreViewModel({}, parent) {}

ContinueAnswerModel::ContinueAnswerModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

namespace {

bool sameAnswer(const QVariant& a, const QVariant& b) {
    const QMetaType type = QMetaType::fromType<AnswerContinuation>();
    if (a.metaType() != type || b.metaType() != type)
        return a.metaType() == b.metaType() && a == b;
    const auto fields = [](const AnswerContinuation& c) {
        return std::tie(c.id, c.thread, c.subject, c.question, c.blocking, c.answer, c.from);
    };
    // The tuples hold references into the two temporary records, which live until this statement
    // ends; keeping a tuple in a local variable would leave it dangling.
    return fields(a.value<AnswerContinuation>()) == fields(b.value<AnswerContinuation>());
}

}  // namespace

void ContinueAnswerModel::setAnswer(const QVariant& value) {
    // Writing an equal answer again must not reset the sheet: it would drop the result of a
    // running request or wipe a shown outcome.
    if (sameAnswer(value, answer_))
        return;
    // Another answer starts idle: no error, no outcome, nothing sending.
    ++showing_;
    answer_ = value;
    busy_ = false;
    error_.reset();
    outcome_.reset();
    Q_EMIT changed();
}

AnswerContinuation ContinueAnswerModel::continuation() const {
    if (answer_.metaType() != QMetaType::fromType<AnswerContinuation>())
        return {};
    return answer_.value<AnswerContinuation>();
}

QVariantList ContinueAnswerModel::details() const {
    const AnswerContinuation a = continuation();
    QVariantList blocks;
    const auto add = [&](const QString& title, const QString& text) {
        if (!text.isEmpty())
            blocks.append(QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("text"), text}});
    };
    add(tr("Original question"), a.question);
    add(tr("What it was blocking"), a.blocking);
    add(tr("Answer"), a.answer);
    return blocks;
}

void ContinueAnswerModel::submit() {
    // A set outcome_ blocks a second send of the same answer. A failure sets only error_, so the
    // user can try again.
    if (busy_ || outcome_ || !store_)
        return;
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    send();
}

QCoro::Task<> ContinueAnswerModel::send() {
    QPointer<ContinueAnswerModel> self(this);
    const quint64 showing = showing_;
    std::exception_ptr failure;
    QString where;
    try {
        where = co_await store_->continueAnswer(continuation());
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || showing != showing_)
        co_return;
    // An empty place still sets outcome_, so success is told by the optional being filled, not by
    // its text.
    if (failure)
        error_ = sheetFailure(failure);
    else
        outcome_ = where;
    busy_ = false;
    Q_EMIT changed();
}

}  // namespace ombrel
