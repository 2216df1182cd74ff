// The brief panel's QML in a harness window, on a Store against the real hub
// and the local team server: a member clicks in the box, types, and a click
// outside saves it (a press in another window of the app ends nothing);
// typing on while the save is out is kept and saved next; someone else's
// hold makes the box read-only and names them; a click outside ends a
// preview unless a marked control took it.
#include "app_loop.h"
#include "held_replies.h"
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "live_store.h"
#include "pieces/ombrel_ui.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

using testing_support::kBrief;

using Json = nlohmann::json;
using ombrel::BriefPanelModel;
using ombrel::BriefSession;
using ombrel::Store;
using testing_support::find;
using testing_support::eventually;


class BriefPanelLive : public testing_support::LiveStoreTest {
protected:
    ~BriefPanelLive() override {
        EXPECT_TRUE(trap_.warnings().isEmpty()) << trap_.warnings().join(u'\n').toStdString();
    }

    // Connected, the team "core" (brief revision 1, "Ship the cache.") in
    // the environment, and its panel shown in a window with room below it.
    void showPanel() {
        store_ = std::make_unique<Store>(&windows_);
        store_->start();
        ASSERT_TRUE(eventually([&] { return hasCore(); }, 40));
        engine_ = std::make_unique<QQmlEngine>();
        ombrel::registerOmbrelUi(*engine_, *store_);
        QQmlComponent component(engine_.get());
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import Ombrel
            ApplicationWindow {
                width: 560; height: 520
                color: Theme.canvas
                BriefPanel { objectName: "panel"; teamId: "core"; x: 20; y: 20; width: 520 }
            }
        )",
                          QUrl(QStringLiteral("qrc:/test/BriefPanelHarness.qml")));
        window_.reset(qobject_cast<QQuickWindow*>(component.create()));
        ASSERT_TRUE(window_) << component.errorString().toStdString();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        panel_ = find(window_.get(), "panel");
        ASSERT_TRUE(panel_);
        model_ = panel_->property("model").value<BriefPanelModel*>();
        ASSERT_TRUE(model_ && model_->session());
        ASSERT_TRUE(eventually([&] { return model_->session()->hasDetails(); }));
    }

    bool hasCore() const {
        if (!store_->environment())
            return false;
        for (const ombrel::EnvironmentTeam& t : store_->environment()->david)
            if (t.id == s("core") && t.brief)
                return true;
        return false;
    }

    QString shown(const char* name) { return find(window_.get(), name)->property("text").toString(); }

    // A click, then time enough that the next is not a double click.
    void click(QPoint at, QWindow* in = nullptr) {
        QTest::mouseClick(in ? in : window_.get(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    }
    QPoint centreOf(const char* name) {
        QQuickItem* item = find(window_.get(), name);
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    // Empty space of the window, below the panel.
    QPoint outside() const { return {540, 505}; }

    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const Json& b : world_.bodies("POST", kBrief))
            if (b.value("action", "") != "details")
                out.push_back(b.value("action", ""));
        return out;
    }

    // The bodies of one brief action, oldest first.
    std::vector<Json> bodies(const char* action) const {
        std::vector<Json> out;
        for (const Json& body : world_.bodies("POST", kBrief))
            if (body.value("action", "") == action)
                out.push_back(body);
        return out;
    }

    // The server's current text of Core's brief.
    std::string published() const {
        const Json model = world_.control("GET", "model");
        for (const Json& t : model["teams"])
            if (t["id"] == "core")
                return t["brief"]["revisions"].back().value("document", std::string());
        return {};
    }

    testing_support::WarningTrap trap_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* panel_ = nullptr;
    BriefPanelModel* model_ = nullptr;

    void TearDown() override {
        window_.reset();
        engine_.reset();
        LiveStoreTest::TearDown();
    }
};

