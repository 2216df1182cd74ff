// The models of one message's pieces: the bubble (what it shows, in which
// colours, and the room its last element leaves for the stamp), the stamp
// (its time, state and click), the tick glyph, the delivery list, the day
// line and the reply owner picker. Records arrive as QVariants holding
// ombrel::Message and ombrel::Ticker (chat_values.h); every rule is in
// core/bubble_rules.h, and the colours follow the theme's look.
#pragma once

#include "bubble_rules.h"
#include "chats/chat_values.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <optional>

namespace ombrel {

// The font of time stamps, and the width of a stamp's time text in it.
QFont stampFont();
double stampTextWidth(const QString& time);

// The models below take their records as written by QML and send `changed`
// with every property, also when the theme's look changes.
class BubbleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(bool mine READ mine WRITE setMine NOTIFY changed)
    Q_PROPERTY(bool plain READ plain WRITE setPlain NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
    Q_PROPERTY(QVariant ticker READ ticker WRITE setTicker NOTIFY changed)

    Q_PROPERTY(bool valid READ valid NOTIFY changed)
    Q_PROPERTY(bool inPerson READ inPerson NOTIFY changed)
    Q_PROPERTY(bool onSage READ onSage NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(bool showsBody READ showsBody NOTIFY changed)
    Q_PROPERTY(bool showsSummary READ showsSummary NOTIFY changed)
    Q_PROPERTY(bool foldable READ foldable NOTIFY changed)
    Q_PROPERTY(QString foldText READ foldText NOTIFY changed)
    Q_PROPERTY(QString foldSymbol READ foldSymbol NOTIFY changed)
    Q_PROPERTY(QString kindText READ kindText NOTIFY changed)
    Q_PROPERTY(QString kindSymbol READ kindSymbol NOTIFY changed)
    Q_PROPERTY(QString linkText READ linkText NOTIFY changed)
    Q_PROPERTY(QString linkSymbol READ linkSymbol NOTIFY changed)
    Q_PROPERTY(QString supersededText READ supersededText NOTIFY changed)
    // Each shown link as {where, title, url}.
    Q_PROPERTY(QVariantList links READ links NOTIFY changed)
    // "fold", "links", "summary", "body" or "text": the element that makes
    // room for the stamp.
    Q_PROPERTY(QString last READ last NOTIFY changed)
    Q_PROPERTY(QString sender READ sender NOTIFY changed)
    Q_PROPERTY(QString headerName READ headerName NOTIFY changed)
    Q_PROPERTY(QString headerSuffix READ headerSuffix NOTIFY changed)
    // 0 for the person's colour, 1 for their AI's (Theme.name's shade).
    Q_PROPERTY(int headerShade READ headerShade NOTIFY changed)
    Q_PROPERTY(double created READ created NOTIFY changed)
    Q_PROPERTY(double stampRoom READ stampRoom NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor kindInk READ kindInk NOTIFY changed)
    Q_PROPERTY(QColor linkLabelInk READ linkLabelInk NOTIFY changed)
    Q_PROPERTY(QColor bodyInk READ bodyInk NOTIFY changed)
    Q_PROPERTY(QColor linksInk READ linksInk NOTIFY changed)
    Q_PROPERTY(QColor foldInk READ foldInk NOTIFY changed)

public:
    explicit BubbleModel(QObject* parent = nullptr);

    QVariant message() const { return message_; }
    void setMessage(const QVariant& value);
    bool mine() const { return mine_; }
    void setMine(bool value);
    bool plain() const { return plain_; }
    void setPlain(bool value);
    bool expanded() const { return expanded_; }
    void setExpanded(bool value);
    QVariant ticker() const { return ticker_; }
    void setTicker(const QVariant& value);

    bool valid() const { return record_.has_value(); }
    bool inPerson() const { return values_.inPerson; }
    bool onSage() const { return values_.onSage; }
    QString text() const;
    QString body() const;
    QString summary() const;
    bool showsBody() const { return values_.showsBody; }
    bool showsSummary() const { return values_.showsSummary; }
    bool foldable() const { return values_.foldable; }
    QString foldText() const;
    QString foldSymbol() const;
    QString kindText() const;
    QString kindSymbol() const;
    QString linkText() const;
    QString linkSymbol() const;
    QString supersededText() const;
    QVariantList links() const;
    QString last() const;
    QString sender() const;
    QString headerName() const;
    QString headerSuffix() const;
    int headerShade() const;
    double created() const;
    double stampRoom() const;
    QColor background() const;
    QColor ink() const { return inkAt(1); }
    QColor kindInk() const { return inkAt(0.62); }
    QColor linkLabelInk() const { return inkAt(0.8); }
    QColor bodyInk() const { return inkAt(0.78); }
    QColor linksInk() const { return inkAt(0.7); }
    QColor foldInk() const { return inkAt(0.6); }

    // Unfolds a folded AI message, folds an unfolded one.
    Q_INVOKABLE void toggle() { setExpanded(!expanded_); }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    QColor inkAt(double alpha) const;

    QVariant message_;
    QVariant ticker_;
    bool mine_ = false;
    bool plain_ = false;
    bool expanded_ = false;
    std::optional<Message> record_;
    BubbleValues values_;
};

class StampModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double at READ at WRITE setAt NOTIFY changed)
    Q_PROPERTY(QVariant ticker READ ticker WRITE setTicker NOTIFY changed)
    Q_PROPERTY(bool onSage READ onSage WRITE setOnSage NOTIFY changed)

