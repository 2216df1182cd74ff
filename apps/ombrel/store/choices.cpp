#include "choices.h"

#include <QRegularExpression>

#include "enum_text.h"
#include "text_rules.h"

#include <QHashFunctions>

#include <array>

namespace ombrel {

namespace {

constexpr std::array<EnumText<Pane>, 3> kPanes{{
    {Pane::chats, u"Chats"},
    {Pane::parts, u"Parts"},
    {Pane::environment, u"Environment"},
}};

constexpr std::array<EnumText<Appearance>, 3> kAppearances{{
    {Appearance::system, u"system"},
    {Appearance::light, u"light"},
    {Appearance::dark, u"dark"},
}};

constexpr std::array<EnumText<AIChoice>, 7> kChoices{{
    {AIChoice::claudeCode, u"Claude Code"},
    {AIChoice::codex, u"Codex"},
    {AIChoice::gemini, u"Gemini CLI"},
    {AIChoice::antigravity, u"Antigravity"},
    {AIChoice::cursor, u"Cursor"},
    {AIChoice::grok, u"Grok CLI"},
    {AIChoice::other, u"Another app"},
}};

}  // namespace

std::optional<Pane> paneFrom(const QString& text) {
    return enumFrom(kPanes, text);
}
QString text(Pane pane) {
    return enumText(kPanes, pane);
}
QList<Pane> allPanes() {
    return enumAll(kPanes);
}

std::optional<Appearance> appearanceFrom(const QString& text) {
    return enumFrom(kAppearances, text);
}
QString text(Appearance appearance) {
    return enumText(kAppearances, appearance);
}
QList<Appearance> allAppearances() {
    return enumAll(kAppearances);
}

std::optional<AIChoice> aiChoiceFrom(const QString& text) {
    return enumFrom(kChoices, text);
}
QString text(AIChoice choice) {
    return enumText(kChoices, choice);
}
QList<AIChoice> allAIChoices() {
    return enumAll(kChoices);
}
// Identity is the text, as the choice's raw value is.
size_t qHash(AIChoice choice, size_t seed) {
    return ::qHash(text(choice), seed);
}

QString text(GuideStep step) {
    switch (step) {
    case GuideStep::start:
        return QStringLiteral("start");
    case GuideStep::created:
        return QStringLiteral("created");
    case GuideStep::joined:
        return QStringLiteral("joined");
    }
    return QString();
}

namespace {

QString firstPiece(const QString& text, const QRegularExpression& separators) {
    for (const QString& piece : text.split(separators))
        if (!piece.isEmpty())
            return piece;
    return QString();
}

}  // namespace

QString exampleHandle(const std::optional<QString>& email) {
    const QString fallback = QStringLiteral("max");
    if (!email)
        return fallback;
    static const QRegularExpression at(QStringLiteral("@"));
    static const QRegularExpression marks(QStringLiteral("[.\\-_+]"));
    // Composed first, so that a letter typed as a base and a combining accent
    // is one letter and keeps its accent.
    const QString name =
        lowerCased(firstPiece(firstPiece(*email, at), marks)).normalized(QString::NormalizationForm_C);
    // Code point by code point: a letter beyond the Basic Multilingual Plane
    // is two UTF-16 units, neither of which is a letter on its own.
    QString kept;
    for (const char32_t c : name.toUcs4())
        if (QChar::isLetterOrNumber(c))
            kept.append(QString::fromUcs4(&c, 1));
    kept = firstCharacters(kept, kHandleCharacters);
    return kept.isEmpty() ? fallback : kept;
}

}  // namespace ombrel