TEST_F(BriefPanelLive, AClickInTheBoxThenTypingThenAClickOutsideSaves) {
    showPanel();
    BriefSession& b = *model_->session();
    ASSERT_TRUE(eventually([&] { return shown("statusText").startsWith(s("Revision 1")); }));
    auto* editor = find(window_.get(), "briefEditor");
    ASSERT_TRUE(editor && editor->isVisible());
    EXPECT_EQ(editor->property("text").toString(), s("Ship the cache."));
    EXPECT_FALSE(find(window_.get(), "counter")->isVisible());

    // In the box: the editor has the focus and the hold is taken.
    click(centreOf("briefBox"));
    EXPECT_TRUE(editor->property("focus").toBool());
    EXPECT_TRUE(b.editing());
    ASSERT_TRUE(eventually([&] { return b.token().has_value() && b.running() == 0; }));
    EXPECT_EQ(shown("statusText"), s("Editing. Click anywhere outside the box to save."));
    EXPECT_TRUE(find(window_.get(), "counter")->isVisible());
    EXPECT_EQ(shown("counter"), s("15 of 1500"));

    QTest::keyClick(window_.get(), Qt::Key_End, Qt::ControlModifier);
    for (const char c : std::string(" Then the UI.  "))
        QTest::keyClick(window_.get(), c);
    // Every keystroke is in the Store's draft.
    ASSERT_TRUE(store_->briefDrafts().contains(s("core")));
    EXPECT_EQ(store_->briefDrafts()[s("core")].text, s("Ship the cache. Then the UI.  "));
    EXPECT_EQ(shown("counter"), s("28 of 1500"));

    // Another window taking the keyboard ends nothing, and neither does a
    // press in it (a dialog of the app, say): only the panel's own window
    // counts.
    QQuickWindow other;
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    QCoreApplication::processEvents();
    EXPECT_TRUE(editor->property("focus").toBool());
    EXPECT_TRUE(b.editing());
    click(QPoint(100, 100), &other);
    EXPECT_TRUE(editor->property("focus").toBool());
    EXPECT_TRUE(b.editing());
    EXPECT_EQ(shown("statusText"), s("Editing. Click anywhere outside the box to save."));
    EXPECT_EQ(actions(), (std::vector<std::string>{"acquire"}));
    window_->requestActivate();

    // Outside: "Saving…" at once, then the new revision's stamp.
    QTest::mousePress(window_.get(), Qt::LeftButton, {}, outside());
    EXPECT_FALSE(editor->property("focus").toBool());
    EXPECT_FALSE(b.editing());
    EXPECT_EQ(shown("statusText"), s("Saving…"));
    QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, outside());
    ASSERT_TRUE(eventually([&] { return model_->latestRevision() == 2 && b.running() == 0; }));
    EXPECT_TRUE(shown("statusText").startsWith(s("Revision 2"))) << shown("statusText").toStdString();
    EXPECT_EQ(shown("statusText"), model_->latest().stamp());
    EXPECT_EQ(editor->property("text").toString(), s("Ship the cache. Then the UI."));
    EXPECT_EQ(b.error(), std::nullopt);
    EXPECT_EQ(actions(), (std::vector<std::string>{"acquire", "save"}));
    for (const Json& body : world_.bodies("POST", kBrief)) {
        if (body.value("action", "") == "save") {
            EXPECT_EQ(body["document"], "Ship the cache. Then the UI.");
        }
    }
}

TEST_F(BriefPanelLive, TypingWhileTheSaveIsOutIsKeptAndSavedNext) {
    showPanel();
    BriefSession& b = *model_->session();
    testing_support::HeldReplies slowSave("save");
    b.setReplyHold(slowSave.hold());
    ASSERT_TRUE(eventually([&] { return shown("statusText").startsWith(s("Revision 1")); }));
    auto* editor = find(window_.get(), "briefEditor");
    const auto type = [&](const std::string& text) {
        QTest::keyClick(window_.get(), Qt::Key_End, Qt::ControlModifier);
        for (const char c : text)
            QTest::keyClick(window_.get(), c);
    };

    click(centreOf("briefBox"));
    ASSERT_TRUE(eventually([&] { return b.token().has_value() && b.running() == 0; }));
    type(" Then the UI.");
    // Out of the box: the save goes, and the server has it, but its reply
    // has not come back yet.
    click(outside());
    ASSERT_TRUE(eventually([&] { return slowSave.held() == 1; }));
    EXPECT_EQ(published(), "Ship the cache. Then the UI.");
    EXPECT_EQ(shown("statusText"), s("Saving…"));

    // Back in the box and typing on while the reply is out.
    click(centreOf("briefBox"));
    ASSERT_TRUE(editor->property("focus").toBool());
    type(" And the docs.");
    EXPECT_EQ(editor->property("text").toString(), s("Ship the cache. Then the UI. And the docs."));

    // The reply comes: the words typed since stay in the box and in the
    // draft, now on the revision the save made, and the edit goes on under
    // a hold asked for on that revision.
    slowSave.letGo();
    ASSERT_TRUE(eventually([&] { return b.running() == 0 && b.token().has_value(); }));
    EXPECT_EQ(b.error(), std::nullopt);
    EXPECT_EQ(editor->property("text").toString(), s("Ship the cache. Then the UI. And the docs."));
    EXPECT_TRUE(editor->property("focus").toBool());
    EXPECT_TRUE(b.editing());
    ASSERT_TRUE(model_->draft());
    EXPECT_EQ(model_->draft()->text, s("Ship the cache. Then the UI. And the docs."));
    EXPECT_EQ(model_->draft()->base.revision, 2);
    EXPECT_EQ(model_->draft()->base.text(), s("Ship the cache. Then the UI."));
    EXPECT_EQ(shown("statusText"), s("Editing. Click anywhere outside the box to save."));
    EXPECT_EQ(actions(), (std::vector<std::string>{"acquire", "save", "acquire"}));
    EXPECT_EQ(bodies("acquire").back()["base_revision"], 2);

    // A click outside saves them on top of that revision.
    click(outside());
    ASSERT_TRUE(eventually([&] { return model_->latestRevision() == 3 && b.running() == 0; }));
    EXPECT_EQ(b.error(), std::nullopt);
    EXPECT_EQ(actions(), (std::vector<std::string>{"acquire", "save", "acquire", "save"}));
    EXPECT_EQ(bodies("save").back()["base_revision"], 2);
    EXPECT_EQ(bodies("save").back()["document"], "Ship the cache. Then the UI. And the docs.");
    EXPECT_EQ(published(), "Ship the cache. Then the UI. And the docs.");
    EXPECT_FALSE(model_->draft());
    EXPECT_EQ(editor->property("text").toString(), s("Ship the cache. Then the UI. And the docs."));
}

