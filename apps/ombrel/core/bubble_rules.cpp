/*
 * Derives what a message bubble shows from the message and a few view flags, without keeping
 * state. bubbleValues settles the parts and which one comes last; the label, name and stamp
 * functions supply the words. A Ticker drives the stamp's text and click, while its Tick alone
 * picks the mark and colour, whose checks tickStrokes lays out as points. The delivery functions
 * sort and describe the recipients behind that tick.
 */
#include "bubble_rules.h"

#include "link_rule.h"
#include "people.h"
#include "text_rules.h"

#include <cmath>

namespace ombrel {

namespace {
// Absent and empty text count alike, so callers may dereference the optional once this returns
// true.
bool said(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}
}  // namespace

// A message written in person skips the whole fold logic and keeps body, summary and fold off. For
// an AI message with both a body and a line for people, plain mode shows neither body nor summary
// until expanded, then both; outside plain mode the body always shows and nothing folds.
BubbleValues bubbleValues(const Message& message, bool mine, bool plain, bool expanded) {
    BubbleValues v;
    v.inPerson = message.inPerson.value_or(false);
    v.onSage = mine && v.inPerson;
    if (!v.inPerson) {
        // An empty line for people counts as none: in plain mode it would
        // stand in for the summary and leave the fold control repeating it.
        const bool forPerson = said(message.forPerson);
        v.showsBody = said(message.body) && (expanded || !plain);
        v.showsSummary = expanded && forPerson && plain;
        v.foldable = plain && (said(message.body) || forPerson);
    }
    // Links are filtered before the last element is chosen, so a message whose links are all
    // refused does not end in an empty links row.
    if (message.links)
        for (const Link& link : *message.links)
            if (linkTarget(link.url))
                v.links.append(link);
    // The tests run from the bottom of the bubble upwards and the first part present wins. A
    // foldable message with links therefore ends in the fold control, not the links.
    if (v.foldable)
        v.last = BubbleLast::fold;
    else if (!v.links.isEmpty())
        v.last = BubbleLast::links;
    else if (v.showsSummary)
        v.last = BubbleLast::summary;
    else if (v.showsBody)
        v.last = BubbleLast::body;
    else
        v.last = BubbleLast::text;
    return v;
}

QString mainText(const Message& message, bool plain) {
    if (message.inPerson.value_or(false))
        return typed(message);
    if (plain && said(message.forPerson))
        return *message.forPerson;
    return message.summary;
}

std::optional<BubbleLabel> kindLabel(const Message& message) {
    // A needed decision outranks the kind, so a question that also needs one is labelled only with
    // the decision.
    if (message.needsDecision.value_or(false))
        return BubbleLabel{QStringLiteral("Needs a decision"), QStringLiteral("exclamationmark.bubble"), 0.62};
    if (message.kind == u"question")
        return BubbleLabel{QStringLiteral("Asks"), QStringLiteral("questionmark.bubble"), 0.62};
    return std::nullopt;
}

std::optional<BubbleLabel> linkLabel(const Message& message) {
    const BubbleLabel correction{QStringLiteral("Correction to linked answer"),
                                 QStringLiteral("arrow.triangle.2.circlepath"), 0.8};
    // A linked answer that replaces an earlier message reads as a correction. A replacement
    // without the linked flag gets the same label below.
    if (message.linkedAnswer.value_or(false))
        return message.replacesSeq ? correction
                                   : BubbleLabel{QStringLiteral("Answer to linked question"), QStringLiteral("link"), 0.8};
    if (message.replacesSeq)
        return correction;
    return std::nullopt;
}

std::optional<BubbleLabel> supersededLabel(const Message& message) {
    if (!message.supersededBy)
        return std::nullopt;
    return BubbleLabel{QStringLiteral("Superseded"), QStringLiteral("clock.arrow.circlepath"), 0.62};
}

BubbleLabel foldLabel(bool expanded) {
    return expanded ? BubbleLabel{QStringLiteral("Less"), QStringLiteral("chevron.up"), 0.6}
                    : BubbleLabel{QStringLiteral("Full message"), QStringLiteral("chevron.down"), 0.6};
}

QString linkWhere(const Link& link) {
    return said(link.where) ? *link.where : QStringLiteral("Link");
}

QString linkTitle(const Link& link) {
    return said(link.title) ? *link.title : link.url;
}

HeaderName headerName(const Message& message, bool mine) {
    const bool inPerson = message.inPerson.value_or(false);
    const Shade shade = inPerson ? Shade::person : Shade::ai;
    if (mine)
        return inPerson ? HeaderName{QStringLiteral("You"), QString(), shade}
                        : HeaderName{QStringLiteral("Your"), QStringLiteral(" AI"), shade};
    // An AI's message puts the possessive in the suffix, which keeps it out of the part drawn in
    // the sender's colour.
    return HeaderName{shownName(message.from), inPerson ? QString() : QStringLiteral("'s AI"), shade};
}

double stampWidth(double measuredTimeWidth, bool ticks) {
    // NaN and infinity count as no width, and a negative width becomes 0. A measured 30.2 rounds
    // up to 31, making 50 with ticks, and stampRoom then gives 56.
    const double text = std::isfinite(measuredTimeWidth) ? std::ceil(std::max(0.0, measuredTimeWidth)) : 0;
    return text + (ticks ? 19 : 0);
}

double stampRoom(double measuredTimeWidth, bool ticks) {
    return stampWidth(measuredTimeWidth, ticks) + 6;
}

QString stampState(const Ticker& ticker) {
    // The list of recipients, when there is one, decides the text; the overall tick speaks only
    // when the list is empty.
    if (!ticker.deliveries.isEmpty())
        return tickSummary(ticker.deliveries);
    switch (ticker.tick) {
    case Tick::failed: return QStringLiteral("Not sent. Click to try again.");
    case Tick::sending: return QStringLiteral("Sending");
    case Tick::sent: return QStringLiteral("Sent. No AI has it yet.");
    case Tick::delivered: return QStringLiteral("Delivered to every AI");
    case Tick::read: return QStringLiteral("Read by everyone");
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn about a tick that has no text.
    return QString();
}

QString stampHelp(double at, const std::optional<Ticker>& ticker, const QLocale& locale, const QString& timeZone) {
    const QString full = fullTime(at, locale, timeZone);
    return ticker ? full + u'\n' + stampState(*ticker) : full;
}

QString stampSpoken(double at, const std::optional<Ticker>& ticker, const QLocale& locale, const QString& timeZone) {
    const QString time = clock(at, locale, timeZone);
    return ticker ? time + QStringLiteral(", ") + stampState(*ticker) : QStringLiteral("Sent ") + time;
}

StampClick stampClick(const std::optional<Ticker>& ticker) {
    if (!ticker)
        return StampClick::nothing;
    // Retry is tested before the list, so a message that can be sent again does so on a click even
    // if it has deliveries.
    if (ticker->retry)
        return StampClick::retry;
    return ticker->deliveries.isEmpty() ? StampClick::nothing : StampClick::toggleList;
}

TickMark tickMark(Tick tick) {
    switch (tick) {
    case Tick::failed: return {QStringLiteral("exclamationmark.circle"), 0, QSizeF(11, 11)};
    case Tick::sending: return {QStringLiteral("clock"), 0, QSizeF(10, 10)};
    case Tick::sent: return {QString(), 1, QSizeF(11, 8)};
    case Tick::delivered:
    case Tick::read: return {QString(), 2, QSizeF(15.4, 8)};
    }
    return {};
}

TickColor tickColor(Tick tick, bool onSage) {
    switch (tick) {
    // Failure ignores onSage and carries no theme colour; the caller has to supply the red.
    case Tick::failed: return {std::nullopt, 1};
    case Tick::read: return {onSage ? ThemeColor::readTickOnSage : ThemeColor::readTick, 1};
    case Tick::sending:
    case Tick::sent:
    case Tick::delivered: break;
    }
    return {onSage ? ThemeColor::onAccent : ThemeColor::ink, 0.42};
}

QList<TickStroke> tickStrokes(const QRectF& rect, int count) {
    QList<TickStroke> out;
    const double w = rect.width();
    const double h = rect.height();
    // Two checks overlap: the second starts 0.4 of a check to the right, so together they span 1.4
    // widths. In the 15.4 wide frame from tickMark, u is 11, and the second check runs from 4.4 to
    // 15.4, each as wide as the single check's frame.
    const double u = count == 2 ? w / 1.4 : w;
    for (int i = 0; i < count; ++i) {
        const double x0 = rect.left() + i * u * 0.4;
        const QPointF a(x0, rect.top() + 0.55 * h);
        const QPointF b(x0 + 0.35 * u, rect.top() + 0.95 * h);
        const QPointF c(x0 + u, rect.top() + 0.05 * h);
        // A later check's short stroke starts part of the way down, so the
        // two marks read as two rather than a crossed pair.
        const double f = i == 0 ? 0 : 0.45;
        out.append({a + (b - a) * f, b, c});
    }
    return out;
}

QList<DeliveryGroup> deliveryGroups(const QList<Delivery>& deliveries) {
    // The array sets the order of the groups. Deliveries that are failed or sending match no entry
    // and land in no group.
    const struct {
        Tick tick;
        const char* title;
    } order[] = {{Tick::read, "Read"}, {Tick::delivered, "Delivered"}, {Tick::sent, "Waiting"}};
    QList<DeliveryGroup> out;
    for (const auto& o : order) {
        DeliveryGroup group{o.tick, QString::fromLatin1(o.title), {}};
        // One pass per group keeps the recipients in their incoming order within it.
        for (const Delivery& d : deliveries)
            if (d.tick == o.tick)
                group.deliveries.append(d);
        if (!group.deliveries.isEmpty())
            out.append(group);
    }
    return out;
}

QString deliveryDetail(const Delivery& delivery) {
    switch (delivery.tick) {
    case Tick::delivered: return QStringLiteral("Their AI has it");
    case Tick::read:
        // A read tick can come from the person alone, so the AI's part is checked first and seen
        // matters only once the AI has read it.
        if (!delivery.aiRead)
            return QStringLiteral("Saw it in Ombrel");
        return delivery.seen ? QStringLiteral("Their AI read it, they saw it") : QStringLiteral("Their AI read it");
    case Tick::failed:
    case Tick::sending:
    case Tick::sent: break;
    }
    return QStringLiteral("Their AI gets it when it is on");
}

bool deliveriesScroll(qsizetype count) {
    // Ten recipients do not scroll; eleven do.
    return count >= kDeliveriesThatScroll;
}

QList<OwnerEntry> replyOwnerEntries(const QStringList& choices) {
    QList<OwnerEntry> out{{QStringLiteral("No one"), QString()}};
    // Only the label is normalized. The value stays as given, so it can still be matched against
    // the choices.
    for (const QString& choice : choices)
        out.append({u'@' + normalizedUsername(choice), choice});
    return out;
}

}  // namespace ombrel
