// The first-run page's rules on its model: the cards' done and active
// states, the bodies of steps 2 and 3 per assistant, the finishing button,
// what the controls do and when they are disabled.
#include "hub_process.h"
#include "installer.h"
#include "installing_store.h"
#include "setup/setup_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <optional>

using namespace ombrel;

namespace {

enum class Hub { none, out, in };

struct World {
    AIChoice ai = AIChoice::claudeCode;
    Hub hub = Hub::none;
    bool result = false;  // connectedAIs has a text for the chosen assistant
    bool connecting = false;
    bool problem = false;
    bool tried = false;   // triedInAI
    bool session = false;  // an active session
    std::optional<bool> codexIdle;
};

void put(Store& store, const World& w) {
    store.setAI(w.ai);
    if (w.hub == Hub::none) {
        store.setStatus(std::nullopt);
    } else {
        Status status;
        status.signedIn = w.hub == Hub::in;
        status.codexIdleDelivery = w.codexIdle;
        // An inactive session first: only an active one counts.
        status.sessions.append(Session{.pid = 11, .name = s("old"), .active = false});
        if (w.session)
            status.sessions.append(Session{.pid = 12, .name = s("proj"), .active = true});
        store.setStatus(status);
    }
    QMap<AIChoice, QString> results;
    if (w.result)
        results.insert(w.ai, s("Connected to ") + text(w.ai));
    store.setConnectedAIs(results);
    store.setConnecting(w.connecting ? std::optional(s("Starting")) : std::nullopt);
    store.setConnectProblem(w.problem ? std::optional(s("It failed.")) : std::nullopt);
    store.setTriedInAI(w.tried);
}

// A card as one letter: done, active or neither.
QString cards(const SetupModel& model) {
    QString out;
    for (int n = 1; n <= 3; ++n) {
        const auto c = model.card(n);
        out += c.done ? u'd' : c.active ? u'a' : u'-';
    }
    return out;
}

class SetupModelTest : public ::testing::Test {
protected:
    testing_support::HubPlace place;
    testing_support::InstallingStore store;
    SetupModel model{store};
};

TEST_F(SetupModelTest, CardsBodiesAndTheFinishingButton) {
    using enum AIChoice;
    const struct {
        World w;
        const char* cards;
        const char* finish;  // "" for no button
        const char* connectBody;
        const char* sessionRow;
        int tried;  // the "I did it" button: -1 hidden, 0 disabled, 1 enabled
    } cases[] = {
        // No status yet, and signed out: step 1 only, no finishing button.
        {{claudeCode, Hub::none}, "a--", "", "button", "none", -1},
        {{claudeCode, Hub::out}, "a--", "", "button", "none", -1},
        {{codex, Hub::out}, "a--", "", "button", "none", 0},
        // A result recorded while signed out shows the connect button.
        {{claudeCode, Hub::out, true}, "a--", "", "button", "none", -1},
        // Signed in, nothing connected yet.
        {{claudeCode, Hub::in}, "da-", "Finish later", "button", "none", -1},
        {{gemini, Hub::in}, "da-", "Finish later", "button", "none", 0},
        // Connected: step 3 is next.
        {{claudeCode, Hub::in, true}, "dda", "Finish later", "result", "waiting", -1},
        {{cursor, Hub::in, true}, "dda", "Finish later", "result", "none", 1},
        // Claude Code: an active session is the only way through step 3.
        {{claudeCode, Hub::in, true, false, false, true}, "dda", "Finish later", "result", "waiting", -1},
        {{claudeCode, Hub::in, true, false, false, false, true}, "ddd", "Done", "result", "on", -1},
        // A session counts even before the connection does.
        {{claudeCode, Hub::in, false, false, false, false, true}, "dad", "Done", "button", "on", -1},
        // The other assistants: "I did it".
        {{grok, Hub::in, true, false, false, true}, "ddd", "Done", "result", "none", -1},
        // "I did it" counts even before the connection does.
        {{antigravity, Hub::in, false, false, false, true}, "dad", "Done", "button", "none", -1},
        // Another app: connected by itself, steps 2 and 3 active together.
        {{other, Hub::in}, "daa", "Finish later", "address", "none", 1},
        {{other, Hub::in, false, false, false, true}, "ddd", "Done", "address", "none", -1},
        // Another app with an active session: step 3 done, step 2 waits for
        // the button, which stays.
        {{other, Hub::in, false, false, false, false, true}, "dad", "Done", "address", "none", 1},
        {{other, Hub::out}, "a--", "", "address", "none", 0},
        // Connecting: progress unless a result is recorded.
        {{codex, Hub::in, false, true}, "da-", "Finish later", "progress", "none", 0},
        {{codex, Hub::in, true, true}, "dda", "Finish later", "result", "none", 1},
        // A problem leaves the button to try again.
        {{gemini, Hub::in, false, false, true}, "da-", "Finish later", "button", "none", 0},
        {{gemini, Hub::in, true, false, true}, "dda", "Finish later", "result", "none", 1},
    };
    for (const auto& c : cases) {
        put(store, c.w);
        SCOPED_TRACE(text(c.w.ai).toStdString() + " hub " + std::to_string(int(c.w.hub)) + " result " +
                     std::to_string(c.w.result) + " connecting " + std::to_string(c.w.connecting) + " tried " +
                     std::to_string(c.w.tried) + " session " + std::to_string(c.w.session));
        EXPECT_EQ(cards(model), s(c.cards));
        EXPECT_EQ(model.finishShown(), *c.finish != 0);
        if (*c.finish) {
            EXPECT_EQ(model.finishTitle(), s(c.finish));
            EXPECT_EQ(model.finishProminent(), s(c.finish) == s("Done"));
        }
        EXPECT_EQ(model.connectBody(), s(c.connectBody));
        EXPECT_EQ(model.sessionRow(), s(c.sessionRow));
        EXPECT_EQ(model.triedShown(), c.tried >= 0);
        if (c.tried >= 0) {
            EXPECT_EQ(model.triedEnabled(), c.tried == 1);
        }
    }
}

// Every combination of the inputs: the rules that hold in all of them.
TEST_F(SetupModelTest, RulesThatHoldInEveryState) {
    int states = 0;
    // The Codex desktop app found or not; it matters to Codex alone.
    for (bool desktop : {false, true}) {
        model.setCodexDesktopFinder([desktop] { return desktop; });
        for (AIChoice ai : desktop ? QList{AIChoice::codex} : allAIChoices())
            for (Hub hub : {Hub::none, Hub::out, Hub::in})
                for (int bits = 0; bits < 32; ++bits)
                    for (std::optional<bool> idle : {std::optional<bool>(), std::optional(false), std::optional(true)}) {
                        const World w{ai, hub, bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8),
                                      bool(bits & 16), idle};
                        put(store, w);
                        ++states;
                        SCOPED_TRACE(text(ai).toStdString() + " hub " + std::to_string(int(hub)) + " bits " +
                                     std::to_string(bits) + " idle " + std::to_string(idle ? int(*idle) : -1) +
                                     " desktop " + std::to_string(desktop));
                        const bool in = hub == Hub::in;
                        // Sessions come with a status.
                        const bool session = w.session && hub != Hub::none;
                        const bool idleOn = idle == true && hub != Hub::none;
                        for (int n = 1; n <= 3; ++n) {
                            const auto card = model.card(n);
                            EXPECT_FALSE(card.done && card.active) << "card " << n;
                            EXPECT_EQ(card.badge, card.done ? s("checkmark.circle.fill")
                                                            : QString::number(n) + s(".circle"));
                            const char* tone = card.done && n == 2 ? "sage" : card.done || card.active ? "ink" : "secondary";
                            EXPECT_EQ(card.badgeTone, s(tone)) << "card " << n;
                        }
                        EXPECT_EQ(model.card(1).done, in);
                        EXPECT_EQ(model.signInShown(), !in);
                        EXPECT_EQ(model.finishShown(), in);
                        // Cards 2 and 3 are active together only for another app.
                        if (model.card(2).active && model.card(3).active) {
                            EXPECT_EQ(ai, AIChoice::other);
                        }
                        // Claude Code: only a session counts as tried.
                        if (ai == AIChoice::claudeCode) {
                            EXPECT_EQ(model.tried(), session);
                        }
                        // What depends on a connection in progress.
                        EXPECT_EQ(model.pickerEnabled(), !w.connecting);
                        EXPECT_EQ(model.againEnabled(), !w.connecting);
                        // Codex's open button only for the desktop app found.
                        EXPECT_EQ(model.openCodexShown(), ai == AIChoice::codex && desktop);
                        EXPECT_EQ(model.openCodexEnabled(), model.openCodexShown() && !w.connecting && in);
                        EXPECT_EQ(model.connectEnabled(), in);
                        // The problem shows for every choice but another app.
                        EXPECT_EQ(model.connectProblemShown(), w.problem && ai != AIChoice::other);
                        EXPECT_EQ(model.triedShown(), ai != AIChoice::claudeCode && !w.tried);
                        EXPECT_EQ(model.liveDeliveryShown(), ai == AIChoice::codex && idleOn);
                        if (ai == AIChoice::codex) {
                            EXPECT_EQ(model.openCodexTitle(),
                                      idleOn ? s("Open Codex") : s("Open or relaunch Codex with Ombrel"));
                        }
                        // The picker's tiles: the chosen one selected; a check only
                        // while signed in.
                        const QVariantList tiles = model.tiles();
                        EXPECT_EQ(tiles.size(), 7);
                        for (int i = 0; i < tiles.size(); ++i) {
                            const QVariantMap tile = tiles[i].toMap();
                            const bool chosen = allAIChoices()[i] == ai;
                            EXPECT_EQ(tile[s("selected")].toBool(), chosen);
                            const bool check = chosen && w.result && in;
                            EXPECT_EQ(tile[s("connected")].toBool(), check);
                            EXPECT_EQ(tile[s("value")].toString(), check ? s("Connected") : QString());
                        }
                    }
    }
    EXPECT_EQ(states, 8 * 3 * 32 * 3);
}