TEST_F(BriefPanelLive, SomeoneElsesHoldMakesTheBoxReadOnlyAndNamesThem) {
    world_.control("POST", "brief", {{"team", "core"}, {"hold", {{"editor", "ann"}}}});
    showPanel();
    ASSERT_TRUE(eventually(
        [&] { return shown("statusText") == s("ann is editing. You can edit when they finish."); }));
    EXPECT_FALSE(find(window_.get(), "editorFace")->isVisible());
    auto* reading = find(window_.get(), "readingText");
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->property("text").toString(), s("Ship the cache."));
    EXPECT_TRUE(reading->property("readOnly").toBool());

    // A click in the box starts no edit.
    click(centreOf("briefBox"));
    EXPECT_FALSE(model_->session()->editing());
    EXPECT_FALSE(find(window_.get(), "briefEditor")->property("focus").toBool());
    QTest::qWait(200);
    EXPECT_TRUE(actions().empty());
}

TEST_F(BriefPanelLive, AClickOutsideEndsAPreviewUnlessAMarkedControlTakesIt) {
    // A second revision, so the first is history.
    world_.control("POST", "teams", {{"id", "core"}, {"brief", {{"document", "Ship the UI."}, {"editor", "ann"}}}});
    showPanel();
    ASSERT_TRUE(eventually([&] { return model_->latestRevision() == 2; }));
    auto* history = find(window_.get(), "historyButton");
    ASSERT_TRUE(history && history->isVisible());

    // The History button claims its click: the popover opens.
    click(centreOf("historyButton"));
    ASSERT_TRUE(model_->session()->showingHistory());
    ASSERT_TRUE(eventually([&] { return testing_support::searchByName(window_.get(), s("historyRow1")) != nullptr; }));
    auto* row = find(window_.get(), "historyRow1");
    ASSERT_TRUE(eventually([&] { return row->isVisible() && row->height() > 0; }));
    click(row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    // The row claims its click: the preview it started stays.
    ASSERT_TRUE(model_->session()->preview().has_value());
    EXPECT_FALSE(model_->session()->showingHistory());
    EXPECT_EQ(model_->face(), s("reading"));
    EXPECT_TRUE(find(window_.get(), "previewBar")->isVisible());
    EXPECT_EQ(find(window_.get(), "readingText")->property("text").toString(), s("Ship the cache."));

    // A click on the box itself keeps it too.
    click(centreOf("briefBox"));
    EXPECT_TRUE(model_->session()->preview().has_value());

    // Empty space ends it.
    click(outside());
    EXPECT_FALSE(model_->session()->preview().has_value());
    EXPECT_FALSE(find(window_.get(), "previewBar")->isVisible());
    EXPECT_TRUE(find(window_.get(), "editorFace")->isVisible());
    EXPECT_TRUE(actions().empty());
}

}  // namespace
