// The brief box's pieces on real QML in a harness window: clicks elsewhere
// (claimed, on empty space, in a second window, released outside the app,
// released without a press), the wheel's owner between the page and a box
// (trackpad phases, momentum, the classic wheel's pause), the box's report
// of reaching its end, the box's measure against the editor itself, and the
// change view's first row.
#include "app_loop.h"
#include "brief/brief_box.h"
#include "brief/brief_panel_model.h"
#include "brief/brief_session.h"
#include "environment.h"
#include "hub_process.h"
#include "pieces/click_away.h"
#include "pieces/ombrel_ui.h"
#include "pieces/page_scroll.h"
#include "pieces/theme.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

using namespace ombrel;
using testing_support::find;
using testing_support::WarningTrap;
using testing_support::eventually;

namespace {

class BriefPieces : public ::testing::Test {
protected:
    BriefPieces() { registerOmbrelUi(engine, store); }
    ~BriefPieces() override {
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    std::unique_ptr<QQuickWindow> show(const QByteArray& qml, int width = 600, int height = 500) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n" + qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Harness.qml")));
        std::unique_ptr<QObject> made(component.create());
        EXPECT_TRUE(made) << component.errorString().toStdString();
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(made.release()));
        if (window) {
            window->resize(width, height);
            window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            QCoreApplication::processEvents();
        }
        return window;
    }

    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    QQmlEngine engine;
};

// ---- Clicks elsewhere ------------------------------------------------------

// A box, a marked button, an unmarked one beside it, and the watcher's record
// of what it heard.
const QByteArray kClickHarness = R"(
    property var heard: []
    Rectangle { id: theBox; objectName: "box"; x: 20; y: 20; width: 200; height: 100; color: "gray" }
    Button { objectName: "claiming"; x: 20; y: 200; width: 100; height: 30; ClaimsClick.enabled: true }
    Button { objectName: "plain"; x: 200; y: 200; width: 100; height: 30 }
    Row {
        objectName: "row"; x: 20; y: 300; spacing: 10
        ClaimsClick.enabled: true
        Button { objectName: "inRow"; width: 80; height: 30 }
        Rectangle { width: 80; height: 30; color: "transparent" }
    }
    ClickWatch {
        objectName: "watch"
        box: theBox
        onPressed: (inBox, inWindow) => heard.push("pressed " + inBox + (inWindow ? "" : " elsewhere"))
        onClicked: (claimed) => heard.push("clicked " + claimed)
    }
)";

QStringList heard(QQuickWindow* window) {
    return window->property("heard").toStringList();
}

void clearHeard(QQuickWindow* window) {
    window->setProperty("heard", QVariantList());
}

QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The clicks that end a preview and the ones that do not, and where the
// press landed, in the order the watcher hears them.
TEST_F(BriefPieces, AClickElsewhereIsHeardBeforeAndAfterWithItsClaim) {
    auto window = show(kClickHarness);
    ASSERT_TRUE(window);
    auto* watch = find<QObject>(window.get(), "watch");
    ASSERT_TRUE(watch);
    ASSERT_EQ(watch->property("box").value<QQuickItem*>(), find(window.get(), "box"));

    struct Case {
        const char* target;
        QPoint offset;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"claiming", {}, {s("pressed false"), s("clicked true")}},
        {"plain", {}, {s("pressed false"), s("clicked false")}},
        {"box", {}, {s("pressed true"), s("clicked false")}},
        // The edge of the box is still the box; a point past it is not.
        {"box", {-99, -49}, {s("pressed true"), s("clicked false")}},
        {"box", {0, 60}, {s("pressed false"), s("clicked false")}},
        // A marked row claims a press on its own space; a control inside
        // it that takes the press is marked itself.
        {"inRow", {90, 0}, {s("pressed false"), s("clicked true")}},
        // Empty space of the window.
        {"plain", {200, 150}, {s("pressed false"), s("clicked false")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " +" + std::to_string(c.offset.x()) + "," + std::to_string(c.offset.y()));
        clearHeard(window.get());
        auto* target = find(window.get(), c.target);
        ASSERT_TRUE(target);
        const QPoint at = centreOf(target) + c.offset;
        QTest::mousePress(window.get(), Qt::LeftButton, {}, at);
        // Heard before the window handles the press; the end not yet.
        EXPECT_EQ(heard(window.get()), QStringList{c.expected.first()});
        QTest::mouseRelease(window.get(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        EXPECT_EQ(heard(window.get()), c.expected);
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    }

    // A right click is no click of the watcher's.
    clearHeard(window.get());
    QTest::mouseClick(window.get(), Qt::RightButton, {}, centreOf(find(window.get(), "plain")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(heard(window.get()).isEmpty());

    // A watcher that is off hears nothing; on again, it hears.
    watch->setProperty("enabled", false);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centreOf(find(window.get(), "plain")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(heard(window.get()).isEmpty());
    watch->setProperty("enabled", true);
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centreOf(find(window.get(), "plain")));
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), (QStringList{s("pressed false"), s("clicked false")}));
}

TEST_F(BriefPieces, APressInASecondWindowIsNeverInTheBox) {
    auto window = show(kClickHarness);
    ASSERT_TRUE(window);
    auto other = show("objectName: 'other'");
    ASSERT_TRUE(other);
    auto* box = find(window.get(), "box");
    const QPoint at = centreOf(box);

    WeakView view{box};
    const ClickPress here{window.get(), QPointF(at)};
    const ClickPress there{other.get(), QPointF(at)};
    const ClickPress besideIt{window.get(), QPointF(at) + QPointF(0, 200)};
    EXPECT_TRUE(view.contains(here));
    EXPECT_FALSE(view.contains(there));
    EXPECT_FALSE(view.contains(ClickPress{nullptr, QPointF(at)}));
    // Its own window, wherever in it; never another one.
    EXPECT_TRUE(view.inWindow(here));
    EXPECT_TRUE(view.inWindow(besideIt));
    EXPECT_FALSE(view.inWindow(there));
    EXPECT_FALSE(view.inWindow(ClickPress{nullptr, QPointF(at)}));

    // The watcher tells a press in the other window from one beside the box.
    clearHeard(window.get());
    QTest::mouseClick(other.get(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), (QStringList{s("pressed false elsewhere"), s("clicked false")}));
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    clearHeard(window.get());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, besideIt.scenePosition.toPoint());
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), (QStringList{s("pressed false"), s("clicked false")}));

    // An item that is gone, or out of every window, holds nothing.
    box->setParentItem(nullptr);
    EXPECT_FALSE(view.contains(here));
    EXPECT_FALSE(view.inWindow(here));
    delete box;
    EXPECT_FALSE(view.contains(here));
    EXPECT_FALSE(view.inWindow(here));
}

