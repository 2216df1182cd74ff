// Text as the user sees it. Every character limit of the views (a brief's
// 1,500, a note's 2,000, a team name's 80, a responsibility's 40, an example
// handle's 20) counts user-perceived characters (extended grapheme clusters,
// ICU's rules for the root locale), so an emoji joined from several code
// points is one character and a carriage return with its line feed is one.
// White space is Unicode's White_Space property and lower-casing is Unicode's
// default mapping: the user's locale changes none of them.
#pragma once

#include <QString>
#include <QStringList>

namespace ombrel {

// The views' character limits, each on text trimmed of white space where
// the view trims: a brief the panel saves, a note the editor saves, a team
// name the new-team sheet sends, each responsibility the two sheets save (at
// most 8 of them), and the example handle of a guide card.
inline constexpr qsizetype kBriefCharacters = 1500;
inline constexpr qsizetype kNoteCharacters = 2000;
inline constexpr qsizetype kTeamNameCharacters = 80;
inline constexpr qsizetype kResponsibilityCharacters = 40;
inline constexpr qsizetype kResponsibilityEntries = 8;
inline constexpr qsizetype kHandleCharacters = 20;

// The text split into its user-perceived characters, in order.
QStringList characters(const QString& text);

// How many user-perceived characters the text has.
qsizetype characterCount(const QString& text);

// The first `count` user-perceived characters (the whole text when it has
// no more); never half a character.
QString firstCharacters(const QString& text, qsizetype count);

// A character counts as white space, or as a line break, by its first code
// point: "\r\n" is one character, and a line break.
bool isWhiteSpace(const QString& character);
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(const QString& character);
// The Unicode space separators (Zs) and the tab: white space within a line.
bool isHorizontalSpace(const QString& character);

// The text without white space (line breaks and the no-break space among
// it) at either end.
QString trimmedText(const QString& text);

// Unicode's default lower-casing (the root locale's), whatever the user's
// locale: "I" is "i" under a Turkish locale too, and "İ" is "i" with a
// combining dot.
QString lowerCased(const QString& text);

// A name that came from the server or from another person (a file, a
// transfer, a team, a person, a part) as the views show it: without the
// characters that show nothing of themselves or make the name read other
// than it is. Those are the C0 and C1 controls, the line and paragraph
// separators, and the format controls, the bidirectional ones among them
// (a right-to-left override makes "\u202Etxt.exe" read "exe.txt"): the same
// set the hub leaves out of the names it saves downloads under. Only what is
// shown changes; requests name things as the server does.
QString shownName(const QString& name);

}  // namespace ombrel
