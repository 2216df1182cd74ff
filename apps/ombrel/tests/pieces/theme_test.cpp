// The theme's look: the desktop portal's colour scheme read from a stand-in
// portal on a private D-Bus daemon (dark, light, no preference, both
// nestings of the variant, a change while running, no portal), the palette
// the app started with as the fallback, the user's choice over both, and
// the application palette it drives. Also the look the Store applies, through
// the window facts, and people's colours from the Store.
#include "hub_process.h"
#include "pieces/ombrel_ui.h"
#include "qt_window_facts.h"
#include "store.h"
#include "pieces/system_look.h"
#include "pieces/theme.h"
#include "ui_support.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace ombrel;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// The Settings interface of a portal, answering Read with a scheme the test
// chose; none answers as a portal without the setting does.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // 1 asks for dark and 2 for light; 0 and unknown numbers state no preference. Set it before
    // the SystemLook is built, as the look reads it only once.
    std::optional<uint> scheme;
    bool nestedTwice = true;  // as Read has always answered; ReadOne nests once
    // Counts refused reads too, so 0 proves that nobody called.
    int reads = 0;

    // The value as QtDBus sends it. For 1, a single nesting is a variant holding the number 1, and
    // a double one is a variant holding a variant holding 1. Each QDBusVariant makes one layer on
    // the bus, while the QVariant around it is only Qt's container.
    static QVariant wrap(uint value, bool twice) {
        const QDBusVariant once(QVariant::fromValue(value));
        return twice ? QVariant::fromValue(QDBusVariant(QVariant::fromValue(once))) : QVariant::fromValue(once);
    }

public Q_SLOTS:
    // Called over the bus by its name and signature, so neither can change, the capital letter
    // included.
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        if (group != appearanceGroup || key != schemeKey || !scheme) {
            // Sending an error makes QtDBus drop the ordinary reply, so the empty value returned
            // next never reaches the caller.
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            return {};
        }
        const QVariant value = wrap(*scheme, nestedTwice);
        // Takes the outer QDBusVariant out of its QVariant, since the declared return type already
        // puts that layer on the bus.
        return value.value<QDBusVariant>();
    }
};

// A private D-Bus daemon for one test, and the stand-in portal on it when
// asked for.
class PrivateBus {
public:
    PrivateBus() {
        daemon.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking the daemon stays this process's child, so the destructor can end it. It
        // prints its address to standard output, where the constructor reads it.
        daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                             QStringLiteral("--print-address=1")});
        daemon.start();
        // Started is not yet ready: the address exists only once a whole line has arrived, and
        // waiting for it keeps the event loop running.
        if (!daemon.waitForStarted(10000) || !QTest::qWaitFor([&] { return daemon.canReadLine(); }, 10000)) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return;
        }
        address = QString::fromUtf8(daemon.readLine().trimmed());
        // Connection names hold for the whole process, and connecting under a known name returns
        // the existing connection. A new number for each bus keeps a test from getting a
        // connection to an earlier daemon.
        static int count = 0;
        const QString tag = QString::number(++count);
        // The client connection is for the look under test and the server one for the portal, so
        // calls and signals really cross the daemon between two peers.
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("client-") + tag));
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("server-") + tag));
        EXPECT_TRUE(client->isConnected());
        EXPECT_TRUE(server->isConnected());
        names = {QStringLiteral("client-") + tag, QStringLiteral("server-") + tag};
    }
    ~PrivateBus() {
        // A connection closes only when no QDBusConnection object refers to it any more, so the
        // two handles go before the disconnecting by name.
        client.reset();
        server.reset();
        for (const QString& name : names)
            QDBusConnection::disconnectFromBus(name);
        daemon.terminate();
        // Waits for the exit, as a QProcess destroyed while its program runs complains and kills
        // it.
        daemon.waitForFinished(10000);
    }

    // Call this before building the SystemLook, whose first read would otherwise find no portal.
    void offerPortal() {
        // The object comes before the service name, so whoever sees the name can already call
        // Read.
        ASSERT_TRUE(server->registerObject(portalPath, &portal, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server->registerService(portalService));
    }

    // Only sends the signal; it neither changes the scheme that Read answers nor waits for
    // delivery, so callers poll for the effect.
    void announce(const QString& group, const QString& key, uint value, bool twice) {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
        // The signal carries the value as one variant; some portals nest it.
        signal << group << key << (twice ? StandInPortal::wrap(value, true) : QVariant::fromValue(QDBusVariant(value)));
        ASSERT_TRUE(server->send(signal));
    }

    QProcess daemon;
    QString address;
    QStringList names;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<QDBusConnection> server;
    StandInPortal portal;
};

