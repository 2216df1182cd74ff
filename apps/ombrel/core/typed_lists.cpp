/*
 * Cuts typed text into entries and judges whether entries fit. Both list functions split with
 * piecesOf and then trim each piece by moving two indexes inwards. The work is done on the lists
 * that characters() returns, so cuts and counts fall between whole characters and not inside one.
 * The checks change nothing and do not split: they take entries already made.
 */
#include "typed_lists.h"

#include "text_rules.h"

#include <utility>

namespace ombrel {

namespace {

constexpr qsizetype kLongestAddress = 254;

// Pieces of `text` between the characters `splits` accepts; empty pieces
// are left out.
template <class Splits>
QStringList piecesOf(const QString& text, Splits splits) {
  QStringList pieces;
  QString piece;
  for (const QString& character : characters(text)) {
    if (splits(character)) {
      // exchange hands over the finished piece and leaves an empty one to start the next. Two
      // splitters in a row find it empty and add nothing.
      if (!piece.isEmpty()) pieces.append(std::exchange(piece, QString()));
    } else {
      piece += character;
    }
  }
  // The last piece has no splitter after it to close it.
  if (!piece.isEmpty()) pieces.append(piece);
  return pieces;
}

bool isAngle(const QString& character) { return character == u"<" || character == u">"; }

}  // namespace

QStringList emailList(const QString& text) {
  QStringList addresses;
  const auto splits = [](const QString& c) { return c == u"," || c == u";" || isWhiteSpace(c); };
  for (const QString& piece : piecesOf(text, splits)) {
    const QStringList all = characters(piece);
    qsizetype first = 0;
    qsizetype last = all.size();
    while (first < last && isAngle(all[first])) ++first;
    while (last > first && isAngle(all[last - 1])) --last;
    const QString address = lowerCased(all.mid(first, last - first).join(QString()));
    if (!address.isEmpty()) addresses.append(address);
  }
  return addresses;
}

bool looksLikeEmail(const QString& address) {
  const QStringList all = characters(address);
  if (all.size() > kLongestAddress) return false;
  qsizetype at = -1;
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (isWhiteSpace(all[i])) return false;
    if (all[i] == u"@") {
      if (at >= 0) return false;
      at = i;
    }
  }
  // Covers both a missing "@", where at is still -1, and one at the very start.
  if (at <= 0) return false;
  const QStringList domain = all.mid(at + 1);
  // contains comes first for a reason: "a@" leaves an empty domain, and constFirst and constLast
  // may not be called on an empty list.
  return domain.contains(QStringLiteral(".")) && domain.constFirst() != u"." && domain.constLast() != u".";
}

QStringList responsibilityList(const QString& text) {
  QStringList entries;
  const auto splits = [](const QString& c) { return c == u"," || isLineBreak(c); };
  for (const QString& piece : piecesOf(text, splits)) {
    const QStringList all = characters(piece);
    qsizetype first = 0;
    qsizetype last = all.size();
    while (first < last && isHorizontalSpace(all[first])) ++first;
    while (last > first && isHorizontalSpace(all[last - 1])) --last;
    if (first < last) entries.append(all.mid(first, last - first).join(QString()));
  }
  return entries;
}

bool responsibilitiesFit(const QStringList& entries) {
  if (entries.size() > kResponsibilityEntries) return false;
  for (const QString& entry : entries)
    if (characterCount(entry) > kResponsibilityCharacters) return false;
  return true;
}

bool teamNameFits(const QString& name) {
  const qsizetype count = characterCount(trimmedText(name));
  return count >= 1 && count <= kTeamNameCharacters;
}

}  // namespace ombrel
