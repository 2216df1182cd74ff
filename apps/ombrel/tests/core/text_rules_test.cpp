// The text rules behind every character limit of the views, the typed lists
// of the team sheets and the link rule: user-perceived characters, Unicode
// white space, lower-casing that no locale changes, and which server
// addresses may open.
#include "link_rule.h"
#include "test_support.h"
#include "text_rules.h"
#include "texts.h"
#include "typed_lists.h"

#include <QLocale>

#include <unicode/locid.h>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

QStringList list(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* item : items) out.append(s(item));
  return out;
}

QString repeated(const char* character, qsizetype times) {
  QString out;
  for (qsizetype i = 0; i < times; ++i) out += s(character);
  return out;
}

// A family emoji: four people joined by zero-width joiners, 11 UTF-16 units.
const char* const kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// The user's locale set to Turkish for the test's duration, in Qt and ICU,
// where "I" lower-cases to a dotless "ı" under locale-aware rules.
class TurkishLocale {
 public:
  TurkishLocale() : qt_(QLocale()), icu_(icu::Locale::getDefault()) {
    QLocale::setDefault(QLocale(QStringLiteral("tr_TR")));
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr_TR"), status);
  }
  ~TurkishLocale() {
    QLocale::setDefault(qt_);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu_, status);
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

 private:
  QLocale qt_;
  icu::Locale icu_;
};

}  // namespace

TEST(Characters, CountedAsTheUserSeesThem) {
  const struct {
    const char* text;
    qsizetype count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},                                      // CRLF is one character
      {"a\r\nb\n\r", 5},                                // LF then CR are two
      {"e\u0301", 1},                                   // a base and its combining accent
      {"\U0001F600", 1},                                // beyond the BMP: two UTF-16 units
      {kFamily, 1},                                     // a ZWJ sequence
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},  // two flags
      {"\u00a0\u2028", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterCount(s(c.text)), c.count) << c.text;
    EXPECT_EQ(characters(s(c.text)).join(QString()), s(c.text)) << c.text;
    EXPECT_EQ(characters(s(c.text)).size(), c.count) << c.text;
  }
}

TEST(Characters, CutAfterWholeCharacters) {
  // At each limit of the views: never half a character, never more.
  for (const qsizetype limit : {kHandleCharacters, kResponsibilityCharacters, kTeamNameCharacters}) {
    for (const char* unit : {"a", "e\u0301", kFamily, "\r\n", "\U0001F600"}) {
      const QString longer = repeated(unit, limit + 5);
      EXPECT_EQ(firstCharacters(longer, limit), repeated(unit, limit)) << unit << " at " << limit;
      EXPECT_EQ(firstCharacters(repeated(unit, limit), limit), repeated(unit, limit)) << unit;
      EXPECT_EQ(firstCharacters(repeated(unit, limit - 1), limit), repeated(unit, limit - 1)) << unit;
    }
  }
  EXPECT_EQ(firstCharacters(s("abc"), 0), QString());
  EXPECT_EQ(firstCharacters(s("abc"), -1), QString());
  EXPECT_EQ(firstCharacters(QString(), 20), QString());
  // A lone surrogate (a broken text) is one character, not a crash.
  const QString broken = QString(QChar(0xd83d)) + u'a';
  EXPECT_EQ(characterCount(broken), 2);
  EXPECT_EQ(firstCharacters(broken, 1), QString(QChar(0xd83d)));
}

TEST(Characters, WhiteSpaceLineBreaksAndTrimming) {
  const struct {
    const char* character;
    bool white;
    bool lineBreak;
    bool horizontal;
  } cases[] = {
      {" ", true, false, true},        {"\t", true, false, true},
      {"\u00a0", true, false, true},  // no-break space
      {"\u3000", true, false, true},  // ideographic space
      {"\u202f", true, false, true},  // narrow no-break space
      {"\n", true, true, false},       {"\r\n", true, true, false},
      {"\u000b", true, true, false},   {"\u0085", true, true, false},
      {"\u2028", true, true, false},                                     // line separator
      {"\u2029", true, true, false},   {"\u200b", false, false, false},  // zero-width space is no White_Space
      {"\ufeff", false, false, false}, {"a", false, false, false},
      {",", false, false, false},      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWhiteSpace(s(c.character)), c.white) << c.character;
    EXPECT_EQ(isLineBreak(s(c.character)), c.lineBreak) << c.character;
    EXPECT_EQ(isHorizontalSpace(s(c.character)), c.horizontal) << c.character;
  }
  EXPECT_EQ(trimmedText(s("\u00a0\r\n\t team \u2028 name\u3000\u2029 ")), s("team \u2028 name"));
  EXPECT_EQ(trimmedText(s("\u200bname\u200b")), s("\u200bname\u200b"));
  EXPECT_EQ(trimmedText(s(" \n\u00a0")), QString());
}