TEST_F(SetupModelTest, TextsOfEachAssistant) {
    const struct {
        AIChoice ai;
        const char* sayBody;
        const char* connect;
        std::vector<const char*> lines;
    } cases[] = {
        {AIChoice::claudeCode, "claude", "Connect Claude Code",
         {"Open Claude Code: type claude in Terminal, or use the Code tab in the Claude app.",
          "Start a new conversation. Conversations that were already open keep the old setup.",
          "Type:  ob, check my inbox",
          "If Claude asks to use a Kelvra David tool, choose \"Yes, and don't ask again\"."}},
        // Codex in a terminal: no Codex desktop app on this computer.
        {AIChoice::codex, "codex", "Connect Codex",
         {"Open Codex: type codex in a terminal.",
          "Start a new session. A Codex that was already running keeps the old setup.",
          "Type ob, check my inbox and review the Ombrel hooks when prompted."}},
        {AIChoice::gemini, "tools", "Connect Gemini CLI",
         {"Open Gemini CLI and refresh its MCP tools.", "Ask it to check your Ombrel inbox."}},
        {AIChoice::antigravity, "tools", "Connect Antigravity",
         {"Open Antigravity and refresh its MCP tools.", "Ask it to check your Ombrel inbox."}},
        {AIChoice::cursor, "tools", "Connect Cursor",
         {"Open Cursor and refresh its MCP tools.", "Ask it to check your Ombrel inbox."}},
        {AIChoice::grok, "tools", "Connect Grok CLI",
         {"Open Grok CLI and refresh its MCP tools.", "Ask it to check your Ombrel inbox."}},
        {AIChoice::other, "tools", "Connect Another app",
         {"Open your app and refresh its MCP tools.", "Ask it to check your Ombrel inbox."}},
    };
    for (const auto& c : cases) {
        store.setAI(c.ai);
        SCOPED_TRACE(text(c.ai).toStdString());
        EXPECT_EQ(model.sayBody(), s(c.sayBody));
        EXPECT_EQ(model.connectTitle(), s(c.connect));
        EXPECT_EQ(model.setupIntroText(), setupIntro(c.ai));
        QStringList lines;
        for (const char* line : c.lines)
            lines.append(s(line));
        EXPECT_EQ(model.sayLines(), lines);
        EXPECT_EQ(model.sayLead(), c.ai == AIChoice::claudeCode ? s("This is the one step in Claude itself:") : QString());
    }
    const QVariantList steps = model.steps();
    ASSERT_EQ(steps.size(), 3);
    EXPECT_EQ(steps[0].toMap()[s("title")].toString(), s("Sign in"));
    EXPECT_EQ(steps[1].toMap()[s("title")].toString(), s("Connect your AI"));
    EXPECT_EQ(steps[2].toMap()[s("title")].toString(), s("Say \"ob\" to your AI"));
    EXPECT_EQ(SetupModel::address(), s("https://david.kelvra.com/mcp"));
}

