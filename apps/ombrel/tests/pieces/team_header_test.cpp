// The pieces every list of teams builds its team headers from: FoldHeader
// with its CountBadge, PinButton and TeamDragDrop, as models and in a list
// of headers on a real engine, offscreen (any QML warning fails a test).
// Drags are simulated by drag events to the window: the offscreen platform
// has no drag of its own (the real drag runs in ombrel_window_tests).
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "pieces/team_header_models.h"
#include "pieces/theme.h"
#include "store.h"
#include "team_header_gallery.h"
#include "texts.h"
#include "ui_support.h"

#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace ombrel;
using testing_support::GalleryTeam;

namespace {

using Json = nlohmann::json;

// Words in their given order, for teamOrder() and shown(), where order matters. Empty text gives
// an empty list, as SkipEmptyParts drops the one empty part it would otherwise leave.
QStringList split(const char* text) {
    return s(text).split(u' ', Qt::SkipEmptyParts);
}

// The same words without order, for what the Store keeps as sets: set("core ops") equals set("ops
// core"), and set("") is empty.
QSet<QString> set(const char* text) {
    const QStringList list = split(text);
    return QSet<QString>(list.begin(), list.end());
}

// Members are built in the order declared and destroyed in reverse: the place and the trap are
// there before the Store and the engine and outlive them, and the engine goes before the Store it
// was registered with. Keep that order when adding a member.
class TeamHeaders : public ::testing::Test {
protected:
    // Runs once all members exist and before a test body loads any QML, so the types are
    // registered by the time list() needs them.
    TeamHeaders() { registerOmbrelUi(engine, store); }
    // By now the gallery, a local of the test body, is gone, so warnings from taking the list down
    // are caught as well. Destroying the engine itself comes after this check.
    ~TeamHeaders() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // What the Store saved under a preference key.
    Json saved(const char* key) const {
        // The file is read anew on each call and nothing is waited for, so the tests that use this
        // also require the Store to have written by the time its setter returns.
        QFile f(place.path(QStringLiteral("config/Ombrel/preferences.json")));
        if (!f.open(QIODevice::ReadOnly))
            return Json();
        // With exceptions off, broken JSON gives a discarded value, which is no object. A missing
        // file, a broken one and a missing key therefore all give null, which differs from
        // Json::array(): a test that expects an empty array also proves that the key was written.
        const Json all = Json::parse(f.readAll().toStdString(), nullptr, false);
        return all.is_object() ? all.value(key, Json()) : Json();
    }

    // The list of headers of three teams: Core, Ops and Web, none folded.
    std::unique_ptr<testing_support::TeamHeaderGallery> list() {
        // The number is the team's unseen count: folded, Core's badge reads 3 and Web's 12, while
        // Ops with 0 has none.
        auto gallery = std::make_unique<testing_support::TeamHeaderGallery>(
            engine, store,
            QList<GalleryTeam>{{s("core"), s("Core"), 3}, {s("ops"), s("Ops"), 0}, {s("web"), s("Web"), 12}});
        // ASSERT cannot be used in a function that returns a value, so each test asserts the
        // window again before it goes on.
        EXPECT_TRUE(gallery->window());
        return gallery;
    }

    // Finds a named object below a row. A missing row, a missing name and a wrong type all record
    // a failure and give null, but the test runs on, so assert the result before using it more
    // than once. Ask for QObject where the object need not be an item, such as a tooltip or a
    // menu.
    template <class T = QQuickItem>
    T* in(QQuickItem* row, const char* name) {
        T* found = row ? qobject_cast<T*>(testing_support::searchByName(row, s(name))) : nullptr;
        EXPECT_TRUE(found) << "no " << name;
        return found;
    }

