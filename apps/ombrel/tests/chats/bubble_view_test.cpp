// One message's pieces: the models over the records QML hands them, the
// drawn tick and AI head, and the bubble, stamp, delivery list and reply
// owner picker offscreen on a real engine, clicked as a user would.
#include "chats/bubble_models.h"
#include "chats/bubble_shapes.h"
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "pieces/theme.h"
#include "service_standins.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

// 2024-03-05 14:07 UTC.
constexpr double kAt = 1709647620;

// Sender, sequence number and time are fixed, so a test varies just the summary and the in-person
// flag. The flag defaults to true, which together with `mine` puts a bubble on the accent. Tests
// that need a body, links or a line for people set them on the returned value.
Message note(const char* summary, std::optional<bool> inPerson = true) {
    return Message{.seq = 3, .from = s("ann"), .kind = s("note"), .summary = s(summary), .created = kAt,
                   .inPerson = inPerson};
}

// The models take a QVariant and look at the type inside it, so the stored type has to be Message
// itself.
QVariant value(const Message& m) {
    return QVariant::fromValue(m);
}

QVariant value(const Ticker& t) {
    return QVariant::fromValue(t);
}

// Walks the visual tree depth first, a parent before its children, so results come in tree order
// and can be compared with an ordered list of texts. isVisible is the effective state: an item
// under a hidden parent is left out even if its own flag is set. A null root gives an empty list.
// The walk follows child items and not QObject children, so a popup's items have to be searched
// from its content item.
QList<QQuickItem*> allNamed(QQuickItem* root, const QString& name) {
    QList<QQuickItem*> out;
    if (!root)
        return out;
    if (root->objectName() == name && root->isVisible())
        out.append(root);
    for (QQuickItem* child : root->childItems())
        out += allNamed(child, name);
    return out;
}

// Scene coordinates let rectangles of items with different parents be compared, and serve as
// window positions for clicks.
QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The position is read at the moment of the call, so the window must be exposed and the layout
// settled first; otherwise the click lands where the item used to be.
void click(QQuickWindow* window, const QQuickItem* item) {
    QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(item).center().toPoint());
}

}  // namespace

TEST(BubbleShapes, TheTickPathIsTheWorkedExample) {
    const QPainterPath two = tickShape(QRectF(0, 0, 15.4, 8), 2);
    const QList<std::pair<QPainterPath::ElementType, QPointF>> expected = {
        {QPainterPath::MoveToElement, {0, 4.4}},         {QPainterPath::LineToElement, {3.85, 7.6}},
        {QPainterPath::LineToElement, {11, 0.4}},        {QPainterPath::MoveToElement, {6.1325, 5.84}},
        {QPainterPath::LineToElement, {8.25, 7.6}},      {QPainterPath::LineToElement, {15.4, 0.4}},
    };
    // Must stop the test on a mismatch, because the loop indexes the expected list by the path's
    // own element count.
    ASSERT_EQ(two.elementCount(), expected.size());
    for (int i = 0; i < two.elementCount(); ++i) {
        const QPainterPath::Element e = two.elementAt(i);
        EXPECT_EQ(e.type, expected[i].first) << i;
        // The coordinates are products of fractions, so they are compared within a tolerance and
        // not bit for bit.
        EXPECT_NEAR(e.x, expected[i].second.x(), 1e-9) << i;
        EXPECT_NEAR(e.y, expected[i].second.y(), 1e-9) << i;
    }
    // No checks means an empty path, so a glyph with a count of zero draws nothing.
    EXPECT_TRUE(tickShape(QRectF(0, 0, 11, 8), 0).isEmpty());
    // One check fills any width.
    EXPECT_EQ(tickShape(QRectF(0, 0, 40, 8), 1).boundingRect(), QRectF(0, 0.4, 40, 7.2));
}