// Opening the Codex desktop app is offered only where the installer finds
// one; without it step 3 reads as for Codex in a terminal, and nothing is
// opened.
TEST_F(SetupModelTest, CodexIsOpenedOnlyWhenItsDesktopAppIsFound) {
    put(store, World{.ai = AIChoice::codex, .hub = Hub::in, .result = true});
    // Claude Code counted as connected: the page's check asks no program.
    store.setConnectedAIs({{AIChoice::codex, s("Connected")}, {AIChoice::claudeCode, s("Connected")}});
    const QStringList terminal{s("Open Codex: type codex in a terminal."),
                               s("Start a new session. A Codex that was already running keeps the old setup."),
                               s("Type ob, check my inbox and review the Ombrel hooks when prompted.")};
    const QStringList desktop{s("Open the Codex chat you want to connect."),
                              s("Type ob, check my inbox and review the Ombrel hooks when prompted.")};

    // The installer's own answer on this computer: there is none.
    ASSERT_FALSE(Installer::codexDesktop());
    EXPECT_FALSE(model.openCodexShown());
    EXPECT_FALSE(model.openCodexEnabled());
    EXPECT_EQ(model.sayLines(), terminal);
    EXPECT_TRUE(model.triedShown()) << "\"I did it\" stays";
    model.openCodex();
    EXPECT_FALSE(store.connecting());
    EXPECT_FALSE(store.connectProblem()) << "nothing was opened";

    // One installed since: found when the page comes into view again.
    bool found = false;
    model.setCodexDesktopFinder([&] { return found; });
    EXPECT_FALSE(model.openCodexShown());
    QSignalSpy changes(&model, &SetupModel::changed);
    found = true;
    model.appeared();
    EXPECT_EQ(changes.size(), 1);
    EXPECT_TRUE(model.openCodexShown());
    EXPECT_TRUE(model.openCodexEnabled());
    EXPECT_EQ(model.openCodexTitle(), s("Open or relaunch Codex with Ombrel"));
    EXPECT_EQ(model.sayLines(), desktop);
    // The button reaches the Store, which asks the installer to open it.
    model.openCodex();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store.connecting() && store.connectProblem(); }, 5000));

    // For another assistant there is no such button.
    store.setAI(AIChoice::cursor);
    EXPECT_FALSE(model.openCodexShown());
}

