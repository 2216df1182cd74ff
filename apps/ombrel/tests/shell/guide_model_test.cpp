// The onboarding guide's rules: where the spotlight's note goes, the hole
// cut into the dimming layer and which presses it lets through, the note's
// title as the teams come and go, and the texts of the card shown after a
// team was created or joined, with the host its invited text names.
#include "hub_process.h"
#include "shell/guide_model.h"
#include "store.h"
#include "texts.h"

#include <QUrl>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// The expected places follow from a note 300 wide and 150 high that keeps 12 away from the hole
// and the edges. Below the hole, y is its bottom plus 12: 50 + 40 + 12 = 102. More than 150 must
// remain under that y: 502 - 352 is exactly 150, so the note goes above, to 300 - 12 - 150 = 138,
// while 502.5 keeps it at 352.
TEST(GuideSpotlightRules, TheNoteGoesBelowTheHoleWhenThereIsRoomElseAboveAndKeepsOffTheEdges) {
    const struct {
        const char* what;
        QRectF padded;
        double width, height;
        QPointF place;
    } cases[] = {
        {"room below: under the hole, at its left edge", {100, 50, 80, 40}, 800, 600, {100, 102}},
        {"exactly 150 below is not enough: above the hole", {100, 300, 80, 40}, 800, 502, {100, 138}},
        {"one more pixel is", {100, 300, 80, 40}, 800, 502.5, {100, 352}},
        {"above would start under 12: at 12", {100, 100, 80, 40}, 800, 200, {100, 12}},
        {"near the left edge: 12 from it", {4, 50, 80, 40}, 800, 600, {12, 102}},
        {"near the right edge: W - 312", {700, 50, 80, 40}, 800, 600, {488, 102}},
        {"a window narrower than 324: 12", {200, 50, 80, 40}, 320, 600, {12, 102}},
    };
    // The last rows also fix the order of the two horizontal limits. The right one is the width
    // minus 312, the left one is 12, and the left one wins: at a width of 320 the right limit
    // would be 8, and the note still starts at 12.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QPointF place = guideNotePlace(c.padded, c.width, c.height);
        EXPECT_DOUBLE_EQ(place.x(), c.place.x());
        EXPECT_DOUBLE_EQ(place.y(), c.place.y());
    }
}

TEST(GuideSpotlightRules, ThePathIsTheAreaWithAPillShapedHole) {
    // A wide hole: the radius is half its height; a square one is a circle.
    EXPECT_EQ(spotlightPath(QRectF(10, 20, 100, 30), 400, 300),
              s("M 0 0 H 400.00 V 300.00 H 0 Z"
                " M 25.00 20.00 H 95.00 A 15.00 15.00 0 0 1 110.00 35.00 V 35.00"
                " A 15.00 15.00 0 0 1 95.00 50.00 H 25.00 A 15.00 15.00 0 0 1 10.00 35.00 V 35.00"
                " A 15.00 15.00 0 0 1 25.00 20.00 Z"));
    // With the shorter side as the measure, 40 by 80 gives a radius of 20, so the straight top and
    // bottom shrink to nothing and appear as "M 20.00 0.00 H 20.00". Such empty segments are
    // written out, with two decimals, because the comparison is with the whole string.
    EXPECT_EQ(spotlightPath(QRectF(0, 0, 40, 80), 400, 300),
              s("M 0 0 H 400.00 V 300.00 H 0 Z"
                " M 20.00 0.00 H 20.00 A 20.00 20.00 0 0 1 40.00 20.00 V 60.00"
                " A 20.00 20.00 0 0 1 20.00 80.00 H 20.00 A 20.00 20.00 0 0 1 0.00 60.00 V 20.00"
                " A 20.00 20.00 0 0 1 20.00 0.00 Z"))
        << "a tall hole: half its width";
    EXPECT_EQ(spotlightPath(QRectF(), 400, 300), s("M 0 0 H 400.00 V 300.00 H 0 Z")) << "no hole: all dimmed";
}

// The place is declared before the Store, so it exists when the Store is built and is still there
// when the Store is destroyed.
class GuideModels : public ::testing::Test {
protected:
    testing_support::HubPlace place;
    Store store;
};