// A box of 100 by 100 lets the points read as percentages. Under the odd-even rule a point inside
// both the head and an eye is enclosed twice and so counts as outside, which is what leaves the
// eyes open; with the winding rule they could be filled in.
TEST(BubbleShapes, TheAgentHeadLeavesItsEyesOpen) {
    const QPainterPath head = agentHead(QRectF(0, 0, 100, 100));
    EXPECT_EQ(head.fillRule(), Qt::OddEvenFill);
    EXPECT_TRUE(head.contains(QPointF(50, 12)));   // the ball
    EXPECT_TRUE(head.contains(QPointF(50, 28)));   // the antenna
    EXPECT_TRUE(head.contains(QPointF(50, 65)));   // between the eyes
    EXPECT_TRUE(head.contains(QPointF(10, 90)));   // the head
    EXPECT_FALSE(head.contains(QPointF(27, 65)));  // an eye
    EXPECT_FALSE(head.contains(QPointF(73, 65)));
    EXPECT_FALSE(head.contains(QPointF(1, 31)));   // a rounded corner
    EXPECT_FALSE(head.contains(QPointF(10, 10)));  // beside the antenna
}

// The models read the records QML hands them; anything else is no record.
TEST(BubbleModels, ReadTheRecordsTheyAreGiven) {
    BubbleModel bubble;
    bubble.setMessage(QVariant(s("not a message")));
    EXPECT_FALSE(bubble.valid());
    EXPECT_EQ(bubble.text(), QString());

    // Not in person, so the header further down names the sender's AI and not the sender alone.
    Message m = note("Short", false);
    m.body = s("Body");
    m.forPerson = s("");
    // The first link has a scheme that is not shown, so one link remains. The second has no title,
    // so its URL has to stand in for it.
    m.links = QList<Link>{{s("file:///etc/passwd"), s("passwd"), {}}, {s("https://example.com/pr/2"), {}, s("GitHub")}};
    bubble.setMessage(value(m));
    // The fold control belongs to the plain view; without this the message would not be foldable.
    bubble.setPlain(true);
    EXPECT_TRUE(bubble.valid());
    // An empty line for people: the summary stands as the main text, and the
    // fold control unfolds the body only.
    EXPECT_EQ(bubble.text(), s("Short"));
    EXPECT_TRUE(bubble.foldable());
    // The summary is already the main text here, so unfolding adds the body but must not write the
    // summary a second time.
    bubble.toggle();
    EXPECT_TRUE(bubble.showsBody());
    EXPECT_FALSE(bubble.showsSummary());
    EXPECT_EQ(bubble.foldText(), s("Less"));
    ASSERT_EQ(bubble.links().size(), 1);
    const QVariantMap link = bubble.links().first().toMap();
    EXPECT_EQ(link.value(s("url")).toString(), s("https://example.com/pr/2"));
    EXPECT_EQ(link.value(s("title")).toString(), s("https://example.com/pr/2"));
    EXPECT_EQ(link.value(s("where")).toString(), s("GitHub"));
    // `last` names the lowest piece in the bubble. The fold control comes below the links, so it
    // wins even though a link is shown.
    EXPECT_EQ(bubble.last(), s("fold"));
    EXPECT_EQ(bubble.headerName(), s("ann"));
    EXPECT_EQ(bubble.headerSuffix(), s("'s AI"));

    // The stamp's room: 19 more with a ticker.
    const double bare = bubble.stampRoom();
    // The people list may be empty: having a ticker at all is what widens the stamp.
    bubble.setTicker(value(Ticker{Tick::sending, {}, false}));
    EXPECT_EQ(bubble.stampRoom(), bare + 19);

    StampModel stamp;
    stamp.setAt(kAt);
    // A number is not a ticker, so the stamp behaves as if none were set: nothing to click, and
    // the spoken text is just the time.
    stamp.setTicker(QVariant(42));
    EXPECT_FALSE(stamp.hasTicker());
    EXPECT_EQ(stamp.click(), QString());
    EXPECT_EQ(stamp.spoken(), s("Sent ") + stamp.time());
    // The last field is what allows a retry. A failed tick with it set turns the click into
    // "retry" and not into the delivery list.
    stamp.setTicker(value(Ticker{Tick::failed, {}, true}));
    EXPECT_EQ(stamp.click(), s("retry"));
    EXPECT_EQ(stamp.state(), s("Not sent. Click to try again."));
    // Neither a retry nor any recipients, so there is nothing for a click to do.
    stamp.setTicker(value(Ticker{Tick::sent, {}, false}));
    EXPECT_EQ(stamp.click(), QString());
    // A recipient called "%1" catches text built by chained QString::arg calls, where a later call
    // would replace the marker inside the name.
    stamp.setTicker(value(Ticker{Tick::delivered, {{s("%1"), Tick::delivered}}, false}));
    EXPECT_EQ(stamp.click(), s("list"));
    EXPECT_EQ(stamp.state(), s("Delivered to %1's AI"));
}