// Waits until the first read came back.
bool settled(const SystemLook& look) {
    // A read that failed counts as come back too; the test without a portal relies on that.
    return QTest::qWaitFor([&] { return look.readBack(); }, 10000);
}

TEST(SystemLook, ReadsThePortalsSchemeInEitherNesting) {
    const struct {
        std::optional<uint> scheme;  // none: the portal has no such setting
        bool twice;
        std::optional<bool> dark;
    } cases[] = {
        {1, true, true},  {1, false, true},  {2, true, false}, {2, false, false},
        {0, true, std::nullopt}, {0, false, std::nullopt}, {7, true, std::nullopt}, {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new daemon for each row, so no name, portal or late message is carried over from the
        // row before.
        PrivateBus bus;
        bus.portal.scheme = c.scheme;
        bus.portal.nestedTwice = c.twice;
        bus.offerPortal();
        SystemLook look(*bus.client);
        // The constructor must not block on the bus. The answer can be handled only once the event
        // loop runs, which first happens in settled().
        EXPECT_EQ(look.prefersDark(), std::nullopt) << "nothing is awaited";
        ASSERT_TRUE(settled(look));
        // In the message 99 stands for a missing setting, a number that no row uses.
        EXPECT_EQ(look.prefersDark(), c.dark) << "scheme " << c.scheme.value_or(99) << " nested twice " << c.twice;
    }
}

TEST(SystemLook, WithoutAPortalThereIsNoPreference) {
    PrivateBus bus;
    SystemLook look(*bus.client);
    QSignalSpy changed(&look, &SystemLook::changed);
    ASSERT_TRUE(settled(look));
    EXPECT_EQ(look.prefersDark(), std::nullopt);
    // Going from not yet known to no preference is no change, so nothing is announced.
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(bus.portal.reads, 0);

    // No bus at all.
    SystemLook nowhere(QDBusConnection(QStringLiteral("never-connected")));
    EXPECT_EQ(nowhere.prefersDark(), std::nullopt);
}

TEST(SystemLook, FollowsChangesWhileRunning) {
    PrivateBus bus;
    bus.portal.scheme = 2;
    bus.offerPortal();
    SystemLook look(*bus.client);
    ASSERT_TRUE(settled(look));
    ASSERT_EQ(look.prefersDark(), false);

    // Starts after the first read, whose change to light would otherwise be counted as well.
    QSignalSpy changed(&look, &SystemLook::changed);
    // Settings of other keys and groups come first, saying dark; they must
    // leave the look as it is. Signals of one sender arrive in order, so once
    // the last step's change has arrived, the earlier ones were handled too.
    bus.announce(appearanceGroup, QStringLiteral("accent-color"), 1, false);
    bus.announce(QStringLiteral("org.gnome.desktop.interface"), schemeKey, 1, false);
    // Each step differs from the one before, the first from the light look at the start, so each
    // has to bring exactly one change. Had one of the two foreign settings been taken for the
    // scheme, the look would have gone dark first, and the count at step one would be 2 instead of
    // 1.
    const struct {
        uint value;
        bool twice;
        std::optional<bool> dark;
    } steps[] = {
        {0, false, std::nullopt},
        {1, true, true},
        {2, false, false},
        {1, false, true},
        {2, true, false},
    };
    int expected = 0;
    for (const auto& step : steps) {
        bus.announce(appearanceGroup, schemeKey, step.value, step.twice);
        ++expected;
        ASSERT_TRUE(QTest::qWaitFor([&] { return look.prefersDark() == step.dark; }, 10000)) << step.value;
        EXPECT_EQ(changed.size(), expected) << step.value;
    }
    EXPECT_EQ(bus.portal.reads, 1) << "changes are not read again";
}

// The user's choice decides first, then a portal that states a preference, then the palette at the
// start. Portal value 0 and no portal at all both end in that last case, so each appears with a
// dark and a light start.
TEST(Theme, TheLookFromChoicePortalAndStartingPalette) {
    const struct {
        Appearance choice;
        std::optional<uint> portal;  // none: no portal on the bus
        // Whether the application's own palette was dark when it started.
        bool startDark;
        bool dark;
    } cases[] = {
        {Appearance::system, 1, false, true},
        {Appearance::system, 2, true, false},
        {Appearance::system, 0, true, true},
        {Appearance::system, 0, false, false},
        {Appearance::system, std::nullopt, true, true},
        {Appearance::system, std::nullopt, false, false},
        {Appearance::light, 1, true, false},
        {Appearance::dark, 2, false, true},
        {Appearance::dark, std::nullopt, false, true},
        {Appearance::light, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        PrivateBus bus;
        if (c.portal) {
            bus.portal.scheme = c.portal;
            bus.offerPortal();
        }
        auto* look = new SystemLook(*bus.client);
        Theme theme(look, c.startDark, false);
        // The theme deletes the look as its child. Being declared after the bus, the theme goes
        // first, so the look is gone before its connection closes.
        look->setParent(&theme);
        // Chosen before the portal's answer is handled, so in the row with light and portal value
        // 1 the late dark answer must not override the choice.
        theme.setChoice(c.choice);
        ASSERT_TRUE(settled(*look));
        EXPECT_EQ(theme.dark(), c.dark) << "choice " << int(c.choice) << " portal " << c.portal.value_or(99)
                                        << " started dark " << c.startDark;
        EXPECT_EQ(theme.canvas(), toColor(themeColor(ThemeColor::canvas, c.dark ? Look::dark : Look::light)));
    }
}

TEST(Theme, DrivesTheApplicationPaletteAndAnnouncesEachChange) {
    PrivateBus bus;
    bus.portal.scheme = 2;
    bus.offerPortal();
    auto* look = new SystemLook(*bus.client);
    // The last argument is true here, while the other tests that build a Theme pass false; this
    // one checks the application palette.
    Theme theme(look, false, true);
    look->setParent(&theme);
    ASSERT_TRUE(settled(*look));
    // Placed after the first read, so the counts below start at zero: one for the portal's signal,
    // one for the choice of light and one for the return to system.
    QSignalSpy changed(&theme, &Theme::changed);

    // A function rather than a value, because the palette has to be read anew after each change.
    const auto window = [] { return QGuiApplication::palette().color(QPalette::Window); };
    EXPECT_EQ(window(), QColor(255, 255, 255));
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Text), theme.ink());
    bus.announce(appearanceGroup, schemeKey, 1, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return theme.dark(); }, 10000));
    EXPECT_EQ(window(), QColor(25, 25, 25));
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Text), QColor(239, 239, 239));
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Highlight), QColor(189, 206, 193));
    EXPECT_EQ(changed.size(), 1);

    // The user's light look wins over the portal's dark.
    theme.setChoice(Appearance::light);
    EXPECT_EQ(window(), QColor(255, 255, 255));
    theme.setChoice(Appearance::light);
    EXPECT_EQ(changed.size(), 2) << "an equal choice changes nothing";
    theme.setChoice(Appearance::system);
    // Dark at once, without a wait: the portal's last answer was kept while the user's choice
    // covered it.
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(changed.size(), 3);
}