// The steps that wait, run by hand.
struct HandLater {
    std::vector<std::pair<int, std::function<void()>>> steps;
    ClickAway::Later later() {
        return [this](int ms, std::function<void()> step) { steps.emplace_back(ms, std::move(step)); };
    }
    void runNext() {
        ASSERT_FALSE(steps.empty());
        auto step = std::move(steps.front().second);
        steps.erase(steps.begin());
        step();
    }
};

TEST_F(BriefPieces, AReleaseOutsideTheAppEndsTheClickOnceTheButtonIsUp) {
    auto window = show(kClickHarness);
    ASSERT_TRUE(window);
    HandLater later;
    Qt::MouseButtons buttons = Qt::LeftButton;
    ClickAway& away = ClickAway::shared();
    away.setLater(later.later());
    away.setButtons([&] { return buttons; });
    clearHeard(window.get());

    const QPoint at = centreOf(find(window.get(), "plain"));
    QTest::mousePress(window.get(), Qt::LeftButton, {}, at);
    ASSERT_EQ(later.steps.size(), 1u);
    EXPECT_EQ(later.steps.front().first, 250);
    // Still down at the first look: another look later, nothing heard.
    later.runNext();
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), QStringList{s("pressed false")});
    ASSERT_EQ(later.steps.size(), 1u);
    // Let go where the app never heard it.
    buttons = Qt::NoButton;
    later.runNext();
    EXPECT_TRUE(later.steps.empty());
    EXPECT_FALSE(away.pressed().has_value());
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), (QStringList{s("pressed false"), s("clicked false")}));

    // A release whose press was never seen (its chain ended) calls nothing.
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()).size(), 2);

    // A released click leaves its looks with nothing to do.
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    buttons = Qt::LeftButton;
    clearHeard(window.get());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()), (QStringList{s("pressed false"), s("clicked false")}));
    ASSERT_EQ(later.steps.size(), 1u);
    later.runNext();
    EXPECT_TRUE(later.steps.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(heard(window.get()).size(), 2);

    away.setLater(nullptr);
    away.setButtons(nullptr);
}

TEST_F(BriefPieces, WatchersAreKeptByTheirIdAndAReleaseAloneCallsNone) {
    auto window = show("objectName: 'plainWindow'");
    ASSERT_TRUE(window);
    ClickAway away;
    EXPECT_FALSE(away.installed());
    HandLater later;
    away.setLater(later.later());
    QStringList calls;
    // Registered only now: the filter sees a release whose press it never
    // saw, and calls nobody.
    const QUuid id = QUuid::createUuid();
    away.watch(
        id, [&](const ClickPress&) { calls << s("first before"); }, [&](bool) { calls << s("first after"); });
    EXPECT_TRUE(away.installed());
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.isEmpty());

    // The same id again: only the second pair is called.
    away.watch(
        id, [&](const ClickPress&) { calls << s("second before"); }, [&](bool c) { calls << s("second after ") + (c ? s("claimed") : s("free")); });
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (QStringList{s("second before"), s("second after free")}));

    // A claim during the press makes the click claimed. The end is heard
    // only after the window has handled the release, not inside it.
    calls.clear();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &press);
    EXPECT_EQ(calls, QStringList{s("second before")});
    away.claim();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &release);
    EXPECT_EQ(calls, QStringList{s("second before")});
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (QStringList{s("second before"), s("second after claimed")}));

    // Gone: nothing more, and the filter stays.
    calls.clear();
    away.unwatch(id);
    away.unwatch(id);
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(away.installed());
}