TEST(BubbleModels, TickColoursFollowTheLookAndTheBubble) {
    Theme& theme = Theme::instance();
    // The theme is shared by the whole process, so the choice is kept here and put back at the
    // end. The checks in between are EXPECTs, which do not return early and skip that.
    const Appearance before = theme.choice();
    TickGlyphModel glyph;
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        // The expected colours are read from the theme after this call, since they change with the
        // look.
        theme.setChoice(look);
        glyph.setOnSage(false);
        glyph.setTick(int(Tick::read));
        EXPECT_EQ(glyph.color(), theme.readTick());
        glyph.setOnSage(true);
        EXPECT_EQ(glyph.color(), theme.readTickOnSage());
        glyph.setTick(int(Tick::delivered));
        QColor onAccent = theme.onAccent();
        // Setting the alpha replaces the one the colour had, so a delivered tick on the accent is
        // the on-accent colour at 42%.
        onAccent.setAlphaF(0.42f);
        EXPECT_EQ(glyph.color(), onAccent);
        // A failure is red on the accent as well as off it.
        glyph.setTick(int(Tick::failed));
        const QColor red = glyph.color();
        glyph.setOnSage(false);
        EXPECT_EQ(glyph.color(), red);
        // The exact shade is left open; it has to be plainly red, in light and dark alike.
        EXPECT_GT(red.red(), 200);
        EXPECT_LT(red.green(), 120);
        EXPECT_EQ(glyph.symbol(), s("exclamationmark.circle"));
    }
    // A number that is no tick reads as sent.
    glyph.setTick(9);
    // Tick values run from 0 to 4, so 9 is out of range and falls back to the single check of a
    // sent message.
    EXPECT_EQ(glyph.checks(), 1);
    theme.setChoice(before);
}

// The user's own message in person is drawn on the accent with on-accent
// text and stamp; their AI's, and anyone else's, on the bubble colour.
TEST(BubbleModels, OnlyTheUsersOwnInPersonMessageSitsOnTheAccent) {
    const Theme& theme = Theme::instance();
    // Both conditions are needed for the accent. An unknown in-person flag counts as not in
    // person, and someone else's in-person message stays on the bubble colour.
    const struct {
        bool mine;
        std::optional<bool> inPerson;
        bool sage;
    } cases[] = {{true, true, true}, {true, false, false}, {true, std::nullopt, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mine << c.inPerson.value_or(false));
        BubbleModel bubble;
        bubble.setMine(c.mine);
        bubble.setMessage(value(note("Hi", c.inPerson)));
        EXPECT_EQ(bubble.onSage(), c.sage);
        EXPECT_EQ(bubble.background(), c.sage ? theme.accent() : theme.bubble());
        EXPECT_EQ(bubble.ink(), c.sage ? theme.onAccent() : theme.ink());
        QColor faded = c.sage ? theme.onAccent() : theme.ink();
        // The fade multiplies the alpha the theme colour already has, so a colour at 0.5 would end
        // at 0.39. Setting 0.78 outright would make a translucent colour stronger.
        faded.setAlphaF(faded.alphaF() * 0.78f);
        EXPECT_EQ(bubble.bodyInk(), faded);
        StampModel stamp;
        // The stamp does not know its bubble; it is told which ground it lies on and picks its
        // colour from that.
        stamp.setOnSage(bubble.onSage());
        QColor time = c.sage ? theme.onAccent() : theme.ink();
        time.setAlphaF(time.alphaF() * (c.sage ? 0.55f : 0.45f));
        EXPECT_EQ(stamp.timeColor(), time);
    }
}

