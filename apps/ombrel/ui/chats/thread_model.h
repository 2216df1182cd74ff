// The model of ThreadDetail, the open conversation: the header (subject,
// participants, the unpin button, the actions menu), the rows of the message
// list with the replies still in the queue at the end, each with its day
// line, group header and time stamp ticker, the reply options and the
// composer. Everything comes from the Store's open thread, thread list and
// reply queue; sending and retrying go through the Store. The draft and its
// options belong to one conversation: they start empty when another thread
// opens, so a half-written reply never goes to the wrong people.
#pragma once

#include "chat_display.h"
#include "dates.h"
#include "pieces/id_list_model.h"
#include "outgoing.h"
#include "shell/root_model.h"
#include "threads.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqml.h>

#include <functional>
#include <memory>
#include <optional>

namespace ombrel {

class Store;

class ThreadModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    // The header.
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString threadId READ threadId NOTIFY changed)
    // The open thread's ombrel::ThreadHead.
    Q_PROPERTY(QVariant thread READ thread NOTIFY changed)
    Q_PROPERTY(QString subject READ subject NOTIFY changed)
    Q_PROPERTY(bool linkedQuestion READ linkedQuestion NOTIFY changed)
    Q_PROPERTY(QString linkedQuestionText READ linkedQuestionText CONSTANT)
    // The participants as the thread spells them, and what each one's label
    // reads: "You" for the user.
    Q_PROPERTY(QStringList participants READ participants NOTIFY changed)
    Q_PROPERTY(QStringList participantLabels READ participantLabels NOTIFY changed)
    Q_PROPERTY(bool unpinShown READ unpinShown NOTIFY changed)
    Q_PROPERTY(QString unpinLabel READ unpinLabel NOTIFY changed)
    Q_PROPERTY(QString unpinHelp READ unpinHelp NOTIFY changed)
    Q_PROPERTY(bool menuShown READ menuShown NOTIFY changed)
    Q_PROPERTY(QString menuLabel READ menuLabel CONSTANT)
    Q_PROPERTY(bool canCorrect READ canCorrect NOTIFY changed)
    Q_PROPERTY(bool canOpenOriginal READ canOpenOriginal NOTIFY changed)
    Q_PROPERTY(bool canHandOff READ canHandOff NOTIFY changed)
    Q_PROPERTY(QString correctText READ correctText CONSTANT)
    Q_PROPERTY(QString openOriginalText READ openOriginalText CONSTANT)
    Q_PROPERTY(QString askAnotherText READ askAnotherText CONSTANT)
    Q_PROPERTY(QString addText READ addText CONSTANT)

    // The sheets that hang on the conversation. Each takes what it acts on
    // when it opens and keeps it until it closes: another conversation
    // opened under a sheet never receives what was typed for this one. The
    // values change (sheetChanged) before a sheet shows (sheetShownChanged),
    // so a sheet that starts over as it shows starts from them.
    // The hand-off: its mode ("linked" or "add") and the ombrel::ThreadHead
    // it starts from.
    Q_PROPERTY(bool handoffShown READ handoffShown NOTIFY sheetShownChanged)
    Q_PROPERTY(QString handoff READ handoff NOTIFY sheetChanged)
    Q_PROPERTY(QVariant handoffParent READ handoffParent NOTIFY sheetChanged)
    // The correction: the thread, the shared answer's seq and that message
    // (an ombrel::Message, or nothing).
    Q_PROPERTY(bool correcting READ correcting NOTIFY sheetShownChanged)
    Q_PROPERTY(QString correctionThread READ correctionThread NOTIFY sheetChanged)
    Q_PROPERTY(double correctionSeq READ correctionSeq NOTIFY sheetChanged)
    Q_PROPERTY(QVariant correctionPrevious READ correctionPrevious NOTIFY sheetChanged)

    // The list.
    Q_PROPERTY(ombrel::IdListModel* rows READ rows CONSTANT)
    Q_PROPERTY(bool plain READ plain NOTIFY changed)
    Q_PROPERTY(bool outcomeShown READ outcomeShown NOTIFY changed)
    Q_PROPERTY(QString outcomeText READ outcomeText NOTIFY changed)
    // The clock's time (seconds since 1970), a new value each minute, and
    // the day it falls on, a new value at midnight.
    Q_PROPERTY(double now READ now NOTIFY nowChanged)
    Q_PROPERTY(double today READ today NOTIFY todayChanged)

    // The options.
    Q_PROPERTY(QStringList otherParticipants READ otherParticipants NOTIFY changed)
    Q_PROPERTY(bool canNameOwner READ canNameOwner NOTIFY changed)
    Q_PROPERTY(bool canShare READ canShare NOTIFY changed)
    Q_PROPERTY(bool optionsShown READ optionsShown NOTIFY changed)
    Q_PROPERTY(QString shareText READ shareText CONSTANT)
    Q_PROPERTY(QString shareNote READ shareNote CONSTANT)

    // The composer.
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY composerChanged)
    Q_PROPERTY(QString replyOwner READ replyOwner WRITE setReplyOwner NOTIFY composerChanged)
    Q_PROPERTY(bool returnToParent READ returnToParent WRITE setReturnToParent NOTIFY composerChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY composerChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY composerChanged)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(QString sendHelp READ sendHelp CONSTANT)