    // The middle of an item, in its window.
    static QPoint middle(QQuickItem* item) {
        // Worked out at the time of the call; call it again after anything that moves rows, since
        // an earlier point may then lie on another team.
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    testing_support::HubPlace place;
    testing_support::WarningTrap trap;
    Store store;
    QQmlEngine engine;
};

// One model goes through all the rows, so each row also tests the step from the row before it. No
// engine or window takes part.
TEST_F(TeamHeaders, TheFoldHeaderReadsTheFoldFromTheStore) {
    const struct {
        const char* key;
        // The Store's whole set of folded keys, separated by spaces.
        const char* collapsed;
        int unseen;
        bool folded;
        const char* tooltip;
        bool badge;
    } cases[] = {
        {"core", "", 3, false, "Fold Core away", false},  // open: no badge, whatever is unseen
        {"core", "core", 3, true, "Show Core", true},
        {"core", "core", 1, true, "Show Core", true},
        {"core", "core", 0, true, "Show Core", false},   // nothing unseen: no badge
        {"core", "core", -2, true, "Show Core", false},
        {"core", "parts:core", 5, false, "Fold Core away", false},  // the parts list's fold is its own
        {"parts:core", "parts:core", 5, true, "Show Core", true},
    };
    FoldHeaderModel model(store);
    model.setLabel(s("Core"));
    EXPECT_EQ(model.pinnedTip(), s("Pinned"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in {" + c.collapsed + "} unseen " + std::to_string(c.unseen));
        // The fold is set before the key. In the last row the set stays {parts:core} and only the
        // key changes, from core to parts:core, so setKey alone has to turn folded() to true.
        store.setCollapsed(set(c.collapsed));
        model.setKey(s(c.key));
        model.setUnseen(c.unseen);
        EXPECT_EQ(model.folded(), c.folded);
        EXPECT_EQ(model.tooltip(), s(c.tooltip));
        EXPECT_EQ(model.showBadge(), c.badge);
    }
    // Folded elsewhere (another list, "Collapse all teams"): the header follows.
    model.setKey(s("core"));
    store.setCollapsed({});
    // Starts after the key and the set were put back, so that only the fold made through the Store
    // is counted.
    QSignalSpy changed(&model, &FoldHeaderModel::changed);
    store.setExpanded(s("core"), false);
    // At least one signal: the test does not fix how many the model sends for one fold.
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(model.folded());
    // The model was folded from outside, so toggling has to start from the Store's state and open
    // it.
    model.toggle();
    EXPECT_FALSE(model.folded());
    EXPECT_EQ(saved("collapsedDavid"), Json::array());
}

// Follows a click from the window through the header into the Store and back to the badge, the
// tooltip and the chevron. The row's items are looked up once and used over all the clicks, so
// folding must not rebuild the rows.
TEST_F(TeamHeaders, AClickFoldsAndShowsTheSectionThroughTheStore) {
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    QQuickItem* core = gallery->row(s("core"));
    auto* header = in(core, "foldHeader");
    auto* badge = in(core, "foldBadge");
    auto* tip = in<QObject>(core, "foldTip");
    ASSERT_TRUE(header && badge && tip);
    EXPECT_FALSE(badge->isVisible()) << "no badge while open";
    EXPECT_EQ(tip->property("text").toString(), s("Fold Core away"));
    EXPECT_EQ(in(core, "foldLabel")->property("text").toString(), s("Core"));

    QTest::mouseClick(gallery->window(), Qt::LeftButton, {}, middle(header));
    EXPECT_EQ(store.collapsed(), set("core"));
    EXPECT_EQ(saved("collapsedDavid"), Json({"core"}));
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->property("text").toString(), s("3"));
    EXPECT_EQ(tip->property("text").toString(), s("Show Core"));
    // Polled for up to two seconds, so a turn that takes time can end; the exact comparison holds
    // only for the final angle, 0 folded and 90 open.
    EXPECT_TRUE(QTest::qWaitFor([&] { return in(core, "foldChevron")->rotation() == 0; }, 2000))
        << "the chevron points right while folded";

    // Ops has nothing unseen: folded, still no badge.
    QQuickItem* ops = gallery->row(s("ops"));
    QTest::mouseClick(gallery->window(), Qt::LeftButton, {}, middle(in(ops, "foldHeader")));
    // Folding a second team adds to the set; Core stays folded.
    EXPECT_EQ(store.collapsed(), set("core ops"));
    EXPECT_FALSE(in(ops, "foldBadge")->isVisible());

    QTest::mouseClick(gallery->window(), Qt::LeftButton, {}, middle(header));
    EXPECT_EQ(store.collapsed(), set("ops"));
    EXPECT_EQ(saved("collapsedDavid"), Json({"ops"}));
    EXPECT_FALSE(badge->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return in(core, "foldChevron")->rotation() == 90; }, 2000))
        << "and down while open";
    // A drag starts with a press too. Had the click been taken for a drop, the Store would now
    // hold an order or a pin.
    EXPECT_TRUE(store.pinned().isEmpty()) << "a click is no drop";
    EXPECT_TRUE(store.teamOrder().isEmpty());
}