TEST(BubbleModels, DeliveryListAndPicker) {
    DeliveryListModel list;
    QList<Delivery> ten;
    // The first four are read: numbers 0 and 1 by the AI as well as the person, 2 and 3 by the
    // person alone. The other six are still at sent, which the list titles "Waiting".
    for (int i = 0; i < 10; ++i)
        ten.append({QString::number(i), i < 4 ? Tick::read : Tick::sent, i < 2, true});
    list.setTicker(value(Ticker{Tick::sent, ten, false}));
    // Ten recipients are the most that show without scrolling; the eleventh added below tips it
    // over.
    EXPECT_FALSE(list.scrolls());
    const QVariantList groups = list.groups();
    // Groups with nobody in them are left out, so there are two here and three once a delivered
    // recipient joins.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].toMap().value(s("title")).toString(), s("Read"));
    EXPECT_EQ(groups[0].toMap().value(s("count")).toString(), s("4"));
    EXPECT_EQ(groups[1].toMap().value(s("title")).toString(), s("Waiting"));
    const QVariantList rows = groups[0].toMap().value(s("rows")).toList();
    // Rows keep the order of the recipients within their group, so row 0 is number 0 and row 2 is
    // number 2.
    EXPECT_EQ(rows[0].toMap().value(s("detail")).toString(), s("Their AI read it, they saw it"));
    EXPECT_EQ(rows[2].toMap().value(s("detail")).toString(), s("Saw it in Ombrel"));
    ten.append({s("ten"), Tick::delivered});
    list.setTicker(value(Ticker{Tick::sent, ten, false}));
    EXPECT_TRUE(list.scrolls());
    EXPECT_EQ(list.groups().size(), 3);

    ReplyOwnerPickerModel picker;
    // "No one" is there even without choices, so index 0 can be relied on and the choices start at
    // 1.
    EXPECT_EQ(picker.texts(), QStringList{s("No one")});
    EXPECT_EQ(picker.current(), 0);
    picker.setChoices({s(" @Ann "), s("%1")});
    // The shown text is trimmed, lower-cased and given an "@", while valueAt returns the choice
    // exactly as it came in.
    EXPECT_EQ(picker.texts(), (QStringList{s("No one"), s("@ann"), s("@%1")}));
    picker.setOwner(s("%1"));
    EXPECT_EQ(picker.current(), 2);
    picker.setOwner(s("zed"));
    // An owner who is not among the choices selects "No one" and does not keep the earlier index.
    EXPECT_EQ(picker.current(), 0);
    EXPECT_EQ(picker.valueAt(1), s(" @Ann "));
    EXPECT_EQ(picker.valueAt(0), QString());
    // An index past the end gives the same empty value as "No one".
    EXPECT_EQ(picker.valueAt(7), QString());
}

// The pieces offscreen, in a window of their own on the app's engine.
class BubbleViews : public ::testing::Test {
protected:
    // The module and the link opener are set on the engine before any test loads QML that uses
    // them.
    BubbleViews() {
        registerOmbrelUi(engine, store);
        useLinkOpener(engine, opener);
    }
    ~BubbleViews() override {
        // The window goes first, so that warnings raised while the QML is torn down are still
        // caught by the check after it.
        window.reset();
        EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
    }

