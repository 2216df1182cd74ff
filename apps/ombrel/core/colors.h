// The app's colours as plain values: HSB with its RGB conversion, the
// palette's light and dark pairs, the named colours of the theme and the
// colours of people's names, each for the look it is drawn in. The views turn
// them into their toolkit's colours; nothing here knows a window.
#pragma once

#include "people.h"

#include <QList>
#include <QString>

namespace ombrel {

enum class Look { light, dark };

struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;

    bool operator==(const Rgb&) const = default;
};

struct HSB {
    double h = 0;  // degrees, any finite value
    double s = 0;  // 0 to 1
    double b = 0;  // 0 to 1

    Rgb rgb() const;
    bool operator==(const HSB&) const = default;
};

// The same colour in both looks, or one per look.
struct LookPair {
    HSB light;
    HSB dark;

    HSB in(Look look) const { return look == Look::dark ? dark : light; }
};

namespace palette {
LookPair canvas();
LookPair sidebar();
LookPair bubble();
LookPair ink();
LookPair control();
LookPair controlFill();
LookPair selection();
HSB accent();
// Text and symbols that act, in the accent's hue: dark enough to read on the
// light look's surfaces, the accent itself on the dark look's.
LookPair accentText();
HSB onAccent();
// The picked segment of a segmented picker (the note editor's kinds) and
// its label: the ink's grey as a fill, so that it stands well apart from
// the unpicked segments (the bubble's grey) in either look.
LookPair pickedSegment();
LookPair onPickedSegment();
// The people's hues in slot order.
QList<double> hues();
}  // namespace palette

// The theme's named colours in their order; switchOn is the accent itself.
enum class ThemeColor {
    canvas,
    sidebar,
    bubble,
    ink,
    accent,
    accentText,
    switchOn,
    onAccent,
    readTick,
    readTickOnSage,
    field,
    fieldStroke,
    fieldFocus,
    card,
    cardStroke,
    control,
    controlFill,
    selection,
};
QList<ThemeColor> allThemeColors();
// Secondary and tertiary text: the ink at these opacities, so that it reads
// alike on the window, a card and a selected row.
constexpr double kSecondaryInkAlpha = 0.6;
constexpr double kTertiaryInkAlpha = 0.35;
// The name QML knows the colour by.
QString text(ThemeColor color);
HSB themeColor(ThemeColor color, Look look);

// Whether a name stands for the person or for the person's AI.
enum class Shade { person, ai };

// The hue of a person: their slot's, or for someone the slots do not know,
// the slot their name hashes to.
double personHue(const People& people, const QString& username);
// The colour of a name: the user's own is the ink, anyone else's their hue.
HSB nameColor(const People& people, const QString& username, Shade shade, Look look);
// The colour of a person's dot: the user's own is the accent.
HSB dotColor(const People& people, const QString& username, Look look);

}  // namespace ombrel