TEST(Theme, TheStoreAppliesItsAppearanceThroughTheWindowFacts) {
    testing_support::HubPlace place;
    // The same facts go to the Store and to the registration. That is the path by which a look set
    // in the Store reaches the one Theme instance, and it must outlive both, so it is declared
    // first.
    QtWindowFacts facts;
    Store store(&facts);
    QQmlEngine engine;
    registerOmbrelUi(engine, store, &facts);
    Theme& theme = Theme::instance();

    store.setAppearance(Appearance::dark);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor(25, 25, 25));
    store.setAppearance(Appearance::light);
    EXPECT_FALSE(theme.dark());
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor(255, 255, 255));
    // Goes round the Store, which still holds light, so the two disagree until the look is applied
    // again.
    theme.setChoice(Appearance::dark);
    store.applyAppearance();
    EXPECT_FALSE(theme.dark()) << "applying again restores the Store's choice";
}

TEST(Theme, SecondaryAndTertiaryTextAreTheInkDimmedInEitherLook) {
    // Without a SystemLook there is no portal to ask, so no bus is needed here.
    Theme theme(nullptr, false, false);
    QSignalSpy changed(&theme, &Theme::changed);
    const struct {
        Appearance choice;
        QColor ink;
    } looks[] = {{Appearance::dark, QColor(239, 239, 239)}, {Appearance::light, QColor(20, 20, 20)}};
    for (const auto& look : looks) {
        theme.setChoice(look.choice);
        EXPECT_EQ(theme.ink(), look.ink);
        // rgb() leaves the alpha out, so this compares the hue of the text alone and the dimming
        // is checked separately.
        EXPECT_EQ(theme.secondaryInk().rgb(), look.ink.rgb());
        EXPECT_EQ(theme.tertiaryInk().rgb(), look.ink.rgb());
        EXPECT_NEAR(theme.secondaryInk().alphaF(), 0.6, 0.005);
        // An alpha kept in 8 bits moves in steps of 1/255, about 0.004: 0.35 becomes 89/255, or
        // 0.349. The tolerance allows for one such step.
        EXPECT_NEAR(theme.tertiaryInk().alphaF(), 0.35, 0.005);
    }
    EXPECT_EQ(changed.size(), 2) << "bindings to the styles follow a change of look";
}