// ---- The wheel ---------------------------------------------------------------

// A page taller than the window with a box whose own text scrolls.
const QByteArray kWheelHarness = R"(
    Flickable {
        objectName: "page"
        anchors.fill: parent
        contentHeight: 3000
        boundsBehavior: Flickable.StopAtBounds
        Item {
            objectName: "box"
            x: 20; y: 100; width: 300; height: 200
            Flickable {
                objectName: "inner"
                anchors.fill: parent
                contentHeight: 2000
                boundsBehavior: Flickable.StopAtBounds
                interactive: true
            }
            ViewAnchor { objectName: "anchor"; anchors.fill: parent }
        }
    }
)";

class Wheel : public BriefPieces {
protected:
    void SetUp() override {
        window = show(kWheelHarness);
        ASSERT_TRUE(window);
        page = find(window.get(), "page");
        inner = find(window.get(), "inner");
        ASSERT_TRUE(page && inner);
        // The shared router's clock carries over from earlier tests: start
        // well after anything it saw.
        static quint64 base = 1'000'000;
        base += 1'000'000;
        t0 = base;
    }

    // Sent as the window receives it; true when it reached the window.
    bool send(QPoint at, int dy, Qt::ScrollPhase phase, quint64 timestamp) {
        const bool phased = phase != Qt::NoScrollPhase;
        QWheelEvent event(QPointF(at), QPointF(window->mapToGlobal(at)), phased ? QPoint(0, dy) : QPoint(),
                          phased ? QPoint() : QPoint(0, dy * 6), Qt::NoButton, Qt::NoModifier, phase, false);
        event.setTimestamp(timestamp);
        const qreal before = page->property("contentY").toReal();
        const bool moved = PageScroll::shared().route(window.get(), &event);
        if (!moved)
            lastPageMove = page->property("contentY").toReal() - before;
        return moved;
    }

    std::unique_ptr<QQuickWindow> window;
    QQuickItem* page = nullptr;
    QQuickItem* inner = nullptr;
    quint64 t0 = 0;
    qreal lastPageMove = 0;
    const QPoint outside{400, 400};
    const QPoint overBox{100, 150};
};

TEST_F(Wheel, AGestureBegunOnThePageKeepsScrollingThePageOverTheBox) {
    EXPECT_EQ(PageScroll::shared().boxCount() >= 1, true);
    EXPECT_TRUE(send(outside, -10, Qt::ScrollBegin, t0));
    EXPECT_EQ(PageScroll::shared().owner(), nullptr);
    EXPECT_TRUE(send(outside, -10, Qt::ScrollUpdate, t0 + 10));
    // Over the box: the page moves by the event's own delta, the box not.
    EXPECT_FALSE(send(overBox, -30, Qt::ScrollUpdate, t0 + 20));
    EXPECT_EQ(lastPageMove, 30);
    EXPECT_FALSE(send(overBox, -25, Qt::ScrollEnd, t0 + 30));
    // Momentum after the fingers lift keeps the page as the owner.
    EXPECT_FALSE(send(overBox, -40, Qt::ScrollMomentum, t0 + 40));
    EXPECT_EQ(lastPageMove, 40);
    EXPECT_FALSE(send(overBox, 40, Qt::ScrollMomentum, t0 + 50));
    EXPECT_EQ(lastPageMove, -40);
    EXPECT_EQ(inner->property("contentY").toReal(), 0);

    // Through the window: the box's text stays where it is.
    QWheelEvent real(QPointF(overBox), QPointF(window->mapToGlobal(overBox)), QPoint(0, -50), QPoint(), Qt::NoButton,
                     Qt::NoModifier, Qt::ScrollUpdate, false);
    real.setTimestamp(t0 + 60);
    const qreal pageBefore = page->property("contentY").toReal();
    QCoreApplication::sendEvent(window.get(), &real);
    QTest::qWait(50);
    EXPECT_EQ(page->property("contentY").toReal(), pageBefore + 50);
    EXPECT_EQ(inner->property("contentY").toReal(), 0);
}