    // Loads one piece inside a window and returns it, or null if the QML fails to load. The
    // snippet has to give its root item the object name "piece", since that is how it is found.
    // The window belongs to the fixture, so the returned pointer is valid until the next call or
    // the end of the test.
    QQuickItem* show(const QByteArray& item, int width = 420, int height = 400) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Ombrel\nApplicationWindow {\n"
                          "  color: Theme.canvas\n" +
                              item + "\n}",
                          QUrl(QStringLiteral("qrc:/test/Bubbles.qml")));
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        // An ASSERT would not compile in a function that returns a value, so the failure is
        // recorded here and null is returned by hand; callers assert on the pointer.
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return nullptr;
        window->resize(width, height);
        window->show();
        // Clicks and keys need an exposed window to arrive at.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return qobject_cast<QQuickItem*>(testing_support::searchByName(window.get(), s("piece")));
    }

    // Until the changes have settled: the texts' deferred room, and the
    // layout of the positioners, which runs when a frame is made.
    void settle() {
        // Making a frame can itself cause changes, such as a new height that moves other items, so
        // a second round handles those.
        for (int i = 0; i < 2; ++i) {
            QCoreApplication::processEvents();
            window->grabWindow();
        }
    }

    // Unlike allNamed this finds hidden items too, so a test can check that a piece is not
    // visible. It gives null if nothing has the name or the object is not an item.
    QQuickItem* named(QObject* root, const char* name) {
        return qobject_cast<QQuickItem*>(testing_support::searchByName(root, s(name)));
    }

    // Members are destroyed in reverse order, so the window goes before the engine that made it,
    // and the engine before the store registered with it.
    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    QQmlEngine engine;
    testing_support::RecordingLinkOpener opener;
    std::unique_ptr<QQuickWindow> window;
};

// Texts of every length up to a few lines: the stamp never lies over the
// text's last line, and where the line runs under it the bubble has grown a
// line for the stamp.
TEST_F(BubbleViews, TheStampNeverCoversTheLastLine) {
    QQuickItem* bubble = show("Bubble { objectName: 'piece'; width: 300; mine: true }");
    ASSERT_TRUE(bubble);
    QQuickItem* text = named(bubble, "bubbleText");
    QQuickItem* stamp = named(bubble, "stamp");
    ASSERT_TRUE(text && stamp);
    // These count both layouts, so the test cannot pass by meeting just one of them.
    int grown = 0;
    int beside = 0;
    // A ticker makes the stamp wider, which moves the point where a line starts to run under it.
    // An invalid QVariant stands for no ticker.
    for (const bool ticks : {false, true}) {
        bubble->setProperty("ticker", ticks ? value(Ticker{Tick::read, {}, false}) : QVariant());
        QString words;
        for (int n = 1; n <= 70; ++n) {
            // Every third word is shorter, so line ends fall at more varied distances from the
            // stamp.
            words += n % 3 ? s("word ") : s("abc ");
            bubble->setProperty("message", value(note(words.trimmed().toUtf8().constData())));
            settle();
            SCOPED_TRACE(testing::Message() << "words " << n << " ticks " << ticks);
            // The position after the last character gives the cursor rectangle there: its top is
            // the last line's top and its right edge is where the ink ends.
            const int length = text->property("length").toInt();
            QRectF end;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, end), Q_ARG(int, length));
            QRectF lastChar;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, lastChar),
                                      Q_ARG(int, length - 1));
            // The last line's ink, from its start to after its last character.
            const QRectF line = text->mapRectToScene(QRectF(0, end.top(), end.right(), end.height()));
            const QRectF stampBox = sceneRect(stamp);
            EXPECT_FALSE(line.intersects(stampBox)) << "line " << line.x() << "," << line.y() << " " << line.width()
                                                   << "x" << line.height() << " stamp " << stampBox.x() << ","
                                                   << stampBox.y();
            // The stamp stays inside the bubble.
            EXPECT_TRUE(sceneRect(named(bubble, "bubbleCard")).contains(stampBox));
            // Bottom padding on the text is the extra line made for the stamp; without it the
            // stamp stands beside the last line.
            if (text->property("bottomPadding").toReal() > 0)
                ++grown;
            else
                ++beside;
        }
    }
    EXPECT_GT(grown, 5);
    EXPECT_GT(beside, 5);
}