TEST_F(SetupModelTest, StatusTextsOfSteps1And3) {
    const struct {
        Hub hub;
        std::optional<const char*> me;
        const char* line;
    } cases[] = {
        {Hub::in, "ana", "Signed in as @ana"},
        {Hub::in, "@ana", "Signed in as @ana"},
        {Hub::in, "@@ana@", "Signed in as @ana"},
        {Hub::in, std::nullopt, ""},
        {Hub::out, "ana", ""},
        {Hub::none, "ana", ""},
    };
    for (const auto& c : cases) {
        put(store, World{.hub = c.hub});
        Threads threads;
        if (c.me)
            threads.me = s(*c.me);
        store.setThreads(threads);
        EXPECT_EQ(model.signedInLine(), s(c.line)) << (c.me ? *c.me : "(none)");
    }
    put(store, World{.ai = AIChoice::claudeCode, .hub = Hub::in, .result = true});
    EXPECT_EQ(model.sessionText(), s("Waiting for a Claude conversation with David on\u2026"));
    put(store, World{.ai = AIChoice::claudeCode, .hub = Hub::in, .result = true, .session = true});
    EXPECT_EQ(model.sessionText(), s("David is on in proj"));
    put(store, World{.ai = AIChoice::codex, .hub = Hub::in, .connecting = true});
    EXPECT_EQ(model.progressText(), s("Starting\u2026"));
    put(store, World{.ai = AIChoice::codex, .hub = Hub::in, .result = true});
    EXPECT_EQ(model.resultText(), s("Connected to Codex"));
}

