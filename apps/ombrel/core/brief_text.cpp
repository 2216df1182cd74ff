// The brief's text rules. Texts compare as Unicode does: two texts are equal
// when they are canonically equivalent, so both sides are brought to NFC
// before comparing (a draft typed with decomposed accents equals the same
// text precomposed).
#include "brief.h"

#include "text_rules.h"

#include <array>
#include <vector>

namespace ombrel {

namespace {

QString canonical(const QString& text) {
    return text.normalized(QString::NormalizationForm_C);
}

bool sameText(const QString& a, const QString& b) {
    return a == b || canonical(a) == canonical(b);
}

struct BriefSection {
    const char* key;
    const char* title;
};
constexpr std::array<BriefSection, 4> kSections{{
    {"purpose", "Purpose"},
    {"current_outcome", "Current outcome"},
    {"scope", "Scope and decisions"},
    {"references", "Where to look"},
}};

// The table of the diff grows with the product of the two line counts. Briefs
// are short; a text far beyond any brief (a runaway proposal) gets the coarse
// but still correct diff below rather than gigabytes of table.
constexpr size_t kMaxDiffCells = size_t{1} << 24;

}  // namespace

QString briefMarkdown(const QMap<QString, QString>& fields) {
    QStringList sections;
    for (const BriefSection& section : kSections) {
        const auto it = fields.constFind(QLatin1StringView(section.key));
        if (it != fields.constEnd() && !it->isEmpty())
            sections.append(QStringLiteral("## ") + QLatin1StringView(section.title) + u'\n' + *it);
    }
    return sections.join(QStringLiteral("\n\n"));
}

QString BriefSnapshot::text() const {
    return document ? *document : briefMarkdown(fields);
}

QList<BriefDiffLine> briefDiff(const QString& before, const QString& after) {
    const QStringList a = before.split(u'\n');
    const QStringList b = after.split(u'\n');
    QStringList ca, cb;
    for (const QString& line : a)
        ca.append(canonical(line));
    for (const QString& line : b)
        cb.append(canonical(line));

    QList<BriefDiffLine> out;
    using Kind = BriefDiffLine::Kind;
    // A common start is walked line by line as `same` whatever follows, so it
    // needs no table.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size() && ca[i] == cb[j]) {
        out.append({Kind::same, a[i]});
        ++i, ++j;
    }
    const size_t n = size_t(a.size() - i), m = size_t(b.size() - j);

    if ((n + 1) > kMaxDiffCells / (m + 1)) {
        qsizetype endA = a.size(), endB = b.size();
        while (endA > i && endB > j && ca[endA - 1] == cb[endB - 1])
            --endA, --endB;
        for (qsizetype k = i; k < endA; ++k)
            out.append({Kind::removed, a[k]});
        for (qsizetype k = j; k < endB; ++k)
            out.append({Kind::added, b[k]});
        for (qsizetype k = endA; k < a.size(); ++k)
            out.append({Kind::same, a[k]});
        return out;
    }

    // lcs(x, y): the longest common subsequence of the rest of a from x and of
    // the rest of b from y (x, y counted from i and j).
    std::vector<quint32> table((n + 1) * (m + 1), 0);
    const auto lcs = [&](size_t x, size_t y) -> quint32& { return table[x * (m + 1) + y]; };
    for (size_t x = n; x-- > 0;)
        for (size_t y = m; y-- > 0;)
            lcs(x, y) = ca[i + qsizetype(x)] == cb[j + qsizetype(y)] ? lcs(x + 1, y + 1) + 1
                                                                      : std::max(lcs(x + 1, y), lcs(x, y + 1));

    size_t x = 0, y = 0;
    while (x < n && y < m) {
        const qsizetype ai = i + qsizetype(x), bj = j + qsizetype(y);
        if (ca[ai] == cb[bj]) {
            out.append({Kind::same, a[ai]});
            ++x, ++y;
        } else if (lcs(x + 1, y) < lcs(x, y + 1)) {
            out.append({Kind::added, b[bj]});
            ++y;
        } else {  // a tie puts the removed line first
            out.append({Kind::removed, a[ai]});
            ++x;
        }
    }
    for (; x < n; ++x)
        out.append({Kind::removed, a[i + qsizetype(x)]});
    for (; y < m; ++y)
        out.append({Kind::added, b[j + qsizetype(y)]});
    return out;
}

bool BriefDraft::changed() const {
    return !sameText(trimmedText(text), trimmedText(base.text()));
}

bool BriefDraft::conflicts(const BriefSnapshot& latest) const {
    if (!changed() || latest.revision == base.revision)
        return false;
    const QString newer = trimmedText(latest.text());
    if (sameText(newer, trimmedText(base.text())))
        return false;
    return !sameText(newer, trimmedText(text));
}

}  // namespace ombrel
