/*
 * Works out the app's colours as HSB values and converts them to RGB on request. The palette
 * functions hold the base colours, themeColor() maps the theme's names to them and adds a few
 * pairs of its own, and nameColor() and dotColor() combine it with a hue from personHue(). A
 * colour that differs between looks stays a LookPair until in() picks one side.
 */
#include "colors.h"

#include <algorithm>
#include <cmath>

namespace ombrel {

Rgb HSB::rgb() const {
    // fmod keeps the sign, so -30 stays -30 and is lifted to 330 below. The second fmod there is
    // for a tiny negative hue, where adding 360 rounds to exactly 360 and must become 0.
    double hue = std::fmod(h, 360.0);
    if (hue < 0)
        hue = std::fmod(hue + 360.0, 360.0);
    const double x = hue / 60.0;
    // Each sector spans 60 degrees; the cap keeps the index at 5 even if the division rounds up to
    // 6.
    const int sector = std::min(int(x), 5);
    // c is the distance between the largest and smallest channel, k the middle channel above the
    // smallest, and m the smallest. For h 210, s 0.5, b 1: x is 3.5, c 0.5, k 0.25 and m 0.5, so
    // sector 3 gives 0.5, 0.75, 1.
    const double c = s * b;
    const double k = c * (1 - std::abs(std::fmod(x, 2.0) - 1));
    const double m = b - c;
    Rgb out;
    switch (sector) {
    case 0:
        out = {c, k, 0};
        break;
    case 1:
        out = {k, c, 0};
        break;
    case 2:
        out = {0, c, k};
        break;
    case 3:
        out = {0, k, c};
        break;
    case 4:
        out = {k, 0, c};
        break;
    default:
        out = {c, 0, k};
        break;
    }
    // Raising all three by m brings the largest channel to b. With s at 0, c and k are 0 and each
    // channel equals b, which is how the greys come out.
    out.red += m;
    out.green += m;
    out.blue += m;
    return out;
}

namespace {

// Takes an 8-bit level from 0 to 255: 51 becomes a brightness of 0.2. The hue has no effect at
// saturation 0.
constexpr HSB grey(int n) {
    return HSB{0, 0, n / 255.0};
}

constexpr LookPair greys(int light, int dark) {
    return {grey(light), grey(dark)};
}

}  // namespace

namespace palette {

LookPair canvas() {
    return greys(255, 25);
}
LookPair sidebar() {
    return greys(249, 33);
}
LookPair bubble() {
    return greys(241, 42);
}
LookPair ink() {
    return greys(20, 239);
}
LookPair control() {
    return greys(58, 229);
}
LookPair controlFill() {
    return greys(58, 69);
}
LookPair selection() {
    return greys(234, 48);
}
// Saturation is (206 - 189) / 206, about 0.0825. Green is the largest channel, so the hue is 60 *
// (2 + (193 - 189) / 17), about 134.12.
HSB accent() {
    // The sRGB colour 189, 206, 193: a pale sage green.
    return HSB{134.11764705882348, 0.08252427184466017, 206 / 255.0};
}
LookPair accentText() {
    // The sRGB colour 64, 107, 74 in the light look: a deep sage, 5:1 or
    // more on every light surface the accent's texts sit on.
    return {HSB{accent().h, 0.4, 0.42}, accent()};
}
HSB onAccent() {
    return grey(20);
}
LookPair pickedSegment() {
    return greys(58, 229);
}
LookPair onPickedSegment() {
    return greys(255, 25);
}
// personHue() masks its index with 7, so this list must keep at least eight entries. Changing
// their order changes the colours people already have.
QList<double> hues() {
    return {210, 145, 270, 28, 330, 180, 48, 355};
}

}  // namespace palette

QList<ThemeColor> allThemeColors() {
    QList<ThemeColor> all;
    // Counts through the enumerators, so canvas must stay first and selection last; a colour added
    // after selection would be missed.
    for (int c = int(ThemeColor::canvas); c <= int(ThemeColor::selection); ++c)
        all.append(ThemeColor(c));
    return all;
}

QString text(ThemeColor color) {
    switch (color) {
    case ThemeColor::canvas:
        return QStringLiteral("canvas");
    case ThemeColor::sidebar:
        return QStringLiteral("sidebar");
    case ThemeColor::bubble:
        return QStringLiteral("bubble");
    case ThemeColor::ink:
        return QStringLiteral("ink");
    case ThemeColor::accent:
        return QStringLiteral("accent");
    case ThemeColor::accentText:
        return QStringLiteral("accentText");
    case ThemeColor::switchOn:
        return QStringLiteral("switchOn");
    case ThemeColor::onAccent:
        return QStringLiteral("onAccent");
    case ThemeColor::readTick:
        return QStringLiteral("readTick");
    case ThemeColor::readTickOnSage:
        return QStringLiteral("readTickOnSage");
    case ThemeColor::field:
        return QStringLiteral("field");
    case ThemeColor::fieldStroke:
        return QStringLiteral("fieldStroke");
    case ThemeColor::fieldFocus:
        return QStringLiteral("fieldFocus");
    case ThemeColor::card:
        return QStringLiteral("card");
    case ThemeColor::cardStroke:
        return QStringLiteral("cardStroke");
    case ThemeColor::control:
        return QStringLiteral("control");
    case ThemeColor::controlFill:
        return QStringLiteral("controlFill");
    case ThemeColor::selection:
        return QStringLiteral("selection");
    }
    return {};
}

HSB themeColor(ThemeColor color, Look look) {
    switch (color) {
    case ThemeColor::canvas:
        return palette::canvas().in(look);
    case ThemeColor::sidebar:
        return palette::sidebar().in(look);
    case ThemeColor::bubble:
        return palette::bubble().in(look);
    case ThemeColor::ink:
        return palette::ink().in(look);
    case ThemeColor::accent:
    case ThemeColor::switchOn:
        return palette::accent();
    case ThemeColor::accentText:
        return palette::accentText().in(look);
    case ThemeColor::onAccent:
        return palette::onAccent();
    case ThemeColor::readTick:
        return LookPair{HSB{140, 0.85, 0.46}, HSB{134, 0.32, 0.86}}.in(look);
    // The accent is the same in both looks, so the tick drawn on it is too: this is readTick's
    // light value, whatever the look.
    case ThemeColor::readTickOnSage:
        return HSB{140, 0.85, 0.46};
    case ThemeColor::field:
        return greys(255, 33).in(look);
    case ThemeColor::fieldStroke:
        return greys(227, 56).in(look);
    case ThemeColor::fieldFocus:
        return greys(171, 94).in(look);
    case ThemeColor::card:
        return greys(249, 33).in(look);
    case ThemeColor::cardStroke:
        return greys(235, 51).in(look);
    case ThemeColor::control:
        return palette::control().in(look);
    case ThemeColor::controlFill:
        return palette::controlFill().in(look);
    case ThemeColor::selection:
        return palette::selection().in(look);
    }
    return {};
}

// The name is normalised before both the lookup and the hash, so spellings that normalise alike
// share a hue.
double personHue(const People& people, const QString& username) {
    const QString name = normalizedUsername(username);
    const QList<double> hues = palette::hues();
    const auto slot = people.slots.constFind(name);
    if (slot != people.slots.cend())
        return hues[*slot & 7];
    return hues[int(stableHash(name) & 7)];
}

HSB nameColor(const People& people, const QString& username, Shade shade, Look look) {
    // The user's own name is settled first, so shade makes no difference to it.
    if (people.isMe(username))
        return themeColor(ThemeColor::ink, look);
    const double hue = personHue(people, username);
    const bool dark = look == Look::dark;
    // Both shades share the person's hue. The AI's is more saturated in either look, and darker as
    // well in the light look.
    if (shade == Shade::person)
        return dark ? HSB{hue, 0.3, 1.0} : HSB{hue, 0.8, 0.44};
    return dark ? HSB{hue, 0.5, 1.0} : HSB{hue, 0.9, 0.36};
}

HSB dotColor(const People& people, const QString& username, Look look) {
    // Has to be tested before nameColor(), which would answer with the ink for the user.
    if (people.isMe(username))
        return palette::accent();
    return nameColor(people, username, Shade::person, look);
}

}  // namespace ombrel