TEST_F(TeamHeaders, TheCountBadgeShowsTheDigitsInCellsOfOneWidth) {
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    // Replaces the whole set and so folds both teams at once; a badge shows only while its team is
    // folded.
    store.setCollapsed(set("core web"));
    auto* one = in(gallery->row(s("core")), "foldBadge");
    auto* two = in(gallery->row(s("web")), "foldBadge");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->property("text").toString(), s("12"));
    // 12 takes two cells where 3 takes one, so the badge grows with the number of digits.
    EXPECT_GT(two->width(), one->width());
    EXPECT_EQ(one->property("color").value<QColor>(), Theme::instance().accent());
    EXPECT_DOUBLE_EQ(one->property("radius").toDouble(), one->height() / 2) << "a capsule";
    // Beside the badge, and beside the pin mark, the label keeps its width.
    store.setPinned(s("web"), true);
    // Looked up after the pinning, which moves Web to the top of the list.
    auto* label = in(gallery->row(s("web")), "foldLabel");
    ASSERT_TRUE(label);
    // A width below the implicit one would mean that the badge and the pin mark had squeezed the
    // label.
    EXPECT_GE(label->width(), label->implicitWidth());
}

TEST_F(TeamHeaders, APinnedTeamShowsThePinMark) {
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    auto* mark = in(gallery->row(s("web")), "pinMark");
    ASSERT_TRUE(mark);
    EXPECT_FALSE(mark->isVisible());
    store.setPinned(s("web"), true);
    // This is the mark found before the pinning, so its row has to live through the move to the
    // top.
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(in<QObject>(gallery->row(s("web")), "pinTip")->property("text").toString(), s("Pinned"));
    // Only Web moves; the unpinned teams keep their order among themselves.
    EXPECT_EQ(gallery->shown(), split("web core ops")) << "pinned first";
}