TEST_F(BubbleViews, AFailedStampRetriesAndADeliveredOneListsWhoHasIt) {
    QQuickItem* bubble = show("Bubble { objectName: 'piece'; y: 300; width: 400; mine: true }", 420, 500);
    ASSERT_TRUE(bubble);
    bubble->setProperty("message", value(note("Ship it")));
    bubble->setProperty("ticker", value(Ticker{Tick::failed, {}, true}));
    // `retry` is declared in QML and has no C++ member pointer, hence the string form.
    QSignalSpy retried(bubble, SIGNAL(retry()));
    QQuickItem* stamp = named(bubble, "stamp");
    ASSERT_TRUE(stamp);
    settle();
    click(window.get(), stamp);
    EXPECT_EQ(retried.size(), 1);
    EXPECT_FALSE(stamp->property("showing").toBool());
    // From the keyboard too.
    stamp->forceActiveFocus();
    // The key goes to the item with active focus, which is why the stamp is focused first.
    QTest::keyClick(window.get(), Qt::Key_Space);
    EXPECT_EQ(retried.size(), 2);

    // No retry and nobody to list: a click does nothing.
    bubble->setProperty("ticker", value(Ticker{Tick::sending, {}, false}));
    settle();
    click(window.get(), stamp);
    EXPECT_EQ(retried.size(), 2);
    EXPECT_FALSE(stamp->property("showing").toBool());

    // Given with the delivered recipient first, so the checks below show that the groups set the
    // order: Read with ann and cy, then Delivered with bo.
    const QList<Delivery> people = {{s("bo"), Tick::delivered},
                                    {s("ann"), Tick::read, true, false},
                                    {s("cy"), Tick::read, false, true}};
    bubble->setProperty("ticker", value(Ticker{Tick::delivered, people, false}));
    settle();
    // The list is made when it first opens, not with the bubble.
    EXPECT_FALSE(testing_support::searchByName(stamp, s("deliveryPopover")));
    // The recipients are what make this click open the list; the retry count must stay at two.
    click(window.get(), stamp);
    EXPECT_EQ(retried.size(), 2);
    ASSERT_TRUE(stamp->property("showing").toBool());
    QObject* popover = testing_support::searchByName(stamp, s("deliveryPopover"));
    ASSERT_TRUE(popover);
    // `showing` changes with the click, but `opened` becomes true once the popup's enter
    // transition is over, so it has to be waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 3000));
    // A popup's items live in the window's overlay and not under the stamp, so the search starts
    // at its content item.
    QQuickItem* popupItem = popover->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(popupItem);
    QStringList titles;
    for (QQuickItem* t : allNamed(popupItem, s("groupTitle")))
        titles.append(t->property("text").toString());
    EXPECT_EQ(titles, (QStringList{s("Read"), s("Delivered")}));
    QStringList details;
    for (QQuickItem* t : allNamed(popupItem, s("deliveryDetail")))
        details.append(t->property("text").toString());
    EXPECT_EQ(details, (QStringList{s("Their AI read it"), s("Saw it in Ombrel"), s("Their AI has it")}));
    EXPECT_EQ(named(popupItem, "deliverySummary")->property("text").toString(),
              s("Delivered to all 3, read by 2"));
    // A second click closes it.
    click(window.get(), stamp);
    // If the press closed the popup and the release opened it again, this would still be true.
    EXPECT_FALSE(stamp->property("showing").toBool());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 3000));

    // Opened again it is the same list; Escape closes it and the stamp hears
    // of it, and a click opens it once more.
    click(window.get(), stamp);
    ASSERT_TRUE(stamp->property("showing").toBool());
    // The same pointer shows that the list is kept between openings and not built anew.
    EXPECT_EQ(testing_support::searchByName(stamp, s("deliveryPopover")), popover);
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 3000));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    // Escape closes the popup without going through the stamp. Were `showing` left true, the next
    // click would merely clear it and the list would stay shut.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !stamp->property("showing").toBool(); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 3000));
    click(window.get(), stamp);
    EXPECT_TRUE(stamp->property("showing").toBool());
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 3000));
}