TEST_F(Wheel, AGestureBegunInTheBoxScrollsTheBox) {
    EXPECT_TRUE(send(overBox, -10, Qt::ScrollBegin, t0));
    EXPECT_EQ(PageScroll::shared().owner(), find<ViewAnchor>(window.get(), "anchor"));
    EXPECT_TRUE(send(overBox, -10, Qt::ScrollUpdate, t0 + 10));
    // Past the box the page takes the events as the window gives them.
    EXPECT_TRUE(send(outside, -10, Qt::ScrollUpdate, t0 + 20));
    EXPECT_TRUE(send(overBox, -10, Qt::ScrollMomentum, t0 + 30));
    // A may-begin (fingers down, not moving) is not a begin in Qt: the
    // next phase is ScrollBegin, which makes the owner.
    EXPECT_TRUE(send(outside, -10, Qt::ScrollBegin, t0 + 40));
    EXPECT_FALSE(send(overBox, -10, Qt::ScrollUpdate, t0 + 50));

    // Through the window (a wheel after a pause), the box's own Flickable
    // takes it.
    const qreal pageBefore = page->property("contentY").toReal();
    for (int i = 0; i < 3; ++i) {
        QWheelEvent real(QPointF(overBox), QPointF(window->mapToGlobal(overBox)), QPoint(), QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        real.setTimestamp(t0 + 1000 + i * 10);
        QCoreApplication::sendEvent(window.get(), &real);
    }
    EXPECT_TRUE(testing_support::eventually([&] { return inner->property("contentY").toReal() > 0; }));
    EXPECT_EQ(page->property("contentY").toReal(), pageBefore);
}

TEST_F(Wheel, AClassicWheelBeginsAfterMoreThanFourTenths) {
    // Begun on the page.
    EXPECT_TRUE(send(outside, -1, Qt::NoScrollPhase, t0));
    // 0.4 s later over the box: the same gesture, the page scrolls.
    EXPECT_FALSE(send(overBox, -20, Qt::NoScrollPhase, t0 + 400));
    EXPECT_GT(lastPageMove, 0);
    EXPECT_FALSE(send(overBox, -20, Qt::NoScrollPhase, t0 + 800));
    // 0.41 s later: a new gesture owned by the box under the pointer.
    EXPECT_TRUE(send(overBox, -20, Qt::NoScrollPhase, t0 + 1210));
    EXPECT_TRUE(send(overBox, -20, Qt::NoScrollPhase, t0 + 1600));
    // Onto the page and back within the gesture: still the box's.
    EXPECT_TRUE(send(outside, -20, Qt::NoScrollPhase, t0 + 1700));
    EXPECT_TRUE(send(overBox, -20, Qt::NoScrollPhase, t0 + 1800));
    // A pause on the page: the page owns the next one.
    EXPECT_TRUE(send(outside, -20, Qt::NoScrollPhase, t0 + 2300));
    EXPECT_FALSE(send(overBox, -20, Qt::NoScrollPhase, t0 + 2400));
}

TEST_F(Wheel, APageAtItsEndStaysThereAndAGoneBoxOwnsNothing) {
    // The box still under the pointer after the page moved by 10.
    page->setProperty("contentY", 10);
    EXPECT_TRUE(send(outside, -10, Qt::ScrollBegin, t0));
    EXPECT_FALSE(send(overBox + QPoint(0, 20), 5000, Qt::ScrollUpdate, t0 + 10));
    EXPECT_EQ(page->property("contentY").toReal(), 0);
    EXPECT_FALSE(send(overBox, -5000, Qt::ScrollUpdate, t0 + 20));
    EXPECT_EQ(page->property("contentY").toReal(), 3000 - page->height());
    page->setProperty("contentY", 0);

    // The box's gesture, then the box goes: its events pass untouched.
    EXPECT_TRUE(send(overBox, -10, Qt::ScrollBegin, t0 + 30));
    delete find(window.get(), "box");
    EXPECT_EQ(PageScroll::shared().owner(), nullptr);
    EXPECT_TRUE(send(overBox, -10, Qt::ScrollUpdate, t0 + 40));
}

// ---- The box's end -----------------------------------------------------------

TEST_F(BriefPieces, TheAnchorReportsTheEndOncePerChange) {
    auto window = show(R"(
        Item {
            objectName: "box"
            x: 20; y: 20; width: 300; height: 200
            Flickable { objectName: "inner"; anchors.fill: parent; contentHeight: 100 }
        }
        Flickable { objectName: "elsewhere"; x: 20; y: 260; width: 300; height: 100; contentHeight: 900 }
    )");
    ASSERT_TRUE(window);
    auto* box = find(window.get(), "box");
    auto* inner = find(window.get(), "inner");
    // Made after the window is shown, as a face's anchor would be.
    QQmlComponent component(&engine);
    component.setData("import Ombrel\nViewAnchor { }", QUrl(QStringLiteral("qrc:/test/Anchor.qml")));
    auto* anchor = qobject_cast<ViewAnchor*>(component.create());
    ASSERT_TRUE(anchor) << component.errorString().toStdString();
    QSignalSpy reports(anchor, &ViewAnchor::reported);
    anchor->setParentItem(box);
    anchor->setSize(box->size());
    // A text shorter than the box: at its end, said once.
    ASSERT_TRUE(reports.wait(1000));
    EXPECT_EQ(anchor->watched(), inner);
    EXPECT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports.takeFirst().at(0).toBool());
    anchor->setHeight(box->height() - 1);
    anchor->rewatch();
    QTest::qWait(30);
    EXPECT_EQ(reports.size(), 0);

    // Longer than the box: not at the end, said once however it grows.
    inner->setProperty("contentHeight", 1000);
    inner->setProperty("contentHeight", 1100);
    QCoreApplication::processEvents();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_FALSE(reports.takeFirst().at(0).toBool());
    // Within 4 px of the end is the end; 5 px above it is not.
    const qreal end = 1100 - inner->height();
    for (const auto& [y, atEnd] : std::vector<std::pair<qreal, bool>>{{end - 5, false}, {end - 4, true}, {end, true},
                                                                       {end - 3, true}, {end - 10, false}, {0, false}}) {
        inner->setProperty("contentY", y);
        QCoreApplication::processEvents();
        EXPECT_EQ(anchor->atEnd(), atEnd) << y;
    }
    EXPECT_EQ(reports.size(), 2);
    EXPECT_EQ(reports.at(0).at(0).toBool(), true);
    EXPECT_EQ(reports.at(1).at(0).toBool(), false);

    // The box's face changes: the new Flickable is watched.
    delete inner;
    QQmlComponent face(&engine);
    face.setData("import QtQuick\nFlickable { contentHeight: 10 }", QUrl(QStringLiteral("qrc:/test/Face.qml")));
    auto* fresh = qobject_cast<QQuickItem*>(face.create());
    ASSERT_TRUE(fresh);
    fresh->setParent(box);
    fresh->setParentItem(box);
    fresh->setSize(box->size());
    anchor->rewatch();
    ASSERT_TRUE(testing_support::eventually([&] { return anchor->watched() == fresh; }));
    EXPECT_TRUE(anchor->atEnd());
    // The other Flickable, outside the box, is never the box's.
    EXPECT_NE(anchor->watched(), find(window.get(), "elsewhere"));
    delete anchor;
}

