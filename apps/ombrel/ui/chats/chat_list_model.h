// The chats pane's list and its empty detail: one flat list of rows by kind
// (the answers to continue, the request sections, each team's header and
// rows), every text and flag a row shows, the team headers' menus and the
// continuation whose sheet is open. Each change of the Store becomes
// inserts, removes, moves and changes of rows (IdListModel), so a row's
// hover and the list's scroll position outlive the long poll.
#pragma once

#include "chat_list.h"
#include "pieces/id_list_model.h"

#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

namespace ombrel {

class Store;

class ChatListModel : public IdListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString listName READ listName CONSTANT)
    Q_PROPERTY(QString selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(QStringList shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool hasOpen READ hasOpen NOTIFY detailChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY detailChanged)
    Q_PROPERTY(QString emptySymbol READ emptySymbol CONSTANT)
    Q_PROPERTY(QVariant continuing READ continuing NOTIFY continuingChanged)
    Q_PROPERTY(bool continuingShown READ continuingShown NOTIFY continuingChanged)
    Q_PROPERTY(QString continueText READ continueText CONSTANT)
    Q_PROPERTY(QString collapseAllText READ collapseAllText CONSTANT)
    Q_PROPERTY(QString expandAllText READ expandAllText CONSTANT)
    Q_PROPERTY(QString asksYouText READ asksYouText CONSTANT)
    Q_PROPERTY(QString resolvedText READ resolvedText CONSTANT)

public:
    // Seconds since 1970, for the rows' ages.
    using Clock = std::function<double()>;

    // The roles a delegate reads as `model.<name>`.
    static QByteArrayList roleList();

    // Made by QML: the Store comes from the engine.
    explicit ChatListModel(QObject* parent = nullptr);
    explicit ChatListModel(Store& store, QObject* parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;

    // Replaces the clock and shows the ages it gives.
    void setClock(Clock clock);
    // Reads the Store again; the minute timer calls it for the ages.
    void rebuild();

    QString listName() const { return tr("Conversations"); }
    QString selection() const;
    const QStringList& shown() const { return shown_; }
    bool hasOpen() const;
    QString emptyText() const;
    QString emptySymbol() const { return QStringLiteral("bubble.left.and.bubble.right"); }
    QVariant continuing() const;
    bool continuingShown() const { return continuing_.has_value(); }
    const std::optional<AnswerContinuation>& continuingAnswer() const { return continuing_; }
    QString continueText() const { return tr("Continue with answer"); }
    QString collapseAllText() const { return tr("Collapse all teams"); }
    QString expandAllText() const { return tr("Expand all teams"); }
    QString asksYouText() const { return tr("Asks you"); }
    QString resolvedText() const { return tr("Resolved"); }

    // A row's click: the Store selects the thread.
    Q_INVOKABLE void select(const QString& thread);
    // The arrow keys: -1 up, 1 down.
    Q_INVOKABLE void step(int by);
    // The unpin button of a request row.
    Q_INVOKABLE void unpin(const QString& thread);
    // The one item of a row's context menu ("Unpin from …" or "Pin to …");
    // nothing for a row without one.
    Q_INVOKABLE void pressMenu(const QString& thread);
    // The team header's menu.
    Q_INVOKABLE void newMessage(const QString& team);
    Q_INVOKABLE void openEnvironment(const QString& team);
    Q_INVOKABLE void collapseAll();
    Q_INVOKABLE void expandAll();
    Q_INVOKABLE void leave(const QString& team);
    // "Continue with answer" opens the sheet for that continuation; closing
    // the sheet, by any means, clears it.
    Q_INVOKABLE void continueWith(const QString& id);
    Q_INVOKABLE void stopContinuing();

Q_SIGNALS:
    void selectionChanged();
    void shownChanged();
    void detailChanged();
    void continuingChanged();

private:
    void attach(Store& store);
    std::optional<ThreadItem> listed(const QString& thread) const;

    QPointer<Store> store_;
    Clock clock_;
    QTimer minute_;
    QStringList shown_;
    QList<AnswerContinuation> answers_;
    std::optional<AnswerContinuation> continuing_;
};

}  // namespace ombrel