TEST_F(BubbleViews, OnlyLinksTheRuleOpensShowAndOpenThroughTheOpener) {
    QQuickItem* bubble = show("Bubble { objectName: 'piece'; width: 400 }");
    ASSERT_TRUE(bubble);
    Message m = note("See these", false);
    // Neither a local file nor the app's own scheme may show as a link in a message; of these
    // three the https one is left.
    m.links = QList<Link>{{s("file:///home/ann/.ssh/id_rsa"), s("key"), {}},
                          {s("ombrel://thread/x"), s("app"), {}},
                          {s("https://example.com/pr/7"), s("PR 7"), s("GitHub")}};
    bubble->setProperty("message", value(m));
    settle();
    QList<QQuickItem*> links = allNamed(bubble, s("bubbleLink"));
    // Stops here on an empty list, because first() below needs an element.
    ASSERT_EQ(links.size(), 1);
    QQuickItem* title = named(links.first(), "linkTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), s("PR 7"));
    click(window.get(), title);
    // The recording opener stands in for the browser and keeps what it was asked to open. The list
    // must hold exactly this URL, so a double open would fail too.
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(s("https://example.com/pr/7"))});

    // With only a file link, none shows and the text makes room for the stamp.
    m.links = QList<Link>{{s("file:///etc/passwd"), {}, {}}};
    bubble->setProperty("message", value(m));
    settle();
    EXPECT_TRUE(allNamed(bubble, s("bubbleLink")).isEmpty());
    // The refused link must not count as the lowest piece, or the stamp's room would be kept in
    // the wrong place.
    EXPECT_EQ(bubble->property("model").value<QObject*>()->property("last").toString(), s("text"));
}

TEST_F(BubbleViews, FoldingShowsTheBodyAndTheSummaryLine) {
    QQuickItem* bubble = show("Bubble { objectName: 'piece'; width: 400; plain: true; header: true }");
    ASSERT_TRUE(bubble);
    Message m = note("The summary", false);
    // A line for people replaces the summary as the main text in the plain view, so the summary
    // has somewhere to appear when unfolded.
    m.forPerson = s("For people");
    m.body = s("The whole body");
    bubble->setProperty("message", value(m));
    settle();
    EXPECT_EQ(named(bubble, "bubbleText")->property("text").toString(), s("For people"));
    EXPECT_FALSE(named(bubble, "bubbleBody")->isVisible());
    EXPECT_FALSE(named(bubble, "bubbleSummary")->isVisible());
    EXPECT_EQ(named(bubble, "foldText")->property("text").toString(), s("Full message"));
    EXPECT_EQ(named(bubble, "headerName")->property("text").toString(), s("ann"));
    EXPECT_EQ(named(bubble, "headerSuffix")->property("text").toString(), s("'s AI"));

    click(window.get(), named(bubble, "foldControl"));
    settle();
    EXPECT_TRUE(bubble->property("expanded").toBool());
    QQuickItem* body = named(bubble, "bubbleBody");
    QQuickItem* summary = named(bubble, "bubbleSummary");
    EXPECT_TRUE(body->isVisible());
    EXPECT_TRUE(summary->isVisible());
    // Tops are compared in the scene, giving the order text, body, summary from above.
    EXPECT_LT(sceneRect(named(bubble, "bubbleText")).top(), sceneRect(body).top());
    EXPECT_LT(sceneRect(body).top(), sceneRect(summary).top());
    EXPECT_EQ(named(bubble, "foldText")->property("text").toString(), s("Less"));
    // The text is the server's, shown as written.
    EXPECT_EQ(named(bubble, "bubbleText")->property("textFormat").toInt(), 0);

    bubble->setProperty("plain", false);
    settle();
    // Outside the plain view there is nothing to unfold, although the message still has a body and
    // was unfolded a moment ago.
    EXPECT_FALSE(named(bubble, "foldControl")->isVisible());
    EXPECT_EQ(named(bubble, "bubbleText")->property("text").toString(), s("The summary"));
}

