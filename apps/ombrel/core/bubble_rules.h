// What one message of a conversation shows: the bubble's parts and which of
// them comes last (and so makes room for the time stamp), the stamp's texts
// and what a click on it does, the delivery tick's mark and colour, the
// delivery list's groups, the "Reply expected from" entries. Pure functions
// of their arguments; the views measure and draw.
#pragma once

#include "chat_display.h"
#include "colors.h"
#include "threads.h"

#include <QList>
#include <QLocale>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

// The element at the end of a bubble, beside which the stamp sits.
enum class BubbleLast { fold, links, summary, body, text };

struct BubbleValues {
    bool inPerson = false;
    // The user's own message written in person: drawn on the accent.
    bool onSage = false;
    bool showsBody = false;
    bool showsSummary = false;
    bool foldable = false;
    // Only links that would open: a file, the app's own or any other scheme
    // from a teammate is left out, as if it did not parse.
    QList<Link> links;
    BubbleLast last = BubbleLast::text;

    bool operator==(const BubbleValues&) const = default;
};

BubbleValues bubbleValues(const Message& message, bool mine, bool plain, bool expanded);

// The main text: what the person typed, or for an AI message the line for
// people in plain mode (when it says something), else the summary.
QString mainText(const Message& message, bool plain);

// A caption over the text: its words, its symbol and the ink's opacity.
struct BubbleLabel {
    QString text;
    QString symbol;
    double opacity = 1;

    bool operator==(const BubbleLabel&) const = default;
};

// "Needs a decision" or "Asks".
std::optional<BubbleLabel> kindLabel(const Message& message);
// "Answer to linked question" or "Correction to linked answer".
std::optional<BubbleLabel> linkLabel(const Message& message);
// "Superseded".
std::optional<BubbleLabel> supersededLabel(const Message& message);
// "Less" or "Full message", with its chevron.
BubbleLabel foldLabel(bool expanded);

// A link row's two texts: where it points ("Link" when unnamed) and what
// the clickable part reads (the title, else the url).
QString linkWhere(const Link& link);
QString linkTitle(const Link& link);

// The header line's sender: a name part in the sender's colour of `shade`
// and a suffix after it.
struct HeaderName {
    QString name;
    QString suffix;
    Shade shade = Shade::person;

    bool operator==(const HeaderName&) const = default;
};
HeaderName headerName(const Message& message, bool mine);

// The width of a stamp: its time text's measured width rounded up, and 19
// more (the tick glyph and the gap before it) when it shows a tick. The room
// the bubble's last element leaves for it is 6 more.
double stampWidth(double measuredTimeWidth, bool ticks);
double stampRoom(double measuredTimeWidth, bool ticks);

// What a stamp with a ticker says of its message.
QString stampState(const Ticker& ticker);
// Its hover help and the name assistive technology reads.
QString stampHelp(double at, const std::optional<Ticker>& ticker, const QLocale& locale, const QString& timeZone);
QString stampSpoken(double at, const std::optional<Ticker>& ticker, const QLocale& locale, const QString& timeZone);

enum class StampClick { nothing, retry, toggleList };
StampClick stampClick(const std::optional<Ticker>& ticker);

// The mark of a tick: a symbol (failed, sending) or a number of checks, in a
// frame of this size.
struct TickMark {
    QString symbol;
    int checks = 0;
    QSizeF frame;

    bool operator==(const TickMark&) const = default;
};
TickMark tickMark(Tick tick);

// The colour of a tick's mark: a theme colour at an opacity, or the red of
// a failure (no theme colour).
struct TickColor {
    std::optional<ThemeColor> color;
    double opacity = 1;

    bool operator==(const TickColor&) const = default;
};
TickColor tickColor(Tick tick, bool onSage);

// The check strokes of the tick shape in a rectangle: each runs open from
// `start` down to `bottom` and up to `end`.
struct TickStroke {
    QPointF start;
    QPointF bottom;
    QPointF end;

    bool operator==(const TickStroke&) const = default;
};
QList<TickStroke> tickStrokes(const QRectF& rect, int count);

// The delivery list: the recipients by how far the message has reached them,
// read first, then delivered, then waiting; a group nobody is in is left out.
struct DeliveryGroup {
    Tick tick = Tick::sent;
    QString title;
    QList<Delivery> deliveries;

    bool operator==(const DeliveryGroup&) const = default;
};
QList<DeliveryGroup> deliveryGroups(const QList<Delivery>& deliveries);
QString deliveryDetail(const Delivery& delivery);
// From this many recipients on, the groups scroll in a fixed height.
constexpr qsizetype kDeliveriesThatScroll = 11;
constexpr double kDeliveryScrollHeight = 320;
bool deliveriesScroll(qsizetype count);

// The "Reply expected from" entries: "No one" (the empty value) first, then
// each choice as "@" and its normalized form, valued as the thread spells it.
struct OwnerEntry {
    QString text;
    QString value;

    bool operator==(const OwnerEntry&) const = default;
};
QList<OwnerEntry> replyOwnerEntries(const QStringList& choices);

}  // namespace ombrel