public:
    using Clock = std::function<double()>;

    // Made by QML: the Store comes from the engine; the system's clock and
    // calendar.
    explicit ThreadModel(QObject* parent = nullptr);
    // Tests hand the clock, the timer that wakes the model at the next
    // minute and the calendar in which days are counted.
    ThreadModel(Store& store, Clock clock = {}, std::unique_ptr<OneShot> timer = nullptr,
                std::optional<Calendar> calendar = std::nullopt, QObject* parent = nullptr);
    ~ThreadModel() override;

    void classBegin() override {}
    void componentComplete() override;

    bool isOpen() const { return view_.has_value(); }
    QString threadId() const { return view_ ? view_->thread.id : QString(); }
    QVariant thread() const;
    QString subject() const { return view_ ? view_->thread.subject : QString(); }
    bool linkedQuestion() const { return view_ && view_->thread.linkedQuestion.value_or(false); }
    QString linkedQuestionText() const { return QStringLiteral("Linked question"); }
    QStringList participants() const { return view_ ? view_->thread.participants : QStringList(); }
    QStringList participantLabels() const;
    bool unpinShown() const;
    QString unpinLabel() const;
    QString unpinHelp() const;
    bool menuShown() const;
    QString menuLabel() const { return QStringLiteral("Conversation actions"); }
    bool canCorrect() const;
    bool canOpenOriginal() const;
    bool canHandOff() const;
    QString correctText() const { return QStringLiteral("Correct shared answer"); }
    QString openOriginalText() const { return QStringLiteral("Open original conversation"); }
    QString askAnotherText() const { return QStringLiteral("Ask another teammate"); }
    QString addText() const { return QStringLiteral("Add to conversation"); }

    bool handoffShown() const { return handoffShown_; }
    const QString& handoff() const { return handoff_; }
    QVariant handoffParent() const;
    bool correcting() const { return correcting_; }
    const QString& correctionThread() const { return correctionThread_; }
    double correctionSeq() const { return double(correctionSeq_); }
    QVariant correctionPrevious() const;

    IdListModel* rows() { return &rows_; }
    bool plain() const;
    bool outcomeShown() const;
    QString outcomeText() const;
    double now() const { return now_; }
    double today() const { return today_; }

    QStringList otherParticipants() const;
    bool canNameOwner() const;
    bool canShare() const;
    bool optionsShown() const { return canNameOwner() || canShare(); }
    QString shareText() const { return QStringLiteral("Share this answer with the original conversation"); }
    QString shareNote() const { return QStringLiteral("Everyone in the original conversation will see this reply."); }

    const QString& draft() const { return draft_; }
    void setDraft(const QString& value);
    const QString& replyOwner() const { return replyOwner_; }
    void setReplyOwner(const QString& value);
    bool returnToParent() const { return returnToParent_; }
    void setReturnToParent(bool value);
    bool ready() const;
    bool busy() const;
    QString placeholder() const { return QStringLiteral("Write to the AIs in this conversation"); }
    QString hint() const { return QStringLiteral("Return sends, Shift-Return adds a line"); }
    QString sendHelp() const { return QStringLiteral("Send"); }

    // The queued replies of the open thread, the list's messages with them
    // at the end, and what a row's stamp shows.
    QList<Outgoing> pending() const;
    QList<Message> messageRows() const;
    Ticker ticker(const Message& message) const;

    // Sends the draft when it holds more than white space, with the options,
    // and empties them; false when nothing went.
    Q_INVOKABLE bool send();
    // Sends a failed queued reply again, by its row's seq.
    Q_INVOKABLE void retry(double seq);
    // The unpin button: the thread leaves its request section.
    Q_INVOKABLE void unpin();
    Q_INVOKABLE void openOriginal();
    // The menu's hand-off items ("linked" or "add") and "Correct shared
    // answer": the sheet opens on the open thread, as it is now. Nothing
    // happens when the open thread does not offer it.
    Q_INVOKABLE void startHandoff(const QString& mode);
    Q_INVOKABLE void startCorrection();
    // The sheet closed, by itself or by the user.
    Q_INVOKABLE void endHandoff();
    Q_INVOKABLE void endCorrection();

Q_SIGNALS:
    void changed();
    void composerChanged();
    void sheetChanged();
    void sheetShownChanged();
    void nowChanged();
    void todayChanged();

private:
    void attach(Store& store);
    // Follows the Store: the header values and the rows.
    void refresh();
    // `applied` is the hub's part of the rows of the last apply, which the
    // cached rows were made of.
    void applyRows(const QList<Message>& applied);
    void tick();
    void startClock();

    // What each row was made of at the last apply, by seq; the row's first
    // value holds its message.
    struct CachedRow {
        qint64 day = 0;
        bool mine = false;
        Ticker ticker;  // the user's rows only
        bool startsDay = false;
        bool header = false;
        int dayTop = 0;
        int top = 0;
        IdListModel::Row row;
        // The apply that last saw the message.
        quint64 generation = 0;
    };

    QPointer<Store> store_;
    QHash<qint64, CachedRow> cachedRows_;
    // The rows of the last apply: as many as cached rows when no two shared
    // a seq.
    qsizetype appliedRows_ = 0;
    QList<Receipt> cachedReceipts_;
    std::optional<QString> cachedMe_;
    quint64 generation_ = 0;
    Clock clock_;
    std::unique_ptr<OneShot> timer_;
    Calendar calendar_;
    IdListModel rows_;
    std::optional<ThreadView> view_;
    QString draft_;
    QString replyOwner_;
    bool returnToParent_ = false;
    // What the open sheets act on, taken when they opened; kept after they
    // close, so that a closing sheet does not change under the user's eyes.
    bool handoffShown_ = false;
    QString handoff_;
    std::optional<ThreadHead> handoffParent_;
    bool correcting_ = false;
    QString correctionThread_;
    qint64 correctionSeq_ = 0;
    std::optional<Message> correctionPrevious_;
    double now_ = 0;
    double today_ = 0;
};

}  // namespace ombrel