TEST_F(SetupModelTest, ControlsActOnTheStore) {
    // The picker works before sign-in; the chosen tile does nothing, and
    // nothing changes while connecting.
    put(store, World{.ai = AIChoice::claudeCode, .hub = Hub::out});
    QSignalSpy aiChanges(&store, &Store::aiChanged);
    model.pick(0);
    EXPECT_EQ(aiChanges.size(), 0);
    model.pick(2);
    EXPECT_EQ(store.ai(), AIChoice::gemini);
    model.pick(7);
    model.pick(-1);
    EXPECT_EQ(store.ai(), AIChoice::gemini);
    store.setConnecting(s("Starting"));
    model.pick(6);
    EXPECT_EQ(store.ai(), AIChoice::gemini);
    store.setConnecting(std::nullopt);

    // "I did it" only when signed in and connected.
    put(store, World{.ai = AIChoice::other, .hub = Hub::out});
    model.didIt();
    EXPECT_FALSE(store.triedInAI());
    put(store, World{.ai = AIChoice::other, .hub = Hub::in});
    QSignalSpy changes(&model, &SetupModel::changed);
    model.didIt();
    EXPECT_TRUE(store.triedInAI());
    EXPECT_GE(changes.size(), 1);
    EXPECT_EQ(cards(model), s("ddd"));
    EXPECT_EQ(model.finishTitle(), s("Done"));

    // The finishing button ends setup, and only it.
    EXPECT_FALSE(store.setupDone());
    model.finish();
    EXPECT_TRUE(store.setupDone());
    store.setSetupDone(false);
    put(store, World{.hub = Hub::out});
    model.finish();
    EXPECT_FALSE(store.setupDone());

    // Copy hands over the address.
    QString copied;
    model.setCopyAction([&](const QString& text) { copied = text; });
    model.copyAddress();
    EXPECT_EQ(copied, SetupModel::address());

    // Sign-in is refused while an action runs.
    store.setBusy(true);
    EXPECT_FALSE(model.signInEnabled());
    store.setBusy(false);
    EXPECT_TRUE(model.signInEnabled());
}

TEST_F(SetupModelTest, EveryInputAnnouncesAChange) {
    QSignalSpy changes(&model, &SetupModel::changed);
    const std::function<void()> edits[] = {
        [&] { store.setStatus(Status{.signedIn = true}); },
        [&] { store.setThreads(Threads{.me = s("ana")}); },
        [&] { store.setBusy(true); },
        [&] { store.setAI(AIChoice::cursor); },
        [&] { store.setConnectedAIs({{AIChoice::cursor, s("ok")}}); },
        [&] { store.setConnecting(s("Starting")); },
        [&] { store.setConnectProblem(s("no")); },
        [&] { store.setTriedInAI(true); },
    };
    int i = 0;
    for (const auto& edit : edits) {
        const qsizetype before = changes.size();
        edit();
        EXPECT_GT(changes.size(), before) << "edit " << i;
        ++i;
    }
}

}  // namespace