// The report comes after the change that caused it: a text whose binding
// follows the report (as the panel's fade and faces do) is no binding loop.
TEST_F(BriefPieces, TheAnchorReportsAfterTheChangeNotInsideIt) {
    auto window = show(R"(
        property bool boxAtEnd: false
        property int lines: 1
        BriefReading {
            id: reading
            objectName: "reading"
            width: 300; height: 100
            text: "line\n".repeat(lines) + (boxAtEnd ? "" : " ")
        }
        ViewAnchor {
            objectName: "anchor"
            width: 300; height: 100
            flickable: reading
            onReported: (end) => boxAtEnd = end
        }
    )");
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return window->property("boxAtEnd").toBool(); }));
    // Past the box: not at the end, said after the text changed.
    window->setProperty("lines", 40);
    EXPECT_TRUE(window->property("boxAtEnd").toBool());
    ASSERT_TRUE(eventually([&] { return !window->property("boxAtEnd").toBool(); }));
    window->setProperty("lines", 2);
    ASSERT_TRUE(eventually([&] { return window->property("boxAtEnd").toBool(); }));
}

// ---- The box's measure --------------------------------------------------------

TEST_F(BriefPieces, TheNaturalHeightIsTheEditorsOwnWithinAPixel) {
    auto window = show(R"(
        TextArea {
            objectName: "editor"
            textFormat: TextArea.PlainText
            padding: 0
            leftPadding: 0; rightPadding: 0; topPadding: 0; bottomPadding: 0
            leftInset: 0; rightInset: 0; topInset: 0; bottomInset: 0
            wrapMode: TextArea.Wrap
            font.pixelSize: Theme.body
            background: null
        }
    )");
    ASSERT_TRUE(window);
    auto* editor = find(window.get(), "editor");
    ASSERT_TRUE(editor);
    const QFont font = editor->property("font").value<QFont>();
    const QString longText = s("What the team is building now: the brief panel, where every member edits one short text "
                               "under a hold, and a click outside saves it. ")
                                 .repeated(3);
    const QString cjk = s("团队正在构建一个消息层，让人们和他们的编程助手在同一个地方交流。").repeated(4);
    struct Case {
        QString text;
        qreal width;
    };
    const std::vector<Case> cases{
        {QString(), 300}, {s(" "), 300},     {s("abc"), 300},   {s("abc\n"), 300}, {s("abc\n\n"), 300},
        {s("## Goal\n- one\n- two"), 300},   {longText, 300},   {longText, 137},   {cjk, 300},
        {cjk, 60},        {s("a b c d e f g h i j k l m n o p"), 60}, {s("abcdefghijklmnopqrstuvwxyz0123456789"), 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(20).toStdString() + " at " + std::to_string(c.width));
        editor->setWidth(c.width);
        editor->setProperty("text", c.text);
        QCoreApplication::processEvents();
        const qreal shown = editor->property("contentHeight").toReal();
        const qreal natural = BriefBox::naturalHeight(c.text, c.width, font) - BriefBox::padding;
        EXPECT_NEAR(natural, shown, 1.0);
    }

    const QFontMetricsF metrics(font);
    const qreal line = metrics.ascent() + metrics.descent() + metrics.leading();
    EXPECT_EQ(BriefBox::naturalHeight(QString(), 300, font), BriefBox::naturalHeight(s(" "), 300, font));
    EXPECT_NEAR(BriefBox::naturalHeight(s("abc\n"), 300, font) - BriefBox::naturalHeight(s("abc"), 300, font), line,
                1.0);
    for (const QString& text : {longText, cjk, s("abc"), QString()})
        EXPECT_EQ(BriefBox::naturalHeight(text, 10, font), BriefBox::naturalHeight(text, 60, font));
    // A whole number of pixels.
    const qreal h = BriefBox::naturalHeight(longText, 137, font);
    EXPECT_EQ(h, std::ceil(h));

    // The QML face gives the same with the editor's font.
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Ombrel\nQtObject { function measure(t, w, f) { return BriefBox.natural(t, w, f) } }",
                      QUrl(QStringLiteral("qrc:/test/Measure.qml")));
    std::unique_ptr<QObject> measure(component.create());
    ASSERT_TRUE(measure) << component.errorString().toStdString();
    QVariant result;
    QMetaObject::invokeMethod(measure.get(), "measure", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, longText),
                              Q_ARG(QVariant, 137), Q_ARG(QVariant, QVariant::fromValue(font)));
    EXPECT_EQ(result.toReal(), h);
}

