/*
 * Settles on a light or dark look and gives out the colours that depend on it. A new choice, or a
 * change in the desktop's preference, runs `decide`, which updates the palette and signals only
 * when the look differs. Colours of names also depend on the followed Store's people, so they have
 * a signal and a counter of their own.
 */
#include "pieces/theme.h"

#include "store.h"
#include "pieces/system_look.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace ombrel {

QColor toColor(const HSB& hsb) {
    const Rgb rgb = hsb.rgb();
    return QColor::fromRgbF(float(rgb.red), float(rgb.green), float(rgb.blue), 1.0f);
}

Theme& Theme::instance() {
    // Made on first use on the main thread, after the application; it lives
    // until the process ends, as the palette it set does.
    static Theme* theme = [] {
        // Read before the first Theme replaces the application palette, which would otherwise be
        // measured instead. A window lightness of 127 starts dark, 128 light.
        const bool startDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        auto* system = new SystemLook(QDBusConnection::sessionBus());
        auto* made = new Theme(system, startDark, true);
        system->setParent(made);
        return made;
    }();
    return *theme;
}

Theme::Theme(SystemLook* system, bool startDark, bool drivesPalette, QObject* parent)
    : QObject(parent), system_(system), startDark_(startDark), drivesPalette_(drivesPalette) {
    if (system_)
        connect(system_, &SystemLook::changed, this, &Theme::decide);
    decide();
}

void Theme::setChoice(Appearance choice) {
    choice_ = choice;
    decide();
}

// An explicit choice wins, then the desktop's preference, then the look at the start. With the
// system choice, a start in dark and a desktop that prefers light, the result is light.
void Theme::decide() {
    bool dark = startDark_;
    if (choice_ == Appearance::dark)
        dark = true;
    else if (choice_ == Appearance::light)
        dark = false;
    else if (system_ && system_->prefersDark())
        dark = *system_->prefersDark();
    const Look look = dark ? Look::dark : Look::light;
    // `look_` starts as light, so an app that starts light would seem unchanged and never get its
    // palette; the first run therefore always goes through.
    const bool first = !paletteSet_;
    paletteSet_ = true;
    if (look == look_ && !first)
        return;
    look_ = look;
    if (drivesPalette_)
        QGuiApplication::setPalette(paletteFor(look_));
    Q_EMIT changed();
    // Name and dot colours are computed from the look too.
    Q_EMIT peopleChanged();
}

void Theme::follow(Store& store) {
    // Drops the link to an earlier Store, whose changes must no longer count here.
    disconnect(peopleLink_);
    store_ = &store;
    peopleLink_ = connect(&store, &Store::peopleChanged, this, [this] {
        ++peopleGeneration_;
        Q_EMIT peopleChanged();
    });
    // Raised before the signal, so that bindings reading the counter see the new number.
    ++peopleGeneration_;
    Q_EMIT peopleChanged();
}

QColor Theme::name(const QString& username, int shade) const {
    const People people = store_ ? store_->people() : People();
    // Any shade other than 1 gives the person's colour.
    return toColor(nameColor(people, username, shade == 1 ? Shade::ai : Shade::person, look_));
}

QColor Theme::dot(const QString& username) const {
    const People people = store_ ? store_->people() : People();
    return toColor(dotColor(people, username, look_));
}

QPalette Theme::paletteFor(Look look) {
    const auto c = [look](ThemeColor which) { return toColor(themeColor(which, look)); };
    QPalette palette;
    const QColor ink = c(ThemeColor::ink);
    QColor dimInk = ink;
    dimInk.setAlphaF(0.45f);
    palette.setColor(QPalette::Window, c(ThemeColor::canvas));
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Base, c(ThemeColor::field));
    palette.setColor(QPalette::AlternateBase, c(ThemeColor::sidebar));
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::PlaceholderText, dimInk);
    palette.setColor(QPalette::Button, c(ThemeColor::bubble));
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::BrightText, c(ThemeColor::onAccent));
    palette.setColor(QPalette::Highlight, c(ThemeColor::accent));
    palette.setColor(QPalette::HighlightedText, c(ThemeColor::onAccent));
    palette.setColor(QPalette::ToolTipBase, c(ThemeColor::card));
    palette.setColor(QPalette::ToolTipText, ink);
    palette.setColor(QPalette::Link, c(ThemeColor::readTick));
    // Fusion draws frames and bevels from these.
    palette.setColor(QPalette::Light, c(ThemeColor::card));
    palette.setColor(QPalette::Midlight, c(ThemeColor::cardStroke));
    palette.setColor(QPalette::Mid, c(ThemeColor::fieldStroke));
    palette.setColor(QPalette::Dark, c(ThemeColor::fieldFocus));
    palette.setColor(QPalette::Shadow, look == Look::dark ? QColor(0, 0, 0) : QColor(120, 120, 120));
    // The calls above set a role for every colour group, so the disabled colours must come after
    // them or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dimInk);
    return palette;
}

}  // namespace ombrel

#include "moc_theme.cpp"
