// The model of SetupView, the first-run page: three step cards (sign in,
// connect the assistant, say "ob" to it) and the button that ends setup.
// Everything is derived from the Store at each read: whether the user is
// signed in, whether the chosen assistant counts as connected and as tried,
// and whether the connection step is complete; from these each card's done
// and active state, the bodies the cards show, every button's text and
// enabled state and the picker's tiles. SetupView.qml only lays them out.
#pragma once

#include "choices.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <functional>

namespace ombrel {

class Store;

class SetupModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString intro READ intro CONSTANT)

    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool tried READ tried NOTIFY changed)
    Q_PROPERTY(bool setupComplete READ setupComplete NOTIFY changed)

    // The three cards in order, each a map of number, title, done, active,
    // badge (the symbol), badgeTone ("sage": check in onAccent on an accent
    // disc; "ink"; "secondary") and dimmed (neither done nor active).
    Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)

    // Step 1.
    Q_PROPERTY(QString signInText READ signInText CONSTANT)
    Q_PROPERTY(bool signInShown READ signInShown NOTIFY changed)
    Q_PROPERTY(QString signInTitle READ signInTitle CONSTANT)
    Q_PROPERTY(bool signInEnabled READ signInEnabled NOTIFY changed)
    // "Signed in as @…", or empty.
    Q_PROPERTY(QString signedInLine READ signedInLine NOTIFY changed)

    // Step 2: the picker, each tile a map of name, selected, connected and
    // value (the accessible value: "Connected" or empty).
    Q_PROPERTY(QString pickerName READ pickerName CONSTANT)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(bool pickerEnabled READ pickerEnabled NOTIFY changed)
    Q_PROPERTY(int tileMinWidth READ tileMinWidth CONSTANT)
    Q_PROPERTY(int tileSpacing READ tileSpacing CONSTANT)
    // "address" (Another app), "result", "progress" or "button".
    Q_PROPERTY(QString connectBody READ connectBody NOTIFY changed)
    Q_PROPERTY(QString addressText READ addressText CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(QString copyTitle READ copyTitle CONSTANT)
    Q_PROPERTY(QString setupIntro READ setupIntroText NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
    Q_PROPERTY(QString againTitle READ againTitle CONSTANT)
    Q_PROPERTY(bool againEnabled READ againEnabled NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(QString connectProblem READ connectProblem NOTIFY changed)
    Q_PROPERTY(bool connectProblemShown READ connectProblemShown NOTIFY changed)

    // Step 3: "claude", "codex" or "tools" (every other choice).
    Q_PROPERTY(QString sayBody READ sayBody NOTIFY changed)
    Q_PROPERTY(QString sayLead READ sayLead NOTIFY changed)
    Q_PROPERTY(QStringList sayLines READ sayLines NOTIFY changed)
    // Claude Code's status row: "on", "waiting" or "none", and its text.
    Q_PROPERTY(QString sessionRow READ sessionRow NOTIFY changed)
    Q_PROPERTY(QString sessionText READ sessionText NOTIFY changed)
    // Codex's open button: only for the Codex desktop app, when it is found;
    // without it step 3 reads as for Codex in a terminal.
    Q_PROPERTY(bool openCodexShown READ openCodexShown NOTIFY changed)
    Q_PROPERTY(QString openCodexTitle READ openCodexTitle NOTIFY changed)
    Q_PROPERTY(bool openCodexEnabled READ openCodexEnabled NOTIFY changed)
    Q_PROPERTY(bool liveDeliveryShown READ liveDeliveryShown NOTIFY changed)
    Q_PROPERTY(QString liveDeliveryText READ liveDeliveryText CONSTANT)
    Q_PROPERTY(bool triedShown READ triedShown NOTIFY changed)
    Q_PROPERTY(QString triedTitle READ triedTitle CONSTANT)
    Q_PROPERTY(bool triedEnabled READ triedEnabled NOTIFY changed)

    // The finishing button.
    Q_PROPERTY(bool finishShown READ finishShown NOTIFY changed)
    Q_PROPERTY(QString finishTitle READ finishTitle NOTIFY changed)
    // Tinted controlFill when true, else the secondary colour.
    Q_PROPERTY(bool finishProminent READ finishProminent NOTIFY changed)

public:
    struct Card {
        bool done = false;
        bool active = false;
        QString badge;
        QString badgeTone;
    };

    // Made by QML: the Store comes from the engine.
    explicit SetupModel(QObject* parent = nullptr);
    explicit SetupModel(Store& store, QObject* parent = nullptr);

    // What "Copy" does with the address: the clipboard unless set.
    void setCopyAction(std::function<void(const QString&)> action) { copyAction_ = std::move(action); }
    // Whether the Codex desktop app is on this computer: the installer's
    // codexDesktop unless set. Asked now and each time the page comes into
    // view.
    void setCodexDesktopFinder(std::function<bool()> finder);

    QString heading() const { return tr("Set up Ombrel"); }
    QString intro() const;
    bool signedIn() const;
    bool connected() const;
    bool tried() const;
    bool setupComplete() const;
    // Card 1, 2 or 3.
    Card card(int number) const;
    QVariantList steps() const;

    QString signInText() const;
    bool signInShown() const { return !signedIn(); }
    QString signInTitle() const { return tr("Sign in"); }
    bool signInEnabled() const;
    QString signedInLine() const;

    QString pickerName() const { return tr("Your AI"); }
    QVariantList tiles() const;
    bool pickerEnabled() const;
    int tileMinWidth() const { return 116; }
    int tileSpacing() const { return 8; }
    QString connectBody() const;
    QString addressText() const;
    // The team server's MCP address that another app is given.
    static QString address();
    QString copyTitle() const { return tr("Copy"); }
    QString setupIntroText() const;
    QString resultText() const;
    QString againTitle() const { return tr("Connect again"); }
    bool againEnabled() const;
    QString progressText() const;
    QString connectTitle() const;
    bool connectEnabled() const { return signedIn(); }
    QString connectProblem() const;
    bool connectProblemShown() const;

    QString sayBody() const;
    QString sayLead() const;
    QStringList sayLines() const;
    QString sessionRow() const;
    QString sessionText() const;
    bool openCodexShown() const;
    QString openCodexTitle() const;
    bool openCodexEnabled() const;
    bool liveDeliveryShown() const;
    QString liveDeliveryText() const { return tr("Live delivery is on"); }
    bool triedShown() const;
    QString triedTitle() const { return tr("I did it"); }
    bool triedEnabled() const { return signedIn() && connected(); }

    bool finishShown() const { return signedIn(); }
    QString finishTitle() const { return tried() ? tr("Done") : tr("Finish later"); }
    bool finishProminent() const { return tried(); }

    // The page came into view.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void signIn();
    // A tile of the picker, by its place in the grid.
    Q_INVOKABLE void pick(int index);
    // "Connect …" and "Connect again".
    Q_INVOKABLE void connectAI();
    Q_INVOKABLE void copyAddress();
    Q_INVOKABLE void openCodex();
    Q_INVOKABLE void didIt();
    // "Done" and "Finish later".
    Q_INVOKABLE void finish();

private:
    AIChoice ai() const;

    // Looks for the Codex desktop app again; changed() when that changes.
    void findCodexDesktop();

    std::function<void(const QString&)> copyAction_;
    std::function<bool()> codexDesktopFinder_;
    bool codexDesktop_ = false;
};

}  // namespace ombrel
