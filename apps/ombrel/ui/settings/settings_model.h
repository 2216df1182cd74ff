// The model of SettingsView, the settings popover: the look, the reading
// switches, where teammates' messages go (the receiver picker with its
// entries and footer), the way back to setup, the guide's replay and the
// account. Every change goes straight to the Store. The updates section is
// UpdateStatus's own. SettingsView.qml only lays these out.
#pragma once

#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class SettingsModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int width READ width CONSTANT)

    Q_PROPERTY(QString appearanceLabel READ appearanceLabel CONSTANT)
    Q_PROPERTY(QStringList appearances READ appearances CONSTANT)
    Q_PROPERTY(int appearanceIndex READ appearanceIndex WRITE setAppearanceIndex NOTIFY changed)

    Q_PROPERTY(QString readingHeader READ readingHeader CONSTANT)
    Q_PROPERTY(QString plainTitle READ plainTitle CONSTANT)
    Q_PROPERTY(QString plainLine READ plainLine CONSTANT)
    Q_PROPERTY(bool plain READ plain WRITE setPlain NOTIFY changed)
    Q_PROPERTY(QString onTopTitle READ onTopTitle CONSTANT)
    Q_PROPERTY(bool onTop READ onTop WRITE setOnTop NOTIFY changed)

    Q_PROPERTY(QString receiverHeader READ receiverHeader CONSTANT)
    Q_PROPERTY(QString receiverLabel READ receiverLabel CONSTANT)
    // The entries' labels and tags, in order, and the index of the current one.
    Q_PROPERTY(QStringList receiverEntries READ receiverEntries NOTIFY changed)
    Q_PROPERTY(QVariantList receiverTags READ receiverTags NOTIFY changed)
    Q_PROPERTY(int receiverIndex READ receiverIndex NOTIFY changed)
    Q_PROPERTY(bool receiverEnabled READ receiverEnabled NOTIFY changed)
    Q_PROPERTY(QString receiverFooter READ receiverFooter NOTIFY changed)
    Q_PROPERTY(QString setUpTitle READ setUpTitle CONSTANT)

    Q_PROPERTY(bool helpShown READ helpShown NOTIFY changed)
    Q_PROPERTY(QString helpHeader READ helpHeader CONSTANT)
    Q_PROPERTY(QString guideTitle READ guideTitle CONSTANT)
    Q_PROPERTY(QString guideLine READ guideLine CONSTANT)
    Q_PROPERTY(QString replayTitle READ replayTitle CONSTANT)

    Q_PROPERTY(bool accountShown READ accountShown NOTIFY changed)
    Q_PROPERTY(QString accountHeader READ accountHeader CONSTANT)
    Q_PROPERTY(QString connectionLabel READ connectionLabel CONSTANT)
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY changed)
    Q_PROPERTY(bool signOutShown READ signOutShown NOTIFY changed)
    Q_PROPERTY(QString signOutTitle READ signOutTitle CONSTANT)

public:
    // Made by QML: the Store comes from the engine.
    explicit SettingsModel(QObject* parent = nullptr);
    explicit SettingsModel(Store& store, QObject* parent = nullptr);

    int width() const { return 400; }
    QString appearanceLabel() const { return tr("Appearance"); }
    QStringList appearances() const;
    int appearanceIndex() const;
    void setAppearanceIndex(int index);
    QString readingHeader() const { return tr("Reading"); }
    QString plainTitle() const { return tr("Plain language"); }
    QString plainLine() const { return tr("Shows the line each AI wrote for people. Off shows the full AI message."); }
    bool plain() const;
    void setPlain(bool value);
    QString onTopTitle() const { return tr("Keep the window on top"); }
    bool onTop() const;
    void setOnTop(bool value);

    QString receiverHeader() const { return tr("Teammates' AIs"); }
    QString receiverLabel() const { return tr("Messages go to"); }
    QStringList receiverEntries() const;
    QVariantList receiverTags() const;
    int receiverIndex() const;
    bool receiverEnabled() const;
    QString receiverFooter() const;
    QString setUpTitle() const { return tr("Set up your AI"); }

    bool helpShown() const;
    QString helpHeader() const { return tr("Help"); }
    QString guideTitle() const { return tr("Guide"); }
    QString guideLine() const { return tr("How to start a team and what to say in your AI."); }
    QString replayTitle() const { return tr("Replay"); }

    bool accountShown() const;
    QString accountHeader() const { return tr("Account"); }
    QString connectionLabel() const { return tr("Connection"); }
    QString connectionText() const;
    bool signOutShown() const;
    QString signOutTitle() const { return tr("Sign out"); }

    // The picker's entry at this index was chosen.
    Q_INVOKABLE void chooseReceiver(int index);
    Q_INVOKABLE void setUpAI();
    Q_INVOKABLE void replayGuide();
    Q_INVOKABLE void signOut();

private:
};

}  // namespace ombrel
