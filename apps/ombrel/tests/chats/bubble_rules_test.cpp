// What one message shows: the bubble's parts and the last of them, its
// labels and header, the stamp's texts and click, the tick's mark, colour and
// strokes, the delivery list's groups and details, and the reply owner's
// entries.
#include "bubble_rules.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// 2024-03-05 14:07 UTC.
constexpr double kAt = 1709647620;

// A null body or line for people means an absent one, and "" one that is present but empty; the
// tests need both. Despite the name it also builds messages written in person, when the last
// argument is true. The summary is always "Short", so that word in an expected text means the
// summary was chosen.
Message aiMessage(const char* body, const char* forPerson, std::optional<bool> inPerson = false) {
    return Message{.seq = 4, .from = s("ann"), .kind = s("note"), .summary = s("Short"), .body = opt(body),
                   .created = kAt, .forPerson = opt(forPerson), .inPerson = inPerson};
}

// Title and place are absent unless given, which is the case in which the link row has to fall
// back on other texts.
Link linkTo(const char* url, const char* title = nullptr, const char* where = nullptr) {
    return Link{s(url), opt(title), opt(where)};
}

}  // namespace

// One row per case the bubble tells apart. An empty line for people counts
// as none: it neither folds nor stands in for the summary.
TEST(BubbleValues, WhatABubbleShowsAndWhatComesLast) {
    // For an AI's message, the fold control appears when the view is plain and there is a
    // non-empty body or line for people. The body shows when it isn't empty and the view is either
    // not plain or unfolded. The summary gets its own line only when unfolded with a line for
    // people, since otherwise it is already the main text. Unfolding "Line" with "Body" thus shows
    // the line, summary and body, with the fold control last.
    const struct {
        const char* what;
        std::optional<bool> inPerson;
        bool plain;
        bool expanded;
        const char* body;
        const char* forPerson;
        bool showsBody, showsSummary, foldable;
        BubbleLast last;
        const char* text;
    } cases[] = {
        {"plain, line and body, folded", false, true, false, "Body", "Line", false, false, true, BubbleLast::fold, "Line"},
        {"plain, line and body, unfolded", false, true, true, "Body", "Line", true, true, true, BubbleLast::fold, "Line"},
        {"not plain, line and body", false, false, false, "Body", "Line", true, false, false, BubbleLast::body, "Short"},
        {"not plain, unfolded anyway", false, false, true, "Body", "Line", true, false, false, BubbleLast::body, "Short"},
        {"plain, summary only", false, true, false, nullptr, nullptr, false, false, false, BubbleLast::text, "Short"},
        {"not plain, summary only", false, false, false, nullptr, nullptr, false, false, false, BubbleLast::text, "Short"},
        {"plain, line only, folded", false, true, false, nullptr, "Line", false, false, true, BubbleLast::fold, "Line"},
        {"plain, line only, unfolded", false, true, true, nullptr, "Line", false, true, true, BubbleLast::fold, "Line"},
        {"plain, empty line only", false, true, false, nullptr, "", false, false, false, BubbleLast::text, "Short"},
        {"plain, empty line unfolded", false, true, true, nullptr, "", false, false, false, BubbleLast::text, "Short"},
        {"plain, empty line and body", false, true, true, "Body", "", true, false, true, BubbleLast::fold, "Short"},
        {"plain, empty body, line", false, true, false, "", "Line", false, false, true, BubbleLast::fold, "Line"},
        {"not plain, empty body", false, false, false, "", nullptr, false, false, false, BubbleLast::text, "Short"},
        {"absent in person is AI", std::nullopt, false, false, "Body", nullptr, true, false, false, BubbleLast::body,
         "Short"},
        {"in person, plain, unfolded", true, true, true, "Body", "Line", false, false, false, BubbleLast::text,
         "Short\nBody"},
        {"in person, not plain", true, false, false, "Body", nullptr, false, false, false, BubbleLast::text,
         "Short\nBody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Message m = aiMessage(c.body, c.forPerson, c.inPerson);
        // The second argument says whether the message is the user's own. It is false throughout
        // this table, so the sage background is left to its own test.
        const BubbleValues v = bubbleValues(m, false, c.plain, c.expanded);
        // An absent flag counts as an AI's message, not as one written in person.
        EXPECT_EQ(v.inPerson, c.inPerson.value_or(false));
        EXPECT_EQ(v.showsBody, c.showsBody);
        EXPECT_EQ(v.showsSummary, c.showsSummary);
        EXPECT_EQ(v.foldable, c.foldable);
        EXPECT_EQ(v.last, c.last);
        // The main text doesn't depend on the fold: the call takes no expanded flag, so unfolding
        // adds parts around a text that stays the same.
        EXPECT_EQ(mainText(m, c.plain), s(c.text));
    }
}

// Over every combination: in person nothing but the main text shows, an
// empty line for people reads exactly as an absent one, and a link that
// would not open reads as no link.
TEST(BubbleValues, OverEveryCombination) {
    // The loops compare results with one another instead of with a table, so a rule that holds for
    // every input is checked even for combinations that have no row above.
    for (bool plain : {false, true})
        for (bool expanded : {false, true})
            for (const char* body : {(const char*)nullptr, "", "Body"}) {
                // The qualified name is the test library's message builder, not the Message under
                // test. A dash marks an absent body, so that the trace tells it from an empty one.
                SCOPED_TRACE(testing::Message() << plain << expanded << (body ? body : "-"));
                for (const char* line : {(const char*)nullptr, "", "Line"}) {
                    // The message is both the user's own and in person, so it is on sage. Even
                    // with a body, a line for people and the view unfolded, there is no separate
                    // part to show and no fold control.
                    const BubbleValues v = bubbleValues(aiMessage(body, line, true), true, plain, expanded);
                    EXPECT_TRUE(v.onSage);
                    EXPECT_FALSE(v.showsBody || v.showsSummary || v.foldable);
                    EXPECT_EQ(v.last, BubbleLast::text);
                }
                const Message absent = aiMessage(body, nullptr);
                const Message empty = aiMessage(body, "");
                // The whole values are compared, so a part added to them later is held to this
                // rule as well.
                EXPECT_EQ(bubbleValues(empty, false, plain, expanded), bubbleValues(absent, false, plain, expanded));
                EXPECT_EQ(mainText(empty, plain), mainText(absent, plain));
                // A link that would not open changes nothing; one that
                // would is last unless the fold control follows it.
                for (const char* line : {(const char*)nullptr, "", "Line"})
                    for (std::optional<bool> inPerson : {std::optional<bool>(), std::optional<bool>(true)}) {
                        // The flag is absent or true here, so the link rule is checked for an AI's
                        // message and for one in person alike.
                        Message bare = aiMessage(body, line, inPerson);
                        Message local = bare;
                        // Neither a local file nor a mail address opens from a bubble, so the
                        // result must equal that of the message with no links at all.
                        local.links = QList<Link>{linkTo("file:///etc/hosts"), linkTo("mailto:a@b.example")};
                        Message web = bare;
                        web.links = QList<Link>{linkTo("file:///etc/hosts"), linkTo("https://example.com")};
                        const BubbleValues without = bubbleValues(bare, false, plain, expanded);
                        EXPECT_EQ(bubbleValues(local, false, plain, expanded), without);
                        // One of the two links survives. With a body in the plain view the message
                        // is foldable and the fold control stays last; with the same body outside
                        // the plain view, the links come last instead of the body.
                        const BubbleValues with = bubbleValues(web, false, plain, expanded);
                        EXPECT_EQ(with.links.size(), 1);
                        EXPECT_EQ(with.last, without.foldable ? BubbleLast::fold : BubbleLast::links);
                    }
            }
}

TEST(BubbleValues, OnSageOnlyForTheUsersOwnMessageInPerson) {
    // Both conditions must hold, and an absent in-person flag doesn't count as true.
    EXPECT_TRUE(bubbleValues(aiMessage(nullptr, nullptr, true), true, true, false).onSage);
    EXPECT_FALSE(bubbleValues(aiMessage(nullptr, nullptr, true), false, true, false).onSage);
    EXPECT_FALSE(bubbleValues(aiMessage(nullptr, nullptr, false), true, true, false).onSage);
    EXPECT_FALSE(bubbleValues(aiMessage(nullptr, nullptr, std::nullopt), true, true, false).onSage);
}

// Only links that would open are kept, in their order; the others count as
// unparseable, and with none left the last text carries the stamp.
TEST(BubbleValues, OnlyLinksTheRuleOpensAreKept) {
    // Only http and https links are kept. The scheme is matched without regard to case, but the
    // address keeps its spelling, as the HTTPS row shows. A space in the host or a missing scheme
    // is enough to leave a link out.
    const struct {
        const char* what;
        QList<Link> links;
        QStringList kept;
        BubbleLast last;
    } cases[] = {
        {"https kept", {linkTo("https://example.com/pr/1")}, {s("https://example.com/pr/1")}, BubbleLast::links},
        {"file left out", {linkTo("file:///etc/passwd")}, {}, BubbleLast::body},
        {"app link left out", {linkTo("ombrel://thread/t1")}, {}, BubbleLast::body},
        {"custom scheme left out", {linkTo("vscode://open?x=1")}, {}, BubbleLast::body},
        {"unparseable left out", {linkTo("http://exa mple.com")}, {}, BubbleLast::body},
        {"relative left out", {linkTo("/pr/1")}, {}, BubbleLast::body},
        {"order kept among others",
         {linkTo("http://a.example/1"), linkTo("file:/x"), linkTo("HTTPS://b.example/2")},
         {s("http://a.example/1"), s("HTTPS://b.example/2")},
         BubbleLast::links},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Message m = aiMessage("Body", nullptr);
        m.links = c.links;
        // The view isn't plain, so there is no fold control to take the last place: it falls to
        // the links or, with none kept, to the body.
        const BubbleValues v = bubbleValues(m, false, false, false);
        QStringList kept;
        for (const Link& l : v.links)
            kept.append(l.url);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(v.last, c.last);
    }
    // The fold control comes after the links, so it stays last.
    Message folded = aiMessage("Body", nullptr);
    // This time the view is plain and the body makes the message foldable, so the kept link loses
    // the last place.
    folded.links = QList<Link>{linkTo("https://example.com")};
    EXPECT_EQ(bubbleValues(folded, false, true, false).last, BubbleLast::fold);
    // With neither body nor links, the main text; the summary line when shown.
    Message line = aiMessage(nullptr, "Line");
    // The only link is dropped and there is no body. The line for people doesn't count outside the
    // plain view, so the summary is the main text and comes last.
    line.links = QList<Link>{linkTo("file:///tmp/x")};
    EXPECT_EQ(bubbleValues(line, false, false, false).last, BubbleLast::text);
}

TEST(BubbleLabels, KindLinkSupersededAndFold) {
    // One message is changed step by step through this test, so each expectation rests on what the
    // steps before it have set.
    Message m = aiMessage(nullptr, nullptr);
    EXPECT_EQ(kindLabel(m), std::nullopt);
    m.kind = s("question");
    EXPECT_EQ(kindLabel(m), (BubbleLabel{s("Asks"), s("questionmark.bubble"), 0.62}));
    m.needsDecision = true;
    // A needed decision outranks the kind: it replaces the question's label here, and gives the
    // plain note below a label it wouldn't otherwise have.
    EXPECT_EQ(kindLabel(m), (BubbleLabel{s("Needs a decision"), s("exclamationmark.bubble"), 0.62}));
    m.kind = s("note");
    EXPECT_EQ(kindLabel(m)->text, s("Needs a decision"));
    m.needsDecision = false;
    EXPECT_EQ(kindLabel(m), std::nullopt);

    // Replacing an earlier message decides first: with a replaced number present the label is the
    // correction, whether the linked flag is true, false or absent. Without one, only a flag that
    // is true gives the answer label.
    const BubbleLabel answer{s("Answer to linked question"), s("link"), 0.8};
    const BubbleLabel correction{s("Correction to linked answer"), s("arrow.triangle.2.circlepath"), 0.8};
    const struct {
        std::optional<bool> linked;
        std::optional<qint64> replaces;
        std::optional<BubbleLabel> label;
    } links[] = {
        {std::nullopt, std::nullopt, std::nullopt}, {false, std::nullopt, std::nullopt}, {true, std::nullopt, answer},
        {true, 3, correction},                      {false, 3, correction},              {std::nullopt, 3, correction},
    };
    for (const auto& c : links) {
        m.linkedAnswer = c.linked;
        m.replacesSeq = c.replaces;
        EXPECT_EQ(linkLabel(m), c.label);
    }
    // The last row left the message replacing number 3. Replacing another message doesn't make it
    // superseded; only a number in supersededBy does.
    EXPECT_EQ(supersededLabel(m), std::nullopt);
    m.supersededBy = 9;
    EXPECT_EQ(supersededLabel(m), (BubbleLabel{s("Superseded"), s("clock.arrow.circlepath"), 0.62}));

    // The argument says whether the message is unfolded now, and the label names what a click will
    // do next, so a folded message offers "Full message".
    EXPECT_EQ(foldLabel(false), (BubbleLabel{s("Full message"), s("chevron.down"), 0.6}));
    EXPECT_EQ(foldLabel(true), (BubbleLabel{s("Less"), s("chevron.up"), 0.6}));
}

TEST(BubbleLabels, LinkRowTexts) {
    // An empty place or title counts as absent. The place then falls back to the word "Link", and
    // the title to the address itself, so a link row is never blank.
    EXPECT_EQ(linkWhere(linkTo("https://x.example", "PR", "GitHub")), s("GitHub"));
    EXPECT_EQ(linkWhere(linkTo("https://x.example")), s("Link"));
    EXPECT_EQ(linkWhere(linkTo("https://x.example", nullptr, "")), s("Link"));
    EXPECT_EQ(linkTitle(linkTo("https://x.example", "PR")), s("PR"));
    EXPECT_EQ(linkTitle(linkTo("https://x.example")), s("https://x.example"));
    EXPECT_EQ(linkTitle(linkTo("https://x.example", "")), s("https://x.example"));
}

// The sender as the header names it; a name is shown as written, "%1"
// included.
TEST(BubbleLabels, HeaderNamesTheSender) {
    // The name and its suffix are separate parts, and the shade tells a person from an AI. For the
    // user's own messages the sender's name gives way to "You" or "Your". The "%1" row guards
    // against building the text with QString's arg, where a name of that form could be taken for a
    // placeholder.
    const struct {
        const char* from;
        bool mine;
        std::optional<bool> inPerson;
        HeaderName name;
    } cases[] = {
        {"me", true, true, {s("You"), QString(), Shade::person}},
        {"me", true, false, {s("Your"), s(" AI"), Shade::ai}},
        {"ann", false, false, {s("ann"), s("'s AI"), Shade::ai}},
        {"ann", false, std::nullopt, {s("ann"), s("'s AI"), Shade::ai}},
        {"Ann", false, true, {s("Ann"), QString(), Shade::person}},
        {"%1", false, false, {s("%1"), s("'s AI"), Shade::ai}},
    };
    for (const auto& c : cases) {
        Message m = aiMessage(nullptr, nullptr, c.inPerson);
        m.from = s(c.from);
        EXPECT_EQ(headerName(m, c.mine), c.name) << c.from;
    }
}

TEST(Stamp, WidthRoomStateAndClick) {
    // The text's width is rounded up and a tick adds 19, so 30.2 gives 31 alone and 50 with a
    // tick. The room is 6 more than the width in both cases: 56 and 37.
    EXPECT_EQ(stampWidth(30.2, false), 31);
    EXPECT_EQ(stampWidth(30.2, true), 50);
    EXPECT_EQ(stampWidth(30, true), 49);
    EXPECT_EQ(stampRoom(30.2, true), 56);
    EXPECT_EQ(stampRoom(30.2, false), 37);

    // A click retries only when the tick is failed and the ticker's last flag is true, and opens
    // the list only when there are deliveries to show. The deliveries also change the wording:
    // delivered without any says "every AI", with one it names ann, and read with two gives the
    // count.
    const struct {
        Ticker ticker;
        const char* state;
        StampClick click;
    } cases[] = {
        {{Tick::failed, {}, true}, "Not sent. Click to try again.", StampClick::retry},
        {{Tick::failed, {}, false}, "Not sent. Click to try again.", StampClick::nothing},
        {{Tick::sending, {}, false}, "Sending", StampClick::nothing},
        {{Tick::sent, {}, false}, "Sent. No AI has it yet.", StampClick::nothing},
        {{Tick::delivered, {}, false}, "Delivered to every AI", StampClick::nothing},
        {{Tick::read, {}, false}, "Read by everyone", StampClick::nothing},
        {{Tick::delivered, {{s("ann"), Tick::delivered}}, false}, "Delivered to ann's AI", StampClick::toggleList},
        {{Tick::read, {{s("ann"), Tick::read, true}, {s("bo"), Tick::read, false, true}}, false}, "Read by all 2",
         StampClick::toggleList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(stampState(c.ticker), s(c.state));
        EXPECT_EQ(stampClick(c.ticker), c.click);
        // The times are built with the same functions as elsewhere, so these lines check how time
        // and state are joined, not how a time is written. The help puts the full time and the
        // state on two lines, while the spoken text uses the short clock and a comma.
        EXPECT_EQ(stampHelp(kAt, c.ticker, kUS, s("UTC")), fullTime(kAt, kUS, s("UTC")) + u'\n' + s(c.state));
        EXPECT_EQ(stampSpoken(kAt, c.ticker, kUS, s("UTC")), clock(kAt, kUS, s("UTC")) + s(", ") + s(c.state));
    }
    // Without a ticker there is no state to report: the help is the time alone, and the spoken
    // text opens with "Sent" so that the time still makes sense when heard.
    EXPECT_EQ(stampClick(std::nullopt), StampClick::nothing);
    EXPECT_EQ(stampHelp(kAt, std::nullopt, kUS, s("UTC")), fullTime(kAt, kUS, s("UTC")));
    EXPECT_EQ(stampSpoken(kAt, std::nullopt, kUS, s("UTC")), s("Sent ") + clock(kAt, kUS, s("UTC")));
}

TEST(Ticks, MarkAndColourPerTickOnAndOffSage) {
    // A mark is either a named symbol with no strokes or one or two drawn checks without a symbol.
    // Delivered and read share the same mark, so colour alone tells them apart. On sage the ink
    // gives way to the accent's own text colour at the same strength, and read has a separate
    // colour there. A failed tick names no theme colour on either background.
    const struct {
        Tick tick;
        TickMark mark;
        TickColor plain;
        TickColor sage;
    } cases[] = {
        {Tick::failed, {s("exclamationmark.circle"), 0, QSizeF(11, 11)}, {std::nullopt, 1}, {std::nullopt, 1}},
        {Tick::sending, {s("clock"), 0, QSizeF(10, 10)}, {ThemeColor::ink, 0.42}, {ThemeColor::onAccent, 0.42}},
        {Tick::sent, {QString(), 1, QSizeF(11, 8)}, {ThemeColor::ink, 0.42}, {ThemeColor::onAccent, 0.42}},
        {Tick::delivered, {QString(), 2, QSizeF(15.4, 8)}, {ThemeColor::ink, 0.42}, {ThemeColor::onAccent, 0.42}},
        {Tick::read, {QString(), 2, QSizeF(15.4, 8)}, {ThemeColor::readTick, 1}, {ThemeColor::readTickOnSage, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.tick));
        EXPECT_EQ(tickMark(c.tick), c.mark);
        EXPECT_EQ(tickColor(c.tick, false), c.plain);
        EXPECT_EQ(tickColor(c.tick, true), c.sage);
    }
}

TEST(Ticks, StrokesOfTheWorkedExample) {
    // The points are products of fractions that binary numbers can't hold exactly, so each
    // coordinate is compared within a tiny tolerance.
    const auto near = [](QPointF a, QPointF b) { return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9; };
    const auto expectStroke = [&](const TickStroke& got, QPointF a, QPointF b, QPointF c) {
        EXPECT_TRUE(near(got.start, a)) << got.start.x() << "," << got.start.y();
        EXPECT_TRUE(near(got.bottom, b)) << got.bottom.x() << "," << got.bottom.y();
        EXPECT_TRUE(near(got.end, c)) << got.end.x() << "," << got.end.y();
    };
    const QList<TickStroke> one = tickStrokes(QRectF(0, 0, 11, 8), 1);
    // A wrong count ends the test here, before the index below could reach past the end of the
    // list.
    ASSERT_EQ(one.size(), 1);
    // A check starts at the left edge at 55% of the height (4.4 of 8), turns at 35% of the width
    // and 95% of the height (3.85 and 7.6), and ends at the right edge at 5% of the height.
    expectStroke(one[0], {0, 4.4}, {3.85, 7.6}, {11, 0.4});

    const QList<TickStroke> two = tickStrokes(QRectF(0, 0, 15.4, 8), 2);
    ASSERT_EQ(two.size(), 2);
    expectStroke(two[0], {0, 4.4}, {3.85, 7.6}, {11, 0.4});
    // The second check is the first moved right by 4.4, so its turn goes from 3.85 to 8.25 and its
    // end from 11 to 15.4. Its short arm starts 45% of the way down, though: 4.4 + 0.45 × 3.85 =
    // 6.1325 across and 4.4 + 0.45 × 3.2 = 5.84 down.
    expectStroke(two[1], {6.1325, 5.84}, {8.25, 7.6}, {15.4, 0.4});

    // Moved with the rectangle; one check fills any width; none draws nothing.
    const QList<TickStroke> moved = tickStrokes(QRectF(10, 20, 40, 8), 1);
    // The fractions apply inside the rectangle and its corner is added afterwards: the turn is at
    // 10 + 0.35 × 40 = 24 across and 20 + 7.6 = 27.6 down.
    expectStroke(moved[0], {10, 24.4}, {24, 27.6}, {50, 20.4});
    EXPECT_TRUE(tickStrokes(QRectF(0, 0, 11, 8), 0).isEmpty());
}

TEST(Deliveries, GroupsInFixedOrderLeavingEmptyOnesOut) {
    const Delivery ann{s("ann"), Tick::sent};
    const Delivery bo{s("bo"), Tick::read, true, true};
    const Delivery cy{s("cy"), Tick::delivered};
    const Delivery di{s("di"), Tick::read, false, true};
    // The input is out of group order on purpose. Groups come out as read, delivered, waiting, and
    // within a group the people keep their order from the input, so bo stays ahead of di. The two
    // flags, which differ between bo and di, play no part in the grouping.
    const auto groups = deliveryGroups({ann, bo, cy, di});
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0], (DeliveryGroup{Tick::read, s("Read"), {bo, di}}));
    EXPECT_EQ(groups[1], (DeliveryGroup{Tick::delivered, s("Delivered"), {cy}}));
    EXPECT_EQ(groups[2], (DeliveryGroup{Tick::sent, s("Waiting"), {ann}}));

    // Everyone has read it: the one group.
    EXPECT_EQ(deliveryGroups({bo, di}), (QList<DeliveryGroup>{{Tick::read, s("Read"), {bo, di}}}));
    // Nobody has read it, so the read group is left out instead of being listed empty.
    EXPECT_EQ(deliveryGroups({ann, cy}).size(), 2);
    EXPECT_TRUE(deliveryGroups({}).isEmpty());
}