// ---- The box's faces ------------------------------------------------------------

TEST_F(BriefPieces, TheChangeViewOpensOnTheLineAboveTheFirstChange) {
    QVariantList many;
    for (int i = 0; i < 30; ++i)
        many.append(QVariantMap{{s("kind"), s("same")}, {s("text"), s("line %1").arg(i)}});
    struct Case {
        int first;
        int top;
    };
    for (const Case& c : std::vector<Case>{{-1, 0}, {0, 0}, {1, 0}, {5, 4}, {20, 19}}) {
        SCOPED_TRACE(c.first);
        QVariantList rows = many;
        if (c.first >= 0)
            rows[c.first] = QVariantMap{{s("kind"), s("added")}, {s("text"), s("new")}};
        auto window = show(R"(
            property var rowsIn: []
            property int firstIn: -1
            Loader { objectName: "loader"; active: false; width: 300; height: 120
                sourceComponent: BriefChanges { objectName: "changes"; lines: rowsIn; first: firstIn } }
        )");
        ASSERT_TRUE(window);
        window->setProperty("rowsIn", rows);
        window->setProperty("firstIn", c.first);
        find<QObject>(window.get(), "loader")->setProperty("active", true);
        QCoreApplication::processEvents();
        auto* changes = find(window.get(), "changes");
        ASSERT_TRUE(changes);
        const qreal y = changes->property("contentY").toReal();
        int top = -1;
        QMetaObject::invokeMethod(changes, "indexAt", Q_RETURN_ARG(int, top), Q_ARG(qreal, 10), Q_ARG(qreal, y + 9));
        EXPECT_EQ(top, c.top);
        // Once: it stays where the user scrolls it.
        changes->setProperty("contentY", y + 40);
        QCoreApplication::processEvents();
        EXPECT_EQ(changes->property("contentY").toReal(), y + 40);
    }
}

TEST_F(BriefPieces, ChangedLinesShowTheirMarks) {
    auto window = show(R"(
        BriefChanges { objectName: "changes"; width: 300; height: 200
            lines: [{kind: "same", text: "## Goal"}, {kind: "removed", text: "old"}, {kind: "added", text: ""},
                    {kind: "added", text: "new"}]
            first: 1 }
    )");
    ASSERT_TRUE(window);
    auto* same = find(window.get(), "changeRow0");
    auto* removed = find(window.get(), "changeRow1");
    auto* empty = find(window.get(), "changeRow2");
    auto* added = find(window.get(), "changeRow3");
    ASSERT_TRUE(same && removed && empty && added);
    auto textOf = [](QQuickItem* row) { return row->childItems().at(0); };
    EXPECT_EQ(textOf(same)->property("text").toString(), s("## Goal"));
    EXPECT_EQ(same->property("color").value<QColor>().alpha(), 0);
    EXPECT_EQ(textOf(same)->property("color").value<QColor>(), Theme::instance().ink());

    const QColor removedInk = textOf(removed)->property("color").value<QColor>();
    EXPECT_NEAR(removedInk.alphaF(), 0.8, 0.01);
    EXPECT_GT(removedInk.red(), removedInk.green() + 100);
    EXPECT_TRUE(textOf(removed)->property("font").value<QFont>().strikeOut());
    EXPECT_NEAR(removed->property("color").value<QColor>().alphaF(), 0.08, 0.01);

    EXPECT_FALSE(textOf(added)->property("font").value<QFont>().strikeOut());
    EXPECT_EQ(textOf(added)->property("color").value<QColor>(), Theme::instance().ink());
    const QColor addedFill = added->property("color").value<QColor>();
    EXPECT_NEAR(addedFill.alphaF(), 0.18, 0.01);
    EXPECT_GT(addedFill.green(), addedFill.red() + 100);
    // An empty line keeps a line's height and its colour.
    EXPECT_NEAR(empty->height(), added->height(), 0.5);
    EXPECT_GT(empty->height(), 10);
    EXPECT_NEAR(empty->property("color").value<QColor>().alphaF(), 0.18, 0.01);
}

