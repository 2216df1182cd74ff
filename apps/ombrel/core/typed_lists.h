// The rules for what a person types into the sheets that create teams and
// edit their people: invitation addresses, responsibilities (the areas of
// work a member handles) and the team name. Free functions without state;
// the views call them again on every redraw, on the current text alone.
// Characters are user-perceived characters (text_rules.h).
#pragma once

#include <QString>
#include <QStringList>

namespace ombrel {

// The addresses typed into an invitation field, in the order typed: split at
// ",", ";" and white space, each piece without its leading and trailing "<"
// and ">", lower-cased, empty pieces dropped. Duplicates stay; a display
// name before an address in angle brackets is an entry of its own.
QStringList emailList(const QString& text);

// Plausible enough to invite: no white space, at most 254 characters, one
// "@" with something before it and, after it, a "." that neither begins nor
// ends that part. Callers pass trimmed, lower-cased text.
bool looksLikeEmail(const QString& address);

// The responsibilities typed into a field: split at "," and at line breaks
// (";" does not split), each piece trimmed of space separators and tabs,
// empty pieces dropped. Case, inner spaces, bullets and duplicates stay.
QStringList responsibilityList(const QString& text);

// The sheets that save responsibilities take at most 8 entries of at most 40
// characters each.
bool responsibilitiesFit(const QStringList& entries);

// A team name of 1 to 80 characters once trimmed of white space.
bool teamNameFits(const QString& name);

}  // namespace ombrel