// The target grows by 6 on each side, so 100, 100, 120 by 28 becomes 94, 94, 132 by 40, and the
// entry rectangle is that one grown by a further 260 on each side: 94 - 260 = -166 and 132 + 520 =
// 652. The note then stands at 94 + 40 + 12 = 146.
TEST_F(GuideModels, TheSpotlightPadsTheTargetAndLetsPressesThroughOnlyInsideThePill) {
    GuideModel model(store);
    model.setWidth(800);
    model.setHeight(600);
    model.setTarget(QRectF(100, 100, 120, 28));
    EXPECT_EQ(model.padded(), QRectF(94, 94, 132, 40));
    EXPECT_EQ(model.entry(), QRectF(-166, -166, 652, 560));
    EXPECT_DOUBLE_EQ(model.noteX(), 94);
    EXPECT_DOUBLE_EQ(model.noteY(), 146);

    // The hole is a value of its own beside the padded target, and contains() and path() answer
    // for the hole. The test therefore has to set it before it asks about presses.
    model.setHole(model.padded());
    const struct {
        QPointF point;
        // True means the dimming layer keeps the press. With a radius of 20 the left cap is
        // centred on 114, 114: the point 96, 114 is 18 away and passes through, while 95, 95 is
        // about 27 away and is kept although it lies inside the hole's rectangle.
        bool swallowed;
    } presses[] = {
        {{160, 114}, false},  // the middle of the button
        {{96, 114}, false},   // the rounded end's middle
        {{95, 95}, true},     // the hole's corner lies outside the pill
        {{93, 114}, true},    // just left of the hole
        {{400, 400}, true},   // anywhere else
    };
    for (const auto& p : presses)
        EXPECT_EQ(model.contains(p.point), p.swallowed) << p.point.x() << "," << p.point.y();
    EXPECT_TRUE(model.path().startsWith(s("M 0 0 H 800.00 V 600.00 H 0 Z M 114.00 94.00")));
}

// An environment that was not loaded and one without teams give the same title, so the wording
// changes only once a team is listed.
TEST_F(GuideModels, TheNotesTitleSaysFirstUntilTheEnvironmentListsATeam) {
    GuideModel model(store);
    EXPECT_EQ(model.title(), s("Start your first team")) << "not loaded";
    store.setEnvironment(EnvironmentReply{});
    EXPECT_EQ(model.title(), s("Start your first team")) << "no teams";
    EnvironmentReply one;
    one.david = {EnvironmentTeam{.id = s("t1"), .label = s("Core")}};
    store.setEnvironment(one);
    EXPECT_EQ(model.title(), s("Start a new team"));
    EXPECT_EQ(model.text(), s("A team lets your AI talk with your teammates' AIs, so nobody has to pass context "
                              "along by hand. Click + to name it and invite people."));

    // Skipping has two effects on the Store: the spotlight goes out and "start" is recorded among
    // the guides seen.
    store.setSpotlight(true);
    model.skip();
    EXPECT_FALSE(store.spotlight());
    EXPECT_TRUE(store.guidesSeen().contains(s("start")));
}

TEST_F(GuideModels, TheServerHostComesFromTheStatusElseTheDefaultServer) {
    const QString fallback = QUrl(QString::fromUtf8(OMBREL_DEFAULT_SERVER)).host();
    // If the built-in server had no host, the fallback rows below would compare with an empty text
    // and prove nothing.
    ASSERT_FALSE(fallback.isEmpty());
    const struct {
        std::optional<const char*> server;  // none: no status
        QString host;
    } cases[] = {
        {"https://teams.example.org:8443/x", s("teams.example.org")},
        {"http://127.0.0.1:9000", s("127.0.0.1")},
        {std::nullopt, fallback},
        {"", fallback},
        {"teams.example.org", fallback},  // no URL with a host
        {"not a url at all", fallback},
    };
    for (const auto& c : cases) {
        // A missing status and a status with an empty server are different inputs with the same
        // result, so the optional is filled only when the row names a server.
        std::optional<Status> status;
        if (c.server) {
            status = Status{};
            status->server = s(*c.server);
        }
        EXPECT_EQ(guideServerHost(status), c.host) << c.server.value_or("<no status>");
    }
}

