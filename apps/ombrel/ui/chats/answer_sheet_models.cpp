#include "chats/answer_sheet_models.h"

#include "chats/chat_values.h"
#include "pieces/sheet_failure.h"
#include "store.h"
#include "text_rules.h"
#include "waits.h"

#include <QPointer>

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

std::optional<Message> CorrectAnswerModel::previousMessage() const {
    if (previous_.metaType() != QMetaType::fromType<Message>())
        return std::nullopt;
    return previous_.value<Message>();
}

QString CorrectAnswerModel::previousText() const {
    const std::optional<Message> message = previousMessage();
    if (!message)
        return QString();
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
    return !busy_ && !trimmedText(text_).isEmpty();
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
    QPointer<CorrectAnswerModel> self(this);
    std::exception_ptr failure;
    try {
        co_await store_->correctAnswer(thread_, seq_, text_);
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        error_ = sheetFailure(failure);
        busy_ = false;
        Q_EMIT changed();
        co_return;
    }
    Q_EMIT done();
    if (!self)
        co_return;
    busy_ = false;
    Q_EMIT changed();
}

// ---- continue

ContinueAnswerModel::ContinueAnswerModel(QObject* parent) : StoreViewModel({}, parent) {}

ContinueAnswerModel::ContinueAnswerModel(Store& store, QObject* parent) : StoreViewModel({}, store, parent) {}

void ContinueAnswerModel::setAnswer(const QVariant& value) {
    answer_ = value;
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
    if (busy_ || outcome_ || !store_)
        return;
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    send();
}

QCoro::Task<> ContinueAnswerModel::send() {
    QPointer<ContinueAnswerModel> self(this);
    std::exception_ptr failure;
    QString where;
    try {
        where = co_await store_->continueAnswer(continuation());
    } catch (const Stopped&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        error_ = sheetFailure(failure);
    else
        outcome_ = where;
    busy_ = false;
    Q_EMIT changed();
}

}  // namespace ombrel