TEST_F(BriefPieces, TheReadingFaceShowsTheTextAsWrittenAndScrolls) {
    auto window = show(R"(
        BriefReading { objectName: "reading"; width: 300; height: 80
            text: "## Goal\n<b>bold</b> stays\n" + "more\n".repeat(40) }
        Rectangle { objectName: "under"; y: 100; width: 300; height: 60; color: Theme.card
            BriefFade { objectName: "fade"; color: Theme.card } }
    )");
    ASSERT_TRUE(window);
    auto* reading = find(window.get(), "reading");
    auto* text = find(window.get(), "readingText");
    ASSERT_TRUE(reading && text);
    EXPECT_TRUE(text->property("text").toString().startsWith(s("## Goal\n<b>bold</b>")));
    EXPECT_TRUE(text->property("selectByMouse").toBool());
    EXPECT_GT(reading->property("contentHeight").toReal(), 80);
    EXPECT_EQ(reading->height(), 80);
    auto* fade = find(window.get(), "fade");
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->height(), 36);
    EXPECT_EQ(fade->width(), 298);
    EXPECT_EQ(fade->y(), 60 - 36 - 1);
    EXPECT_FALSE(fade->isEnabled());
}

}  // namespace

// ---- The panel, offscreen, on a Store without a hub ---------------------------

namespace panel_view {

BriefSnapshot revision(qint64 number, const QString& document, const char* editor = "ann") {
    BriefSnapshot b;
    b.revision = number;
    b.document = document;
    b.editor = s(editor);
    b.updated = 1.7e9;
    return b;
}

}  // namespace panel_view

class BriefPanelView : public BriefPieces {
protected:
    // The team "core" with this level and brief, its panel shown and taken
    // off the hub's loop, with these details.
    void showPanel(const char* level, const BriefSnapshot& brief, std::optional<BriefDetails> details = {}) {
        EnvironmentTeam team;
        team.id = s("core");
        team.label = s("Core");
        team.level = s(level);
        team.brief = brief;
        EnvironmentReply environment;
        environment.david = {team};
        store.setEnvironment(environment);
        window = show(R"(
            Flickable {
                anchors.fill: parent
                contentHeight: 900
                BriefPanel { objectName: "panel"; teamId: "core"; x: 20; y: 20; width: 520 }
            }
        )",
                      560, 700);
        ASSERT_TRUE(window);
        auto* panel = find(window.get(), "panel");
        ASSERT_TRUE(panel);
        model = panel->property("model").value<BriefPanelModel*>();
        ASSERT_TRUE(model && model->session());
        model->disappear();
        model->session()->setDetails(details ? *details : BriefDetails{brief, {}, {}, std::nullopt});
        QCoreApplication::processEvents();
    }
    QQuickItem* item(const char* name) { return find(window.get(), name); }
    bool shows(const char* name) {
        QQuickItem* i = qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s(name)));
        return i && i->isVisible();
    }
    QString text(const char* name) { return item(name)->property("text").toString(); }

    std::unique_ptr<QQuickWindow> window;
    BriefPanelModel* model = nullptr;
};