TEST(Theme, PeoplesColoursComeFromTheStore) {
    testing_support::HubPlace place;
    Store store;
    Theme theme(nullptr, false, false);
    // Without this the theme would not hear of the people set in the Store below.
    theme.follow(store);
    QSignalSpy people(&theme, &Theme::peopleChanged);
    const int before = theme.peopleGeneration();
    store.setPeople(People({QStringLiteral("sre"), QStringLiteral("api"), QStringLiteral("qa")}, QStringLiteral("me")));
    EXPECT_EQ(people.size(), 1);
    // Only that the number differs matters, not by how much.
    EXPECT_NE(theme.peopleGeneration(), before);
    EXPECT_EQ(theme.name(QStringLiteral("api")), toColor(HSB{355, 0.8, 0.44}));
    // The second argument picks another variant of the same person's colour: the hue stays 355,
    // while saturation and brightness change.
    EXPECT_EQ(theme.name(QStringLiteral("api"), 1), toColor(HSB{355, 0.9, 0.36}));
    // One's own name is matched without its leading @ and without regard to case, and gets the
    // plain ink; one's own dot gets the accent instead.
    EXPECT_EQ(theme.name(QStringLiteral("@ME")), theme.ink());
    EXPECT_EQ(theme.dot(QStringLiteral("me")), theme.accent());
    theme.setChoice(Appearance::dark);
    // No people are set again: the new look alone changes the colour, to the same hue of 355 but
    // paler and at full brightness, for a dark background.
    EXPECT_EQ(theme.name(QStringLiteral("api")), toColor(HSB{355, 0.3, 1.0}));
}

}  // namespace

#include "theme_test.moc"