// The small marks of a header are drawn where they stand, in their colour
// (the tertiary ink, translucent, over the list) and no deeper: the pin
// mark after the label, the chevron before it.
TEST_F(TeamHeaders, ThePinMarkAndTheChevronAreDrawnInTheirColour) {
    // Pinned before the list is built, so the mark has to show from the Store's state at loading,
    // without a change to react to.
    store.setPinned(s("core"), true);
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    QQuickItem* core = gallery->row(s("core"));
    auto* pin = in(core, "pinMark");
    auto* chevron = in(core, "foldChevron");
    auto* label = in(core, "foldLabel");
    ASSERT_TRUE(pin && chevron && label);
    ASSERT_TRUE(pin->isVisible());
    EXPECT_EQ(pin->size(), QSizeF(9, 9));
    // Label and mark are both mapped to the scene, since their own coordinates have different
    // origins. Touching edges pass.
    const QRectF pinBox = pin->mapRectToScene(QRectF(QPointF(), pin->size()));
    EXPECT_GE(pinBox.left(), label->mapRectToScene(QRectF(QPointF(), label->size())).right()) << "after the label";
    EXPECT_TRUE(core->mapRectToScene(QRectF(QPointF(), core->size())).contains(pinBox)) << "inside its header";

    const Theme& theme = Theme::instance();
    // An opaque ink looks the same painted once or twice. A translucent one gets deeper: at an
    // alpha of 0.35, two coats cover 1 - 0.65 * 0.65, about 0.58. Only such an ink can make the
    // check for deeper pixels fail.
    ASSERT_LT(theme.tertiaryInk().alpha(), 255) << "the case that matters is a translucent ink";
    // One picture serves both marks, and the filled check after the loop too, so it has to be
    // taken while Core is still pinned.
    const QImage shot = gallery->window()->grabWindow();
    for (QQuickItem* mark : {pin, chevron}) {
        SCOPED_TRACE(mark->objectName().toStdString());
        const auto pixels = testing_support::inkPixels(shot, mark, theme.tertiaryInk(), theme.sidebar());
        EXPECT_GE(pixels.painted, 6) << "nearly nothing is drawn";
        EXPECT_GT(pixels.inColour, 0) << "never in its colour";
        EXPECT_EQ(pixels.deeper, 0) << "deeper than its colour";
    }
    // A filled mark shows its colour whole where it is filled.
    EXPECT_GE(testing_support::inkPixels(shot, pin, theme.tertiaryInk(), theme.sidebar()).inColour, 4);
    // Unpinned, nothing is left where the mark stood.
    store.setPinned(s("core"), false);
    // Looked up again rather than reusing the earlier pointer, as unpinning changes what the list
    // is sorted by.
    QQuickItem* unpinned = in(gallery->row(s("core")), "pinMark");
    ASSERT_TRUE(unpinned);
    EXPECT_FALSE(unpinned->isVisible());
}

TEST_F(TeamHeaders, ThePinButtonPinsAndUnpins) {
    PinButtonModel model(store);
    model.setTeam(s("core"));
    model.setLabel(s("Core"));
    EXPECT_EQ(model.text(), s("Pin Core to top"));
    // The same press pins or unpins, depending on what the Store holds for the team at that
    // moment.
    model.press();
    EXPECT_EQ(store.pinned(), set("core"));
    EXPECT_EQ(saved("pinnedDavid"), Json({"core"}));
    EXPECT_EQ(model.text(), s("Unpin Core"));
    model.press();
    EXPECT_TRUE(store.pinned().isEmpty());
    EXPECT_EQ(saved("pinnedDavid"), Json::array());

    // From the header's menu, opened by a right click.
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    QQuickItem* ops = gallery->row(s("ops"));
    auto* header = in(ops, "foldHeader");
    auto* menu = in<QObject>(ops, "foldMenu");
    ASSERT_TRUE(header && menu);
    // Two passes over one menu: the first press pins Ops, and that is why the second pass has to
    // find the opposite text.
    for (const char* expected : {"Pin Ops to top", "Unpin Ops"}) {
        // The middle is taken anew in each pass, because Ops stands first once it is pinned.
        QTest::mouseClick(gallery->window(), Qt::RightButton, {}, middle(header));
        // Waits until the menu is fully open, so that the button is there and has its place before
        // it is clicked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
        auto* button = in(ops, "pinButton");
        ASSERT_TRUE(button);
        EXPECT_EQ(button->property("text").toString(), s(expected));
        EXPECT_EQ(store.collapsed(), QSet<QString>()) << "a right click folds nothing";
        QTest::mouseClick(gallery->window(), Qt::LeftButton, {}, middle(button));
        // The next right click must not meet a menu that is still closing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 3000));
    }
    EXPECT_TRUE(store.pinned().isEmpty());
    // Unpinning puts Ops back in its old place, as pins sort the list without touching the team
    // order.
    EXPECT_EQ(gallery->shown(), split("core ops web"));
}