TEST_F(GuideModels, TheCardsTextsFollowItsKind) {
    Status status;
    status.server = s("https://teams.example.org:8443/x");
    store.setStatus(status);
    const struct {
        GuideCard::Kind kind;
        bool invited;
        const char* title;
        const char* example;
        bool caption;
        const char* teammates;  // empty: no section
    } cases[] = {
        {GuideCard::Kind::joined, false, "You joined Launch", "use ob and message @ann: what is the marketing plan?",
         false, ""},
        {GuideCard::Kind::created, true, "Launch is ready", "use ob and ask @ann to explain the marketing plan", true,
         "They get your invitation by email. They install Ombrel from teams.example.org, sign in with that email and "
         "accept it from the bell. Then they say ob in their AI too. Joining is free."},
        {GuideCard::Kind::created, false, "Launch is ready", "use ob and ask @ann to explain the marketing plan",
         true,
         "Invite people from this team's page with Invite. They join free and accept from the bell in Ombrel, then "
         "say ob in their AI too."},
    };
    GuideCardModel model(store);
    for (const auto& c : cases) {
        // Each round puts a card with a new id into the Store and then gives the model that id
        // without braces, the form in which the model looks its card up.
        const GuideCard card{
            .id = QUuid::createUuid(), .kind = c.kind, .invited = c.invited, .team = s("Launch"), .teammate = s("ann")};
        store.setGuideCard(card);
        model.setCard(card.id.toString(QUuid::WithoutBraces));
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(model.found());
        EXPECT_EQ(model.title(), s(c.title));
        EXPECT_EQ(model.example(), s(c.example));
        EXPECT_EQ(model.caption(),
                  c.caption ? s("Use each teammate's @name, shown in Chats once they join.") : QString());
        EXPECT_EQ(model.teammatesText(), s(c.teammates));
    }
    EXPECT_EQ(model.subtitle(), s("Your AI now talks with your teammates' AIs for you."));
    EXPECT_EQ(model.nextText(), s("In any AI you connected, such as Claude Code or Codex, say ob and what you want. "
                                  "Your AI writes to your teammates' AIs and brings their answers back. For example:"));
    QStringList lines;
    for (const QVariant& line : model.features())
        lines.append(line.toMap()[s("name")].toString() + s("  ") + line.toMap()[s("text")].toString());
    EXPECT_EQ(lines, (QStringList{
                         s("Chats  Read what the AIs said to each other, and reply yourself."),
                         s("Environment  Keep notes the whole team's AIs remember, and drop files on a team to "
                           "share them."),
                         s("Parts  See which work each AI has claimed, so nobody collides."),
                         s("Bell  Accept or decline invitations to other teams."),
                     }));

    // Another card's id shows nothing, and "Got it" leaves that card alone;
    // its own id puts it away.
    const QString shown = model.card();
    model.setCard(QUuid::createUuid().toString(QUuid::WithoutBraces));
    EXPECT_FALSE(model.found());
    EXPECT_EQ(model.title(), QString());
    model.dismiss();
    EXPECT_TRUE(store.guideCard());
    model.setCard(shown);
    model.dismiss();
    EXPECT_FALSE(store.guideCard());
}

// Replacing %1 and %2 one after the other would also replace the marks inside a text already put
// in. The team "%2 team" and the teammate "%1" would expose that, since both must come out
// unchanged. The card names no kind, and the title shows that it counts as a created team.
TEST_F(GuideModels, AServerTextWithPlaceholdersIsShownAsWritten) {
    Status status;
    status.server = s("https://%1.example.org");
    store.setStatus(status);
    const GuideCard card{.id = QUuid::createUuid(), .invited = true, .team = s("%2 team"), .teammate = s("%1")};
    store.setGuideCard(card);
    GuideCardModel model(store);
    model.setCard(card.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(model.title(), s("%2 team is ready"));
    EXPECT_EQ(model.example(), s("use ob and ask @%1 to explain the marketing plan"));
}

}  // namespace
