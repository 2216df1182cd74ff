#include "text_rules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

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

QString lowerCased(const QString& text) {
  icu::UnicodeString copy(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
  copy.toLower(icu::Locale::getRoot());
  return QString(reinterpret_cast<const QChar*>(copy.getBuffer()), copy.length());
}

}  // namespace ombrel