// Each situation: the face, the bar and the status line the model names are
// the ones on screen.
TEST_F(BriefPanelView, TheFaceTheBarAndTheStatusFollowTheModel) {
    using panel_view::revision;
    const QString longText = s("A line of the brief that says what the team builds.\n").repeated(20);
    struct Case {
        const char* name;
        const char* level;
        BriefSnapshot brief;
        std::function<void(BriefPanelModel&)> situation;
        const char* face;  // the item shown for the box
        const char* bar;   // the bar's item, "" for none
    };
    const auto held = [&] {
        BriefSnapshot b = revision(2, s("Ship it."));
        b.hold = BriefHold{s("ann"), s("person"), double(QDateTime::currentSecsSinceEpoch() + 600)};
        return b;
    }();
    const BriefDetails::Proposal proposal{s("p-1"), s("bo"), s("Sharper."), s("Ship it now.")};
    const std::vector<Case> cases{
        {"nothing published, member", "member", BriefSnapshot(), nullptr, "editorFace", ""},
        {"nothing published, guest", "guest", BriefSnapshot(), nullptr, "emptyCard", ""},
        {"published, guest", "guest", revision(2, s("Ship it.")), nullptr, "readingFace", ""},
        {"published, member", "member", revision(2, s("Ship it.")), nullptr, "editorFace", ""},
        {"held by someone else", "member", held, nullptr, "readingFace", ""},
        {"previewing", "member", revision(2, s("Ship it.")),
         [](BriefPanelModel& m) { m.session()->setPreview(revision(1, s("Ship.")));}, "readingFace", "previewBar"},
        {"reviewing", "lead", revision(2, s("Ship it.")),
         [&](BriefPanelModel& m) {
             m.session()->setDetails(BriefDetails{revision(2, s("Ship it.")), {}, {proposal}, std::nullopt});
             m.session()->setReviewing(proposal);
         },
         "changesFace", "reviewBar"},
        {"proposals waiting", "lead", revision(2, s("Ship it.")),
         [&](BriefPanelModel& m) {
             m.session()->setDetails(BriefDetails{revision(2, s("Ship it.")), {}, {proposal}, std::nullopt});
         },
         "editorFace", "banner"},
        {"a conflict", "member", revision(2, s("Ship it.")),
         [](BriefPanelModel& m) {
             m.writeDraft(s("Mine."));
             m.session()->setConflict(revision(3, s("Theirs.")));
         },
         "readingFace", ""},
        {"overflowing", "member", revision(2, longText), nullptr, "editorFace", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.editBriefDrafts([](QMap<QString, BriefDraft>& drafts) { drafts.clear(); });
        showPanel(c.level, c.brief);
        if (c.situation)
            c.situation(*model);
        QCoreApplication::processEvents();
        for (const char* face : {"editorFace", "readingFace", "changesFace", "emptyCard"})
            EXPECT_EQ(shows(face), std::string_view(face) == c.face) << face;
        for (const char* bar : {"previewBar", "reviewBar", "banner"})
            EXPECT_EQ(shows(bar), std::string_view(bar) == c.bar) << bar;
        EXPECT_EQ(text("statusText"), model->statusText());
        EXPECT_EQ(shows("counter"), model->counterShown());
        EXPECT_EQ(shows("conflictBar"), model->conflicted());
        EXPECT_EQ(shows("historyButton"), model->showsHistoryButton());
        if (std::string_view(c.face) == "readingFace") {
            EXPECT_EQ(text("readingText"), model->shownText());
        }
        // The box is as tall as its text, between 64 and 240.
        const qreal natural = BriefBox::naturalHeight(model->shownText(), item("briefBox")->width() - 24,
                                                      item("briefEditor")->property("font").value<QFont>());
        if (std::string_view(c.face) != "emptyCard") {
            EXPECT_EQ(item("briefBox")->height(), std::clamp(natural, 64.0, 240.0));
        }
        // The fade marks a text that goes on below, until its end shows.
        EXPECT_EQ(shows("fade"), natural > 240) << natural;
        window.reset();
    }
}

TEST_F(BriefPanelView, TheEditorWritesTheDraftAndItsFocusIsTheEdit) {
    showPanel("member", BriefSnapshot());
    auto* editor = item("briefEditor");
    ASSERT_TRUE(editor);
    EXPECT_TRUE(shows("placeholder"));
    EXPECT_EQ(text("placeholder"),
              s("Click to write what the team is building, the outcome you want now, and where to look."));
    // The focus without a hold (no hub here): the placeholder goes.
    model->session()->setFocusOnly(true);
    editor->forceActiveFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shows("placeholder"));
    EXPECT_TRUE(shows("counter"));
    EXPECT_EQ(text("counter"), s("0 of 1500"));
    for (const char c : std::string("Ship"))
        QTest::keyClick(window.get(), c);
    EXPECT_EQ(store.briefDrafts().value(s("core")).text, s("Ship"));
    EXPECT_EQ(text("counter"), s("4 of 1500"));
    // Past the limit, the counter turns red.
    editor->setProperty("text", QString(1501, u'x'));
    EXPECT_EQ(store.briefDrafts().value(s("core")).text.size(), 1501);
    const QColor over = item("counter")->property("color").value<QColor>();
    EXPECT_GT(over.red(), over.green() + 80);
    // A draft emptied while editing shows the placeholder once the focus
    // leaves, not the published brief.
    editor->setProperty("text", QString());
    model->session()->setFocusOnly(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(editor->property("focus").toBool());
    EXPECT_TRUE(shows("placeholder"));
}

TEST_F(BriefPanelView, AGuestSeesNoRevertAndNoEditor) {
    using panel_view::revision;
    showPanel("guest", revision(2, s("Ship it.")),
              BriefDetails{revision(2, s("Ship it.")), {revision(2, s("Ship it.")), revision(1, s("Ship."))}, {},
                           std::nullopt});
    EXPECT_FALSE(shows("editorFace"));
    model->session()->setPreview(revision(1, s("Ship.")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows("previewBar"));
    EXPECT_FALSE(shows("revertButton"));
    EXPECT_EQ(text("readingText"), s("Ship."));
}