TEST_F(BubbleViews, ThePickerOffersNoOneFirstAndReportsTheChoiceAsSpelled) {
    QQuickItem* picker = show("ReplyOwnerPicker { objectName: 'piece'; choices: [' @Ann ', 'bo']; owner: 'bo' }");
    ASSERT_TRUE(picker);
    QQuickItem* box = named(picker, "replyOwnerBox");
    ASSERT_TRUE(box);
    // Two choices plus "No one"; owner "bo" is the second choice and so index 2.
    EXPECT_EQ(box->property("count").toInt(), 3);
    EXPECT_EQ(box->property("currentIndex").toInt(), 2);
    EXPECT_EQ(box->property("currentText").toString(), s("@bo"));
    QSignalSpy picked(picker, SIGNAL(picked(QString)));
    // A combo box emits `activated` for a user's pick and not when its index is set from code, so
    // the signal is raised directly here.
    QMetaObject::invokeMethod(box, "activated", Q_ARG(int, 1));
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.first().first().toString(), s(" @Ann "));
    picker->setProperty("owner", QString());
    // The box still follows the owner after a pick; an empty owner means "No one".
    EXPECT_EQ(box->property("currentIndex").toInt(), 0);
    EXPECT_EQ(box->property("currentText").toString(), s("No one"));
}

TEST_F(BubbleViews, TheDayLineNamesTheDay) {
    QQuickItem* line = show("DayLine { objectName: 'piece'; width: 400 }");
    ASSERT_TRUE(line);
    line->setProperty("at", kAt);
    // `now` is handed in, so the label does not depend on the day the test runs.
    line->setProperty("now", kAt + 60);
    settle();
    EXPECT_EQ(named(line, "dayText")->property("text").toString(), s("Today"));
    line->setProperty("now", kAt + 86400);
    EXPECT_EQ(named(line, "dayText")->property("text").toString(), s("Yesterday"));
    // Centred in the full width.
    const QRectF pill = sceneRect(named(line, "dayPill"));
    EXPECT_NEAR(pill.center().x(), sceneRect(line).center().x(), 1);
}

// Ten recipients show their groups directly; eleven scroll in 320. Names
// show as written, "%1" included.
TEST_F(BubbleViews, TheDeliveryListScrollsFromElevenRecipients) {
    QQuickItem* list = show("DeliveryList { objectName: 'piece' }", 420, 700);
    ASSERT_TRUE(list);
    QList<Delivery> people;
    for (int i = 0; i < 9; ++i)
        people.append({QStringLiteral("p%1").arg(i), Tick::sent});
    // Added last but the one who has read it, so the name must come first on screen, in the Read
    // group.
    people.append({s("%1"), Tick::read, true, true});
    list->setProperty("ticker", value(Ticker{Tick::sent, people, false}));
    settle();
    QQuickItem* scroller = named(list, "deliveryScroller");
    QQuickItem* groups = named(list, "deliveryGroups");
    ASSERT_TRUE(scroller && groups);
    EXPECT_EQ(allNamed(list, s("deliveryRow")).size(), 10);
    // Up to ten recipients the scroller is as tall as its content and takes no drags.
    EXPECT_EQ(scroller->height(), groups->implicitHeight());
    EXPECT_LT(scroller->height(), 320);
    EXPECT_FALSE(scroller->property("interactive").toBool());
    EXPECT_EQ(allNamed(list, s("deliveryName")).first()->property("text").toString(), s("%1"));
    EXPECT_EQ(list->width(), 290);

    people.append({s("p9"), Tick::delivered});
    list->setProperty("ticker", value(Ticker{Tick::sent, people, false}));
    settle();
    EXPECT_EQ(scroller->height(), 320);
    // The list is taller than its scroller, since the parts outside it need room of their own.
    EXPECT_GT(list->implicitHeight(), 320 + 28);
    EXPECT_TRUE(scroller->property("interactive").toBool());
    QStringList titles;
    for (QQuickItem* title : allNamed(list, s("groupTitle")))
        titles.append(title->property("text").toString());
    // The order is fixed by the state, not by who was added first: most recipients here are
    // waiting, yet that group comes last.
    EXPECT_EQ(titles, (QStringList{s("Read"), s("Delivered"), s("Waiting")}));
}