TEST(Deliveries, DetailOfEachDelivery) {
    // The two flags count only once the tick is read. The first says that the AI read it, the
    // second that the person saw it, and without the first the text says the person saw it,
    // whatever the second is. A delivered message ignores both, and all the earlier or failed
    // states share one text.
    const struct {
        Delivery delivery;
        const char* detail;
    } cases[] = {
        {{s("a"), Tick::delivered}, "Their AI has it"},
        {{s("a"), Tick::delivered, false, true}, "Their AI has it"},
        {{s("a"), Tick::read, true, true}, "Their AI read it, they saw it"},
        {{s("a"), Tick::read, true, false}, "Their AI read it"},
        {{s("a"), Tick::read, false, true}, "Saw it in Ombrel"},
        {{s("a"), Tick::read, false, false}, "Saw it in Ombrel"},
        {{s("a"), Tick::sent}, "Their AI gets it when it is on"},
        {{s("a"), Tick::sending}, "Their AI gets it when it is on"},
        {{s("a"), Tick::failed}, "Their AI gets it when it is on"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deliveryDetail(c.delivery), s(c.detail)) << c.detail;
}

TEST(Deliveries, TenShowDirectlyElevenScroll) {
    // Ten deliveries are the most that show without scrolling, so the two sides of that limit are
    // tested along with an empty and a long list.
    EXPECT_FALSE(deliveriesScroll(0));
    EXPECT_FALSE(deliveriesScroll(10));
    EXPECT_TRUE(deliveriesScroll(11));
    EXPECT_TRUE(deliveriesScroll(40));
}

TEST(ReplyOwner, NoOneFirstThenEachChoiceNormalized) {
    // "No one" is offered even when there are no choices, with an empty owner as its value.
    EXPECT_EQ(replyOwnerEntries({}), (QList<OwnerEntry>{{s("No one"), QString()}}));
    // The label is trimmed, lower-cased and given a single @, so " @Ann " reads "@ann". The value
    // behind it stays exactly the choice passed in, spaces and capital included. A name such as
    // "%1" gets through unharmed here too.
    EXPECT_EQ(replyOwnerEntries({s(" @Ann "), s("bo"), s("%1")}),
              (QList<OwnerEntry>{
                  {s("No one"), QString()}, {s("@ann"), s(" @Ann ")}, {s("@bo"), s("bo")}, {s("@%1"), s("%1")}}));
}