    Q_PROPERTY(QString time READ time NOTIFY changed)
    Q_PROPERTY(bool hasTicker READ hasTicker NOTIFY changed)
    Q_PROPERTY(int tick READ tick NOTIFY changed)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString help READ help NOTIFY changed)
    Q_PROPERTY(QString spoken READ spoken NOTIFY changed)
    // "retry", "list" (the delivery list opens or closes) or "" (nothing).
    Q_PROPERTY(QString click READ click NOTIFY changed)
    Q_PROPERTY(double width READ width NOTIFY changed)
    Q_PROPERTY(QFont font READ font CONSTANT)
    Q_PROPERTY(QColor timeColor READ timeColor NOTIFY changed)

public:
    explicit StampModel(QObject* parent = nullptr);

    double at() const { return at_; }
    void setAt(double value);
    QVariant ticker() const { return ticker_; }
    void setTicker(const QVariant& value);
    bool onSage() const { return onSage_; }
    void setOnSage(bool value);

    QString time() const;
    bool hasTicker() const { return record_.has_value(); }
    int tick() const { return record_ ? int(record_->tick) : -1; }
    QString state() const { return record_ ? stampState(*record_) : QString(); }
    QString help() const;
    QString spoken() const;
    QString click() const;
    double width() const;
    QFont font() const { return stampFont(); }
    QColor timeColor() const;

Q_SIGNALS:
    void changed();

private:
    double at_ = 0;
    QVariant ticker_;
    bool onSage_ = false;
    std::optional<Ticker> record_;
};

class TickGlyphModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int tick READ tick WRITE setTick NOTIFY changed)
    Q_PROPERTY(bool onSage READ onSage WRITE setOnSage NOTIFY changed)
    // The symbol of a failed or sending mark; empty for checks.
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(int checks READ checks NOTIFY changed)
    Q_PROPERTY(double frameWidth READ frameWidth NOTIFY changed)
    Q_PROPERTY(double frameHeight READ frameHeight NOTIFY changed)
    Q_PROPERTY(QColor color READ color NOTIFY changed)

public:
    explicit TickGlyphModel(QObject* parent = nullptr);

    int tick() const { return int(tick_); }
    void setTick(int value);
    bool onSage() const { return onSage_; }
    void setOnSage(bool value);
    QString symbol() const { return tickMark(tick_).symbol; }
    int checks() const { return tickMark(tick_).checks; }
    double frameWidth() const { return tickMark(tick_).frame.width(); }
    double frameHeight() const { return tickMark(tick_).frame.height(); }
    QColor color() const;

Q_SIGNALS:
    void changed();

private:
    Tick tick_ = Tick::sent;
    bool onSage_ = false;
};

class DeliveryListModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // A ticker whose deliveries the list shows.
    Q_PROPERTY(QVariant ticker READ ticker WRITE setTicker NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    // Each group as {tick, title, count, rows: [{name, detail}]}.
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    Q_PROPERTY(bool scrolls READ scrolls NOTIFY changed)
    Q_PROPERTY(double scrollHeight READ scrollHeight CONSTANT)

public:
    explicit DeliveryListModel(QObject* parent = nullptr);

    QVariant ticker() const { return ticker_; }
    void setTicker(const QVariant& value);
    QString summary() const { return tickSummary(deliveries_); }
    QVariantList groups() const;
    bool scrolls() const { return deliveriesScroll(deliveries_.size()); }
    double scrollHeight() const { return kDeliveryScrollHeight; }

Q_SIGNALS:
    void changed();

private:
    QVariant ticker_;
    QList<Delivery> deliveries_;
};

class DayLineModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double at READ at WRITE setAt NOTIFY changed)
    // The moment "Today" is counted from; the time the model was made
    // until its owner's clock sets it.
    Q_PROPERTY(double now READ now WRITE setNow NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString help READ help NOTIFY changed)

public:
    explicit DayLineModel(QObject* parent = nullptr);

    double at() const { return at_; }
    void setAt(double value);
    double now() const { return now_; }
    void setNow(double value);
    QString text() const;
    QString help() const;

Q_SIGNALS:
    void changed();

private:
    double at_ = 0;
    double now_ = 0;
};

class ReplyOwnerPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList choices READ choices WRITE setChoices NOTIFY changed)
    Q_PROPERTY(QString owner READ owner WRITE setOwner NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QStringList texts READ texts NOTIFY changed)
    // The entry of `owner`; "No one" for an owner that is no choice.
    Q_PROPERTY(int current READ current NOTIFY changed)

public:
    explicit ReplyOwnerPickerModel(QObject* parent = nullptr);

    QStringList choices() const { return choices_; }
    void setChoices(const QStringList& value);
    QString owner() const { return owner_; }
    void setOwner(const QString& value);
    QString title() const { return tr("Reply expected from"); }
    QStringList texts() const;
    int current() const;
    // The value of entry `index`: the choice as the thread spells it, or
    // the empty text for "No one" (and for an index out of range).
    Q_INVOKABLE QString valueAt(int index) const;

Q_SIGNALS:
    void changed();

private:
    QStringList choices_;
    QString owner_;
};

}  // namespace ombrel