// Drag events to the window as the platform sends them while something is
// dragged over it and dropped.
class Dragging {
public:
    // Takes ownership of the data, which must come from new; the window is only borrowed and has
    // to outlive this object.
    Dragging(QQuickWindow* window, QMimeData* data) : window_(window), data_(data) {}

    // Sends a move to the same point as well, so callers need none of their own before a drop.
    // Points are in the window's coordinates.
    void enter(QPoint at) {
        QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        // Delivered before sendEvent returns, so the event can live on the stack and tests can
        // check the result at once.
        QCoreApplication::sendEvent(window_, &event);
        move(at);
    }
    void move(QPoint at) {
        QDragMoveEvent event(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(window_, &event);
    }
    // Whether the drop was taken.
    bool drop(QPoint at) {
        // Needs an enter before it: Qt Quick hands a drop to the item that the drag is already
        // over.
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, data_.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(window_, &event);
        // Both are asked, since an event can be accepted and still carry IgnoreAction, which means
        // that nothing was done with the data.
        return event.isAccepted() && event.dropAction() != Qt::IgnoreAction;
    }
    // Ends the drag without a drop; the event carries neither a point nor data.
    void leave() {
        QDragLeaveEvent event;
        QCoreApplication::sendEvent(window_, &event);
    }

private:
    QQuickWindow* window_;
    // The events hold only a plain pointer to the data, so it stays alive for the whole drag.
    std::unique_ptr<QMimeData> data_;
};

// Drag data from the raw bytes of a URI list, whose lines end in CRLF; the end of the last line
// may be missing. The caller owns the result and passes it on to Dragging.
QMimeData* uris(const QByteArray& list) {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

TEST_F(TeamHeaders, ATeamDroppedOnAnotherTakesItsPlaceAndItsPin) {
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    store.setPinned(s("core"), true);
    ASSERT_EQ(gallery->shown(), split("core ops web"));
    // The payload a drag of this header would carry, in the same form as the URIs dropped below.
    EXPECT_EQ(in<QObject>(gallery->row(s("web")), "teamDragDrop")->property("model").value<QObject*>()
                  ->property("payload").toString(),
              s("ombrel-team:web"));

    // Web onto the pinned Core: first, and pinned.
    auto* core = in(gallery->row(s("core")), "teamDragDrop");
    auto* bar = in(gallery->row(s("core")), "dropBar");
    ASSERT_TRUE(core && bar);
    Dragging web(gallery->window(), uris("ombrel-team:web\r\n"));
    web.enter(middle(core));
    EXPECT_TRUE(core->property("over").toBool());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->width(), core->width());
    EXPECT_EQ(bar->height(), 2);
    // At y = -3 with a height of 2 the bar covers -3 to -1, which leaves a gap of one pixel above
    // the header.
    EXPECT_EQ(bar->mapToItem(core, QPointF(0, 0)), QPointF(0, -3)) << "just above the header's top edge";
    EXPECT_TRUE(web.drop(middle(core)));
    EXPECT_FALSE(core->property("over").toBool());
    EXPECT_FALSE(bar->isVisible());
    // Web takes Core's index: core, ops, web without Web is core, ops, and Web goes in at 0. The
    // Store held no order before this drop and now has the full one.
    EXPECT_EQ(store.teamOrder(), split("web core ops"));
    EXPECT_EQ(store.pinned(), set("core web"));
    EXPECT_EQ(saved("teamOrder"), Json({"web", "core", "ops"}));
    EXPECT_EQ(saved("pinnedDavid"), Json({"core", "web"}));
    EXPECT_EQ(gallery->shown(), split("web core ops"));

    // Core onto the unpinned Ops: unpinned, and placed after it.
    auto* ops = in(gallery->row(s("ops")), "teamDragDrop");
    Dragging coreDrag(gallery->window(), uris("ombrel-team:core"));
    coreDrag.enter(middle(ops));
    EXPECT_TRUE(coreDrag.drop(middle(ops)));
    // Again the target's old index: web, core, ops without Core is web, ops, and Core goes in at
    // 2, Ops' former place. A team dragged down thus lands after its target, one dragged up before
    // it.
    EXPECT_EQ(store.teamOrder(), split("web ops core"));
    EXPECT_EQ(store.pinned(), set("web"));
    EXPECT_EQ(gallery->shown(), split("web ops core"));

    // Onto itself, and a team the list does not show: taken, nothing changes.
    for (const char* payload : {"ombrel-team:ops", "ombrel-team:gone"}) {
        SCOPED_TRACE(payload);
        Dragging same(gallery->window(), uris(payload));
        same.enter(middle(ops));
        // Unlike a drop without a team, these payloads are well formed, so the drop is accepted
        // although the Store has nothing to change.
        EXPECT_TRUE(same.drop(middle(ops)));
        EXPECT_EQ(store.teamOrder(), split("web ops core"));
        EXPECT_EQ(store.pinned(), set("web"));
    }
}

TEST_F(TeamHeaders, ADropThatCarriesNoTeamIsRefused) {
    auto gallery = list();
    ASSERT_TRUE(gallery->window());
    // Makes a wrongly taken drop visible: Web dropped on the unpinned Core would lose its pin and
    // write a team order.
    store.setPinned(s("web"), true);
    const QStringList before = gallery->shown();
    auto* core = in(gallery->row(s("core")), "teamDragDrop");
    auto* bar = in(gallery->row(s("core")), "dropBar");
    ASSERT_TRUE(core && bar);
    // ("OMBREL-TEAM:web" is refused by the reader, but never reaches a view
    // so: QMimeData keeps a URI list as URLs, whose scheme it lower-cases.)
    const struct {
        const char* what;
        // Two rows put a valid team second, and they are refused as well: the first entry decides.
        QByteArray list;
    } cases[] = {
        {"a file", "file:///home/me/notes.txt\r\n"},
        {"a file, then a team", "file:///home/me/a.txt\r\nombrel-team:web\r\n"},
        {"another scheme first", "https://example.com/\r\nombrel-team:web\r\n"},
        {"no id", "ombrel-team:\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dragging drag(gallery->window(), uris(c.list));
        drag.enter(middle(core));
        EXPECT_TRUE(core->property("over").toBool()) << "any drag of URLs shows the bar";
        EXPECT_TRUE(bar->isVisible());
        // Refused only at the drop: while the drag is over the header, any URL list still counts.
        EXPECT_FALSE(drag.drop(middle(core)));
        EXPECT_FALSE(bar->isVisible());
        EXPECT_TRUE(store.teamOrder().isEmpty());
        EXPECT_EQ(store.pinned(), set("web"));
        EXPECT_EQ(gallery->shown(), before);
    }

    // Files read as URLs too; a drag of plain text is no drag of URLs.
    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(s("/tmp/report.pdf"))});
    Dragging file(gallery->window(), files);
    file.enter(middle(core));
    EXPECT_TRUE(core->property("over").toBool());
    file.leave();
    EXPECT_FALSE(core->property("over").toBool()) << "gone when the drag leaves";
    EXPECT_FALSE(bar->isVisible());

    auto* text = new QMimeData;
    // The text would be a valid payload as a URI, so only its format can be the reason for the
    // refusal.
    text->setText(s("ombrel-team:web"));
    Dragging plain(gallery->window(), text);
    plain.enter(middle(core));
    EXPECT_FALSE(core->property("over").toBool());
    EXPECT_FALSE(plain.drop(middle(core)));
    EXPECT_TRUE(store.teamOrder().isEmpty());
}

}  // namespace

