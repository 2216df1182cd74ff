// The theme as QML sees it: every named colour for the look in force, the
// colours of people's names, and the text sizes. The look is the user's
// choice (applied by the Store through the window facts), and for "system"
// the desktop portal's colour scheme, else the lightness of the palette the
// app started with. The theme also sets the whole application palette, so
// that the toolkit's own controls follow it.
#pragma once

#include "choices.h"
#include "colors.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>

#include <optional>

namespace ombrel {

class Store;
class SystemLook;

QColor toColor(const HSB& hsb);

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor canvas READ canvas NOTIFY changed)
    Q_PROPERTY(QColor sidebar READ sidebar NOTIFY changed)
    Q_PROPERTY(QColor bubble READ bubble NOTIFY changed)
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    // Text and symbols drawn in the accent's hue (the accent is for fills
    // and marks: as text it would not read on the light look).
    Q_PROPERTY(QColor accentText READ accentText NOTIFY changed)
    Q_PROPERTY(QColor switchOn READ switchOn NOTIFY changed)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
    Q_PROPERTY(QColor readTick READ readTick NOTIFY changed)
    Q_PROPERTY(QColor readTickOnSage READ readTickOnSage NOTIFY changed)
    Q_PROPERTY(QColor field READ field NOTIFY changed)
    Q_PROPERTY(QColor fieldStroke READ fieldStroke NOTIFY changed)
    Q_PROPERTY(QColor fieldFocus READ fieldFocus NOTIFY changed)
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(QColor cardStroke READ cardStroke NOTIFY changed)
    Q_PROPERTY(QColor control READ control NOTIFY changed)
    Q_PROPERTY(QColor controlFill READ controlFill NOTIFY changed)
    Q_PROPERTY(QColor selection READ selection NOTIFY changed)
    // The picked segment of the note editor's kinds, and its label.
    Q_PROPERTY(QColor pickedSegment READ pickedSegment NOTIFY changed)
    Q_PROPERTY(QColor onPickedSegment READ onPickedSegment NOTIFY changed)
    // The text styles below the ink: explanations, details, captions.
    Q_PROPERTY(QColor secondaryInk READ secondaryInk NOTIFY changed)
    Q_PROPERTY(QColor tertiaryInk READ tertiaryInk NOTIFY changed)
    // The platform's red and green: failures, errors, the brief's removed
    // and added lines.
    Q_PROPERTY(QColor alert READ alert NOTIFY changed)
    Q_PROPERTY(QColor added READ added NOTIFY changed)
    // Text sizes in logical pixels, after the platform's text styles.
    Q_PROPERTY(int largeTitle MEMBER largeTitle_ CONSTANT)
    Q_PROPERTY(int title MEMBER title_ CONSTANT)
    Q_PROPERTY(int title2 MEMBER title2_ CONSTANT)
    Q_PROPERTY(int title3 MEMBER title3_ CONSTANT)
    Q_PROPERTY(int headline MEMBER headline_ CONSTANT)
    Q_PROPERTY(int body MEMBER body_ CONSTANT)
    Q_PROPERTY(int callout MEMBER callout_ CONSTANT)
    Q_PROPERTY(int subheadline MEMBER subheadline_ CONSTANT)
    Q_PROPERTY(int footnote MEMBER footnote_ CONSTANT)
    Q_PROPERTY(int caption MEMBER caption_ CONSTANT)
    // Each time people's colours may differ: bindings that call name() or
    // dot() read it, so that they are evaluated again.
    Q_PROPERTY(int people READ peopleGeneration NOTIFY peopleChanged)

public:
    // The app's theme, on the session bus; it drives the application palette.
    static Theme& instance();

    // `system` may be null (no portal); `startDark` is the started palette's
    // look, used when the portal gives none.
    Theme(SystemLook* system, bool startDark, bool drivesPalette, QObject* parent = nullptr);

    bool dark() const { return look_ == Look::dark; }
    Look look() const { return look_; }
    QColor color(ThemeColor which) const { return toColor(themeColor(which, look_)); }
    QColor canvas() const { return color(ThemeColor::canvas); }
    QColor sidebar() const { return color(ThemeColor::sidebar); }
    QColor bubble() const { return color(ThemeColor::bubble); }
    QColor ink() const { return color(ThemeColor::ink); }
    QColor accent() const { return color(ThemeColor::accent); }
    QColor accentText() const { return color(ThemeColor::accentText); }
    QColor switchOn() const { return color(ThemeColor::switchOn); }
    QColor onAccent() const { return color(ThemeColor::onAccent); }
    QColor readTick() const { return color(ThemeColor::readTick); }
    QColor readTickOnSage() const { return color(ThemeColor::readTickOnSage); }
    QColor field() const { return color(ThemeColor::field); }
    QColor fieldStroke() const { return color(ThemeColor::fieldStroke); }
    QColor fieldFocus() const { return color(ThemeColor::fieldFocus); }
    QColor card() const { return color(ThemeColor::card); }
    QColor cardStroke() const { return color(ThemeColor::cardStroke); }
    QColor control() const { return color(ThemeColor::control); }
    QColor controlFill() const { return color(ThemeColor::controlFill); }
    QColor selection() const { return color(ThemeColor::selection); }
    QColor pickedSegment() const { return toColor(palette::pickedSegment().in(look_)); }
    QColor onPickedSegment() const { return toColor(palette::onPickedSegment().in(look_)); }
    QColor secondaryInk() const { return inkAt(kSecondaryInkAlpha); }
    QColor tertiaryInk() const { return inkAt(kTertiaryInkAlpha); }
    QColor alert() const { return dark() ? QColor(0xff, 0x69, 0x61) : QColor(0xd9, 0x3a, 0x30); }
    QColor added() const { return dark() ? QColor(0x3e, 0xcf, 0x6e) : QColor(0x28, 0xb4, 0x50); }

    // The colours of a name (shade 0: the person, 1: their AI) and of a
    // person's dot, from the people of the followed Store.
    Q_INVOKABLE QColor name(const QString& username, int shade = 0) const;
    Q_INVOKABLE QColor dot(const QString& username) const;
    int peopleGeneration() const { return peopleGeneration_; }

    // The user's choice, as the Store applies it.
    void setChoice(Appearance choice);
    Appearance choice() const { return choice_; }
    // People's colours come from this Store's people.
    void follow(Store& store);

    // The palette of the toolkit's controls in a look.
    static QPalette paletteFor(Look look);

Q_SIGNALS:
    void changed();
    void peopleChanged();

private:
    void decide();
    QColor inkAt(double alpha) const {
        QColor c = ink();
        c.setAlphaF(float(alpha));
        return c;
    }

    QPointer<SystemLook> system_;
    QPointer<Store> store_;
    QMetaObject::Connection peopleLink_;
    bool startDark_;
    bool drivesPalette_;
    bool paletteSet_ = false;
    Appearance choice_ = Appearance::system;
    Look look_ = Look::light;
    int peopleGeneration_ = 0;
    int largeTitle_ = 26;
    int title_ = 22;
    int title2_ = 17;
    int title3_ = 15;
    int headline_ = 13;
    int body_ = 13;
    int callout_ = 12;
    int subheadline_ = 11;
    int footnote_ = 10;
    int caption_ = 10;
};

}  // namespace ombrel
