// The model of AdaptiveSidebar, the container of a list beside a detail:
// the list shows inline at 250 logical pixels unless the user folded it or
// the window is narrow; in a narrow window the toolbar button opens the list
// in a 250 by 320 popover instead, which closes when the selection changes
// or the window becomes wide. The fold is one preference ("sidebarFolded")
// shared by every pane and kept across launches.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

// The fold of all sidebars of a Store, kept in its preferences.
class SidebarFold : public QObject {
    Q_OBJECT

public:
    // The Store's one fold, made on first use.
    static SidebarFold& of(Store& store);

    bool folded() const { return folded_; }
    void setFolded(bool value);

Q_SIGNALS:
    void foldedChanged();

private:
    explicit SidebarFold(Store& store);

    Store& store_;
    bool folded_;
};

class SidebarModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Set by the view: the window is narrow, the list's name and the pane's
    // selection (only watched for changes).
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY compactChanged)
    Q_PROPERTY(QString listName READ listName WRITE setListName NOTIFY labelChanged)
    Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(bool folded READ folded NOTIFY foldedChanged)
    Q_PROPERTY(bool showingList READ showingList WRITE setShowingList NOTIFY showingListChanged)
    Q_PROPERTY(bool listInline READ listInline NOTIFY listInlineChanged)
    // The button's tooltip and accessible name.
    Q_PROPERTY(QString label READ label NOTIFY labelChanged)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(int listWidth READ listWidth CONSTANT)
    Q_PROPERTY(int popoverWidth READ popoverWidth CONSTANT)
    Q_PROPERTY(int popoverHeight READ popoverHeight CONSTANT)

public:
    // Made by QML: the Store comes from the engine.
    explicit SidebarModel(QObject* parent = nullptr);
    explicit SidebarModel(Store& store, QObject* parent = nullptr);

    void classBegin() override {}
    void componentComplete() override;

    bool compact() const { return compact_; }
    void setCompact(bool value);
    const QString& listName() const { return listName_; }
    void setListName(const QString& value);
    const QString& selection() const { return selection_; }
    void setSelection(const QString& value);
    bool folded() const;
    bool showingList() const { return showingList_; }
    void setShowingList(bool value);
    bool listInline() const { return !compact_ && !folded(); }
    QString label() const;
    QString symbol() const { return QStringLiteral("sidebar.left"); }
    int listWidth() const { return 250; }
    int popoverWidth() const { return 250; }
    int popoverHeight() const { return 320; }

    // The toolbar button: the popover in a narrow window, else the fold.
    Q_INVOKABLE void toggle();

Q_SIGNALS:
    void compactChanged();
    void selectionChanged();
    void foldedChanged();
    void showingListChanged();
    void listInlineChanged();
    void labelChanged();

private:
    void attach(Store& store);

    QPointer<SidebarFold> fold_;
    bool compact_ = false;
    QString listName_;
    QString selection_;
    bool showingList_ = false;
};

}  // namespace ombrel