TEST(Characters, LowerCasedAlikeInEveryLocale) {
  const struct {
    const char* text;
    const char* lower;
  } cases[] = {
      {"ANA@Example.COM", "ana@example.com"},
      {"I", "i"},
      {"\u0130", "i\u0307"},  // "İ": an i with a combining dot above
      {"\u00c5SA", "\u00e5sa"},
      {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c2"},  // a final sigma at the end of a word
      {"\U00010400", "\U00010428"},                  // Deseret, beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(lowerCased(s(c.text)), s(c.lower)) << c.text;
  TurkishLocale turkish;
  for (const auto& c : cases) EXPECT_EQ(lowerCased(s(c.text)), s(c.lower)) << c.text << " under tr_TR";
  EXPECT_EQ(emailList(s("\u0130NCE@X.TR; IRMAK@x.tr")), list({"i\u0307nce@x.tr", "irmak@x.tr"}));
}

TEST(ShownName, LeavesOutWhatWouldShowTheNameOtherThanItIs) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      // The right-to-left override that makes "\u202Etxt.exe" read "exe.txt".
      {"\u202Etxt.exe", "txt.exe"},
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      // Embeddings (LRE, RLE), their end (PDF) and the left-to-right override.
      {"\u202Aa\u202C\u202Bb\u202C\u202Dc\u202C.txt", "abc.txt"},
      // The isolates: LRI, RLI, FSI and their end, PDI.
      {"\u2066a\u2069\u2067b\u2069\u2068c\u2069.txt", "abc.txt"},
      // The marks: LRM, RLM and the Arabic letter mark.
      {"d\u200E\u200F\u061C.txt", "d.txt"},
      // Zero-width space, non-joiner, joiner; word joiner; byte order mark.
      {"re\u200Bp\u200Co\u200Drt\u2060.pdf\uFEFF", "report.pdf"},
      // The invisible operators and the deprecated format characters.
      {"x\u2061\u2062\u2063\u2064\u206A\u206F", "x"},
      {"soft\u00ADhyphen\u180E", "softhyphen"},
      {"\u0600\u0605\u06DD\u070F\u0890\u0891\u08E2n", "n"},
      {"\uFFF9\uFFFA\uFFFBnote", "note"},
      // Format characters beyond the first plane, the tags among them.
      {"tag\U000E0041\U000E007F\U000E0001s", "tags"},
      {"\U000110BD\U000110CD\U00013430\U0001343F\U0001BCA0\U0001D173\U0001D17Aq", "q"},
      // C0 and C1 controls, delete, the line and paragraph separators.
      {"tab\there\x7f\x01.txt", "tabhere.txt"},
      {"line\nbreak\r", "linebreak"},
      {"c1\u0085\u009B\u0080", "c1"},
      {"line\u2028para\u2029", "linepara"},
      {"\u202E", ""},
      // Everything else stays as it came: letters of any script, spaces at
      // either end, marks that combine, emoji, characters near the ranges.
      {"report.pdf", "report.pdf"},
      {"  two  spaces ", "  two  spaces "},
      {"na\u00EFve \u65E5\u672C \u0634\u0627\u0647 \U0001F600.txt",
       "na\u00EFve \u65E5\u672C \u0634\u0627\u0647 \U0001F600.txt"},
      {"e\u0301\u00A0\u00AC\u00AE\u2010\u2027\u2030\u2065\uFEFE\uFFFC",
       "e\u0301\u00A0\u00AC\u00AE\u2010\u2027\u2030\u2065\uFEFE\uFFFC"},
      {"\U000E0100variation", "\U000E0100variation"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownName(s(c.given)), s(c.shown)) << c.given;
  // A lone surrogate is no control: it stays, and nothing after it is lost.
  const QString lone = QString(QChar(0xD800)) + s("a\u202Eb");
  EXPECT_EQ(shownName(lone), QString(QChar(0xD800)) + s("ab"));
}

TEST(EmailList, SplitsTrimsAndLowerCases) {
  const struct {
    const char* text;
    QStringList addresses;
  } cases[] = {
      {"", {}},
      {" \t\r\n \u2028\u00a0", {}},
      {"<<>> <> >< <", {}},
      {",;,; ;", {}},
      {"Ana@Example.com; ana@example.COM", list({"ana@example.com", "ana@example.com"})},
      {"<bo@x.io>", list({"bo@x.io"})},
      {"<<bo@x.io>>", list({"bo@x.io"})},
      {"b<o@x.i>o", list({"b<o@x.i>o"})},  // inner angle brackets stay
      {"Ana Lee <ana@x.io>", list({"ana", "lee", "ana@x.io"})},
      {"Bo <bo@x.io>", list({"bo", "bo@x.io"})},
      {"a@x.io\tb@x.io\nc@x.io\r\nd@x.io", list({"a@x.io", "b@x.io", "c@x.io", "d@x.io"})},
      {"a@x.io\u00a0b@x.io\u2028c@x.io\u3000d@x.io", list({"a@x.io", "b@x.io", "c@x.io", "d@x.io"})},
      {",a@x.io,,;b@x.io;", list({"a@x.io", "b@x.io"})},
      {"a@x.io,a@x.io,a@x.io", list({"a@x.io", "a@x.io", "a@x.io"})},
      {"\u200ba@x.io", list({"\u200ba@x.io"})},  // no white space, so no split
  };
  for (const auto& c : cases) EXPECT_EQ(emailList(s(c.text)), c.addresses) << c.text;
}

TEST(LooksLikeEmail, ThePlausibilityTest) {
  const QString local64 = repeated("a", 64);
  const struct {
    QString address;
    bool plausible;
  } cases[] = {
      {s("a@b.c"), true},
      {s("a@b..c"), true},
      {s("first.last+tag@sub.example.org"), true},
      {s("\u00e9l\u00e8ve@\u00e9cole.fr"), true},
      {s("a@bc"), false},
      {s("@b.c"), false},
      {s("a@.b.c"), false},
      {s("a@b.c."), false},
      {s("a@@b.c"), false},
      {s("a@b@c.d"), false},
      {s("a@b.c@"), false},
      {s("ab.c"), false},
      {s("a @b.c"), false},
      {s(" a@b.c"), false},
      {s("a@b.c "), false},
      {s("a@b.c\u00a0"), false},
      {s("a@b\u2028.c"), false},
      {s("a@b.c\r\n"), false},
      {QString(), false},
      {s("@"), false},
      {s("a@."), false},
      {s("a@"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeEmail(c.address), c.plausible) << c.address.toStdString();
  // 254 characters pass, 255 fail; counted as the user sees them, so an
  // address of 254 accented characters (two code points each) passes too.
  const QString tail = s("@x.io");
  EXPECT_TRUE(looksLikeEmail(repeated("a", 254 - tail.size()) + tail));
  EXPECT_FALSE(looksLikeEmail(repeated("a", 255 - tail.size()) + tail));
  EXPECT_TRUE(looksLikeEmail(repeated("e\u0301", 254 - tail.size()) + tail));
  EXPECT_FALSE(looksLikeEmail(repeated("e\u0301", 255 - tail.size()) + tail));
  EXPECT_TRUE(looksLikeEmail(local64 + tail));
}

TEST(ResponsibilityList, SplitsAtCommasAndLineBreaksOnly) {
  const struct {
    const char* text;
    QStringList entries;
  } cases[] = {
      {"", {}},
      {" , ,\r\n,\n\t, \u3000", {}},
      {"Billing,\r\n  - Support tickets  ,, ops; on call\r\nrelease notes",
       list({"Billing", "- Support tickets", "ops; on call", "release notes"})},
      {"a\rb\nc\u000bd\u000ce\u0085f\u2028g\u2029h", list({"a", "b", "c", "d", "e", "f", "g", "h"})},
      {"\u00a0Design\u00a0, \tQA\t", list({"Design", "QA"})},
      {"API  design", list({"API  design"})},
      {"Ops,ops,Ops", list({"Ops", "ops", "Ops"})},
      {"a;b", list({"a;b"})},
      // White space that is no space separator nor tab stays: the
      // zero-width space is no Zs.
      {"\u200bops", list({"\u200bops"})},
  };
  for (const auto& c : cases) EXPECT_EQ(responsibilityList(s(c.text)), c.entries) << c.text;
}

TEST(SheetLimits, ResponsibilitiesAndTeamNames) {
  const QString forty = repeated("x", 40);
  const QString fortyOne = repeated("x", 41);
  const QStringList eight(8, forty);
  QStringList nine = eight;
  nine.append(s("y"));
  QStringList oneLong = eight;
  oneLong[5] = fortyOne;
  EXPECT_TRUE(responsibilitiesFit({}));
  EXPECT_TRUE(responsibilitiesFit(eight));
  EXPECT_FALSE(responsibilitiesFit(nine));
  EXPECT_FALSE(responsibilitiesFit(oneLong));
  // A ZWJ emoji is one of the 40.
  EXPECT_TRUE(responsibilitiesFit({repeated("x", 39) + s(kFamily)}));
  EXPECT_FALSE(responsibilitiesFit({repeated("x", 40) + s(kFamily)}));
  EXPECT_TRUE(responsibilitiesFit({repeated(kFamily, 40)}));
  // Through the list: 8 typed entries of 40 pass, a 9th or a 41st fails.
  EXPECT_TRUE(responsibilitiesFit(responsibilityList(eight.join(u",\r\n"))));
  EXPECT_FALSE(responsibilitiesFit(responsibilityList(nine.join(u','))));
  EXPECT_FALSE(responsibilitiesFit(responsibilityList(oneLong.join(u'\n'))));

  const struct {
    QString name;
    bool fits;
  } names[] = {
      {QString(), false},
      {s(" \t\u00a0\r\n"), false},
      {s("a"), true},
      {repeated("n", 80), true},
      {s("  ") + repeated("n", 80) + s("\u2028\n "), true},
      {repeated("n", 81), false},
      {repeated(kFamily, 80), true},
      {repeated("e\u0301", 81), false},
  };
  for (const auto& c : names) EXPECT_EQ(teamNameFits(c.name), c.fits) << c.name.toStdString();
}

TEST(LinkRule, OnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* text;
    const char* opens;  // none: no link
  } cases[] = {
      {"http://example.com", "http://example.com"},
      {"https://example.com/pull/12?tab=files#top", "https://example.com/pull/12?tab=files#top"},
      {"HTTPS://github.com/team/repo", "https://github.com/team/repo"},
      {"HtTp://localhost:8080/x", "http://localhost:8080/x"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"file:///etc/passwd", nullptr},
      {"file://host/share", nullptr},
      {"javascript:alert(1)", nullptr},
      {"JavaScript://example.com/%0Aalert(1)", nullptr},
      {"ombrel://thread/abc", nullptr},
      {"ombrel-team:t1", nullptr},
      {"mailto:a@b.c", nullptr},
      {"ftp://example.com/x", nullptr},
      {"data:text/html,<b>x</b>", nullptr},
      {"/relative/path", nullptr},
      {"relative/path", nullptr},
      {"//example.com/x", nullptr},
      {"example.com", nullptr},
      {"http:/x", nullptr},
      {"http:x", nullptr},
      {"http://", nullptr},
      {"https:///path", nullptr},
      {"http://:80/", nullptr},
      {"http://exa mple.com", nullptr},
      {"http://example.com/a b", nullptr},
      {" http://example.com", nullptr},
      {"http://example.com ", nullptr},
      {"http://example.com/\n", nullptr},
      {"http://[::1", nullptr},
      {"http://%zz/", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<QUrl> target = linkTarget(s(c.text));
    if (c.opens) {
      ASSERT_TRUE(target.has_value()) << c.text;
      EXPECT_EQ(target->toString(), s(c.opens)) << c.text;
    } else {
      EXPECT_FALSE(target.has_value()) << c.text << " -> " << target->toString().toStdString();
    }
  }
}
