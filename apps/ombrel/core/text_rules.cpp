#include "text_rules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <utility>

namespace ombrel {

namespace {

// The text as ICU reads it, without a copy; `text` must outlive it.
icu::UnicodeString aliasOf(const QString& text) {
  return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
}

// One character break iterator per thread: making one loads ICU's rules,
// and the views count on every redraw.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

// Calls `each(start, end)` for every user-perceived character, in order,
// until it returns false. Without ICU's data every code point counts as
// one character, so a limit still holds.
template <class Each>
void forEachCharacter(const QString& text, Each each) {
  icu::BreakIterator* breaks = characterBreaks();
  if (!breaks) {
    qsizetype start = 0;
    while (start < text.size()) {
      const qsizetype end = start + (text[start].isHighSurrogate() && start + 1 < text.size() ? 2 : 1);
      if (!each(start, end)) return;
      start = end;
    }
    return;
  }
  const icu::UnicodeString alias = aliasOf(text);
  breaks->setText(alias);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
    if (!each(qsizetype{start}, qsizetype{end})) break;
  // The iterator keeps no reference to a text that goes away.
  static const icu::UnicodeString none;
  breaks->setText(none);
}

// What shownName leaves out, in order: C0, delete and C1 controls, the soft
// hyphen, the Arabic, Syriac and Mongolian format characters, the zero-width
// characters and marks, the line and paragraph separators, the embeddings,
// overrides and isolates, the invisible operators, the byte order mark, the
// interlinear annotation controls, Kaithi, Egyptian, shorthand and musical
// format characters, and the tags.
constexpr std::pair<char32_t, char32_t> kHiddenCharacters[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool hiddenCharacter(char32_t c) {
  for (const auto& [first, last] : kHiddenCharacters) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

char32_t firstCodePoint(const QString& character) {
  if (character.isEmpty()) return 0;
  return character.toUcs4().constFirst();
}

}  // namespace

QStringList characters(const QString& text) {
  QStringList out;
  forEachCharacter(text, [&](qsizetype start, qsizetype end) {
    out.append(text.mid(start, end - start));
    return true;
  });
  return out;
}

qsizetype characterCount(const QString& text) {
  qsizetype count = 0;
  forEachCharacter(text, [&](qsizetype, qsizetype) {
    ++count;
    return true;
  });
  return count;
}

QString firstCharacters(const QString& text, qsizetype count) {
  if (count <= 0) return QString();
  qsizetype seen = 0;
  qsizetype cut = text.size();
  forEachCharacter(text, [&](qsizetype, qsizetype end) {
    if (++seen < count) return true;
    cut = end;
    return false;
  });
  return text.left(cut);
}

bool isWhiteSpace(const QString& character) {
  return !character.isEmpty() &&
         u_hasBinaryProperty(static_cast<UChar32>(firstCodePoint(character)), UCHAR_WHITE_SPACE);
}

bool isLineBreak(const QString& character) {
  const char32_t c = firstCodePoint(character);
  return !character.isEmpty() && ((c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029);
}

bool isHorizontalSpace(const QString& character) {
  const char32_t c = firstCodePoint(character);
  return !character.isEmpty() && (c == u'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR);
}

QString trimmedText(const QString& text) {
  const QStringList all = characters(text);
  qsizetype first = 0;
  qsizetype last = all.size();
  while (first < last && isWhiteSpace(all[first])) ++first;
  while (last > first && isWhiteSpace(all[last - 1])) --last;
  return all.mid(first, last - first).join(QString());
}

QString shownName(const QString& name) {
  // Most names hold none: they are returned as they are, without a copy.
  QString out;
  bool changed = false;
  for (qsizetype i = 0; i < name.size();) {
    const QChar unit = name[i];
    const bool pair = unit.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate();
    const qsizetype length = pair ? 2 : 1;
    const char32_t code = pair ? QChar::surrogateToUcs4(unit, name[i + 1]) : char32_t(unit.unicode());
    if (hiddenCharacter(code)) {
      if (!changed) {
        out.reserve(name.size());
        out.append(QStringView(name).first(i));
        changed = true;
      }
    } else if (changed) {
      out.append(QStringView(name).sliced(i, length));
    }
    i += length;
  }
  return changed ? out : name;
}

QString lowerCased(const QString& text) {
  icu::UnicodeString copy(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
  copy.toLower(icu::Locale::getRoot());
  return QString(reinterpret_cast<const QChar*>(copy.getBuffer()), copy.length());
}

}  // namespace ombrel
