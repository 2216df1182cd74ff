// The models of the two answer sheets. CorrectAnswerModel replaces an answer
// shared earlier in a thread (the Store's correctAnswer, the text sent as
// typed) and asks its host to close on success. ContinueAnswerModel hands a
// waiting answer to one of the user's AI chats (the Store's continueAnswer)
// and stays, showing where it went with a single "Done". Both keep their own
// busy flag and error; the QML files only lay these out.
#pragma once

#include "hub_records.h"
#include "pieces/store_view_model.h"
#include "threads.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrel {

class Store;

class CorrectAnswerModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString thread READ thread WRITE setThread NOTIFY changed)
    Q_PROPERTY(qint64 seq READ seq WRITE setSeq NOTIFY changed)
    // An ombrel::Message, or nothing.
    Q_PROPERTY(QVariant previous READ previous WRITE setPrevious NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool previousShown READ previousShown NOTIFY changed)
    Q_PROPERTY(QString previousTitle READ previousTitle CONSTANT)
    Q_PROPERTY(QString previousText READ previousText NOTIFY changed)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)
    Q_PROPERTY(QString cancelTitle READ cancelTitle CONSTANT)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)

public:
    explicit CorrectAnswerModel(QObject* parent = nullptr);
    explicit CorrectAnswerModel(Store& store, QObject* parent = nullptr);

    const QString& thread() const { return thread_; }
    void setThread(const QString& value);
    qint64 seq() const { return seq_; }
    void setSeq(qint64 value);
    QVariant previous() const { return previous_; }
    void setPrevious(const QVariant& value);
    std::optional<Message> previousMessage() const;

    QString title() const { return tr("Correct shared answer"); }
    bool previousShown() const { return previousMessage().has_value(); }
    QString previousTitle() const { return tr("Previously shared"); }
    // Its wording for people when it has one, else its summary.
    QString previousText() const;
    QString note() const {
        return tr("Say what changed and name the work that needs revisiting. The original recipients will be "
                  "notified.");
    }
    QString placeholder() const { return tr("Corrected answer and affected work"); }
    const QString& text() const { return text_; }
    void setText(const QString& value);
    bool busy() const { return busy_; }
    QString error() const { return error_.value_or(QString()); }
    bool errorShown() const { return error_.has_value(); }
    QString cancelTitle() const { return tr("Cancel"); }
    QString sendTitle() const { return busy_ ? tr("Sharing\u2026") : tr("Share correction"); }
    bool sendEnabled() const;

    // The send button and Return: the text goes as typed.
    Q_INVOKABLE void submit();
    // The sheet is shown: it starts empty, without an error, and a request
    // of an earlier showing that is still out no longer speaks for it.
    Q_INVOKABLE void appear();

Q_SIGNALS:
    // Shared: the host closes the sheet.
    void done();

private:
    QCoro::Task<> send();

    // Counts the showings; a request answers only the one it was sent from.
    quint64 showing_ = 0;
    QString thread_;
    qint64 seq_ = 0;
    QVariant previous_;
    QString text_;
    bool busy_ = false;
    std::optional<QString> error_;
};

class ContinueAnswerModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // An ombrel::AnswerContinuation.
    Q_PROPERTY(QVariant answer READ answer WRITE setAnswer NOTIFY changed)
    Q_PROPERTY(QString subject READ subject NOTIFY changed)
    // The detail blocks with text: each a map of title and text.
    Q_PROPERTY(QVariantList details READ details NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)
    Q_PROPERTY(QString outcome READ outcome NOTIFY changed)
    Q_PROPERTY(bool outcomeShown READ outcomeShown NOTIFY changed)
    // "Cancel", or "Done" once the answer went.
    Q_PROPERTY(QString closeTitle READ closeTitle NOTIFY changed)
    Q_PROPERTY(bool continueShown READ continueShown NOTIFY changed)
    Q_PROPERTY(QString continueTitle READ continueTitle NOTIFY changed)

public:
    explicit ContinueAnswerModel(QObject* parent = nullptr);
    explicit ContinueAnswerModel(Store& store, QObject* parent = nullptr);

    QVariant answer() const { return answer_; }
    void setAnswer(const QVariant& value);
    AnswerContinuation continuation() const;

    QString subject() const { return continuation().subject; }
    QVariantList details() const;
    bool busy() const { return busy_; }
    QString error() const { return error_.value_or(QString()); }
    bool errorShown() const { return error_.has_value(); }
    QString outcome() const { return outcome_.value_or(QString()); }
    bool outcomeShown() const { return outcome_.has_value(); }
    QString closeTitle() const { return outcome_ ? tr("Done") : tr("Cancel"); }
    bool continueShown() const { return !outcome_; }
    QString continueTitle() const { return busy_ ? tr("Sending\u2026") : tr("Continue with answer"); }

    // The continue button and Return: nothing while busy or after success.
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void done();

private:
    QCoro::Task<> send();

    // Counts the answers shown; a request answers only the one it was sent
    // for.
    quint64 showing_ = 0;
    QVariant answer_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::optional<QString> outcome_;
};

}  // namespace ombrel
