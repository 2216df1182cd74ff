// The colours: HSB to RGB, the palette and theme values in both looks, and
// the colours of people's names and dots.
#include "colors.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace ombrel;

namespace {

void expectRgb(const Rgb& got, double r, double g, double b, const char* what) {
    EXPECT_NEAR(got.red, r, 1e-9) << what;
    EXPECT_NEAR(got.green, g, 1e-9) << what;
    EXPECT_NEAR(got.blue, b, 1e-9) << what;
}

QStringList names(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* n : list)
        out.append(QString::fromUtf8(n));
    return out;
}

// WCAG's contrast ratio of two opaque colours, 1 to 21.
double contrast(const HSB& a, const HSB& b) {
    const auto luminance = [](const HSB& c) {
        const Rgb rgb = c.rgb();
        const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(rgb.red) + 0.7152 * linear(rgb.green) + 0.0722 * linear(rgb.blue);
    };
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

TEST(HSB, ConvertsByTheSixSectorsForAnyHue) {
    const struct {
        HSB hsb;
        double r, g, b;
        const char* what;
    } cases[] = {
        {{120, 1, 1}, 0, 1, 0, "green"},
        {{480, 1, 1}, 0, 1, 0, "480 wraps to 120"},
        {{-240, 1, 1}, 0, 1, 0, "-240 wraps to 120"},
        {{0, 1, 1}, 1, 0, 0, "red"},
        {{360, 1, 1}, 1, 0, 0, "360 is 0"},
        {{-360, 1, 1}, 1, 0, 0, "-360 is 0"},
        {{60, 1, 1}, 1, 1, 0, "sector 1 starts at yellow"},
        {{90, 1, 1}, 0.5, 1, 0, "sector 1"},
        {{180, 1, 0.5}, 0, 0.5, 0.5, "sector 3 at half brightness"},
        {{240, 1, 1}, 0, 0, 1, "blue"},
        {{300, 1, 1}, 1, 0, 1, "magenta"},
        {{330, 1, 1}, 1, 0, 0.5, "sector 5"},
        {{359.999999, 1, 1}, 1, 0, 0, "just below 360 stays in sector 5"},
        {{210, 0, 0.3}, 0.3, 0.3, 0.3, "no saturation: three equal parts"},
        {{45, 0.5, 0.8}, 0.8, 0.7, 0.4, "a mixed colour"},
    };
    for (const auto& c : cases) {
        const Rgb rgb = c.hsb.rgb();
        EXPECT_NEAR(rgb.red, c.r, 1e-6) << c.what;
        EXPECT_NEAR(rgb.green, c.g, 1e-6) << c.what;
        EXPECT_NEAR(rgb.blue, c.b, 1e-6) << c.what;
    }
}

TEST(Palette, TheAccentIsPaleSage) {
    expectRgb(palette::accent().rgb(), 189 / 255.0, 206 / 255.0, 193 / 255.0, "accent");
    expectRgb(themeColor(ThemeColor::readTickOnSage, Look::light).rgb(), 0.069, 0.46, 0.1993333333333334,
              "read tick on sage");
    EXPECT_EQ(palette::hues(), (QList<double>{210, 145, 270, 28, 330, 180, 48, 355}));
}

TEST(Theme, EveryNamedColourInBothLooks) {
    // Greys n of 255 in light and dark; -1 marks a colour that is not grey.
    const struct {
        ThemeColor color;
        const char* name;
        int light, dark;
    } greys[] = {
        {ThemeColor::canvas, "canvas", 255, 25},
        {ThemeColor::sidebar, "sidebar", 249, 33},
        {ThemeColor::bubble, "bubble", 241, 42},
        {ThemeColor::ink, "ink", 20, 239},
        {ThemeColor::accent, "accent", -1, -1},
        {ThemeColor::accentText, "accentText", -1, -1},
        {ThemeColor::switchOn, "switchOn", -1, -1},
        {ThemeColor::onAccent, "onAccent", 20, 20},
        {ThemeColor::readTick, "readTick", -1, -1},
        {ThemeColor::readTickOnSage, "readTickOnSage", -1, -1},
        {ThemeColor::field, "field", 255, 33},
        {ThemeColor::fieldStroke, "fieldStroke", 227, 56},
        {ThemeColor::fieldFocus, "fieldFocus", 171, 94},
        {ThemeColor::card, "card", 249, 33},
        {ThemeColor::cardStroke, "cardStroke", 235, 51},
        {ThemeColor::control, "control", 58, 229},
        {ThemeColor::controlFill, "controlFill", 58, 69},
        {ThemeColor::selection, "selection", 234, 48},
    };
    ASSERT_EQ(allThemeColors().size(), qsizetype(std::size(greys)));
    for (qsizetype i = 0; i < allThemeColors().size(); ++i) {
        const auto& g = greys[i];
        EXPECT_EQ(allThemeColors()[i], g.color) << "order at " << i;
        EXPECT_EQ(text(g.color), QString::fromUtf8(g.name));
        if (g.light < 0)
            continue;
        const double light = g.light / 255.0;
        const double dark = g.dark / 255.0;
        expectRgb(themeColor(g.color, Look::light).rgb(), light, light, light, g.name);
        expectRgb(themeColor(g.color, Look::dark).rgb(), dark, dark, dark, g.name);
    }
    for (const Look look : {Look::light, Look::dark}) {
        EXPECT_EQ(themeColor(ThemeColor::switchOn, look), palette::accent());
        EXPECT_EQ(themeColor(ThemeColor::accent, look), palette::accent());
        EXPECT_EQ(themeColor(ThemeColor::readTickOnSage, look), (HSB{140, 0.85, 0.46}));
    }
    EXPECT_EQ(themeColor(ThemeColor::readTick, Look::light), (HSB{140, 0.85, 0.46}));
    EXPECT_EQ(themeColor(ThemeColor::readTick, Look::dark), (HSB{134, 0.32, 0.86}));
}

// The note editor's kinds: the picked one is told from the others (drawn
// in the bubble's grey) at a glance, and its label reads on it, in either
// look; in the dark look it once was barely darker than the rest.
TEST(Palette, ThePickedSegmentStandsApartInBothLooks) {
    for (const Look look : {Look::light, Look::dark}) {
        const char* name = look == Look::dark ? "dark" : "light";
        const HSB picked = palette::pickedSegment().in(look);
        EXPECT_GE(contrast(picked, themeColor(ThemeColor::bubble, look)), 3.0) << name;
        EXPECT_GE(contrast(picked, themeColor(ThemeColor::canvas, look)), 3.0) << name;
        EXPECT_GE(contrast(palette::onPickedSegment().in(look), picked), 4.5) << name;
        // The unpicked segments' label, the ink, reads on theirs.
        EXPECT_GE(contrast(themeColor(ThemeColor::ink, look), themeColor(ThemeColor::bubble, look)), 4.5) << name;
    }
}

// Text and symbols that act ("Invite", "Add someone", a link, "Show",
// "Unlink") are drawn in the accent's hue and read on every surface they sit
// on, in both looks; the pale accent itself stays for fills and marks, where
// it would not read as text on the light look.
TEST(Theme, AccentTextReadsOnEverySurfaceInBothLooks) {
    const HSB accent = palette::accent();
    EXPECT_LT(contrast(accent, themeColor(ThemeColor::canvas, Look::light)), 2.0) << "the accent is too pale for text";
    const ThemeColor surfaces[] = {ThemeColor::canvas, ThemeColor::sidebar, ThemeColor::card,
                                   ThemeColor::bubble, ThemeColor::field,   ThemeColor::selection};
    const struct {
        Look look;
        const char* name;
        double lowest;  // the ratio on the weakest surface, to two places
    } looks[] = {{Look::light, "light", 5.09}, {Look::dark, "dark", 8.02}};
    for (const auto& l : looks) {
        const HSB ink = themeColor(ThemeColor::accentText, l.look);
        EXPECT_DOUBLE_EQ(ink.h, accent.h) << l.name << ": the accent's own hue";
        EXPECT_GT(ink.s, 0.0) << l.name;
        double lowest = 21;
        for (const ThemeColor surface : surfaces) {
            const double ratio = contrast(ink, themeColor(surface, l.look));
            EXPECT_GE(ratio, 4.5) << l.name << " on " << text(surface).toStdString();
            lowest = std::min(lowest, ratio);
        }
        EXPECT_NEAR(lowest, l.lowest, 0.005) << l.name;
    }
    // The light look's, in 8-bit sRGB: 64, 107, 74.
    const Rgb light = themeColor(ThemeColor::accentText, Look::light).rgb();
    EXPECT_EQ(std::lround(light.red * 255), 64);
    EXPECT_EQ(std::lround(light.green * 255), 107);
    EXPECT_EQ(std::lround(light.blue * 255), 74);
}

TEST(PeopleColours, HuesBySlotAndByHashForStrangers) {
    const People people(names({"sre", "api", "qa"}), QStringLiteral("me"));
    EXPECT_EQ(personHue(people, QStringLiteral("api")), 355);
    EXPECT_EQ(personHue(people, QStringLiteral("qa")), 210);
    EXPECT_EQ(personHue(people, QStringLiteral("sre")), 145);
    // Any written form of a known name.
    EXPECT_EQ(personHue(people, QStringLiteral("@API ")), 355);
    // Not among the names: the hue at its hash's slot, which may be taken.
    const QString stranger = QStringLiteral("zed");
    EXPECT_EQ(personHue(people, stranger), palette::hues()[int(stableHash(stranger) & 7)]);
}

TEST(PeopleColours, NamesByShadeAndLook) {
    const People people(names({"sre", "api", "qa"}), QStringLiteral("@Me"));
    const struct {
        Shade shade;
        Look look;
        double s, b;
    } cases[] = {
        {Shade::person, Look::light, 0.8, 0.44},
        {Shade::person, Look::dark, 0.3, 1.0},
        {Shade::ai, Look::light, 0.9, 0.36},
        {Shade::ai, Look::dark, 0.5, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameColor(people, QStringLiteral("api"), c.shade, c.look), (HSB{355, c.s, c.b}));
        // The user, in any written form and either shade, is the ink.
        for (const char* me : {"me", "@ME", " Me@"})
            EXPECT_EQ(nameColor(people, QString::fromUtf8(me), c.shade, c.look), themeColor(ThemeColor::ink, c.look))
                << me;
    }
}

TEST(PeopleColours, Dots) {
    const People people(names({"sre", "api", "qa", "me"}), QStringLiteral("me"));
    EXPECT_FALSE(people.slots.contains(QStringLiteral("me")));
    for (const Look look : {Look::light, Look::dark}) {
        EXPECT_EQ(dotColor(people, QStringLiteral("@me"), look), palette::accent());
        EXPECT_EQ(dotColor(people, QStringLiteral("qa"), look), nameColor(people, QStringLiteral("qa"), Shade::person, look));
        // Without a user, a dot is always the person's name colour, even
        // for an empty name.
        const People nobody(names({"sre", "api"}), QString());
        for (const char* name : {"sre", "", "me"})
            EXPECT_EQ(dotColor(nobody, QString::fromUtf8(name), look),
                      nameColor(nobody, QString::fromUtf8(name), Shade::person, look))
                << name;
    }
}
