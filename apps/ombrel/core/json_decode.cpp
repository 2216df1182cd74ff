#include "json_decode.h"

#include <QJsonDocument>

#include <locale.h>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace ombrel {

QString DecodeError::message() const {
    if (path.isEmpty())
        return problem;
    return path + QStringLiteral(": ") + problem;
}

namespace json {

QString Step::path() const {
    QString out = parent ? parent->path() : QString();
    if (index >= 0) {
        out += u'[' + QString::number(index) + u']';
        return out;
    }
    if (!out.isEmpty())
        out += u'.';
    out += name ? QString::fromUtf8(name->data(), qsizetype(name->size())) : QString::fromLatin1(key);
    return out;
}

void fail(const Step& at, const QString& problem) {
    throw Failure(DecodeError{at.path(), problem});
}

namespace {

const char* typeName(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a Boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "a number";
    case Value::value_t::string: return "a text";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "an object";
    default: return "another value";
    }
}

const char* typeName(const Node& n) {
    switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "a Boolean";
    case Node::Kind::integer:
    case Node::Kind::unsignedBig:
    case Node::Kind::number: return "a number";
    case Node::Kind::text: return "a text";
    case Node::Kind::list: return "a list";
    case Node::Kind::object: return "an object";
    }
    return "another value";
}

// The value of a number literal when it denotes a whole number within the
// signed 64-bit range, read from its digits (so "1e3" and "3.0" count, and
// "4503599627370496.5" does not, though a double would round it to a whole).
std::optional<qint64> wholeLiteral(const std::string& text) {
    size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    std::string digits;
    qint64 pointAt = 0;  // where the decimal point stands within `digits`
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++pointAt)
        digits += text[i];
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            digits += text[i];
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        qint64 exponent = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            exponent = std::min<qint64>(exponent * 10 + (text[i] - '0'), 1'000'000);  // far past any 64-bit value
        pointAt += down ? -exponent : exponent;
    }
    if (i != text.size() || digits.empty())
        return std::nullopt;

    // Whole: no digit other than 0 after the point. Then the integer part,
    // with the zeros an exponent adds, must fit.
    quint64 magnitude = 0;
    constexpr quint64 limit = quint64(std::numeric_limits<qint64>::max()) + 1;  // |INT64_MIN|
    for (qint64 k = 0; k < qint64(digits.size()) || k < pointAt; ++k) {
        if (k >= qint64(digits.size()) && magnitude == 0)
            break;  // only zeros are left to add
        const int digit = k < qint64(digits.size()) ? digits[size_t(k)] - '0' : 0;
        if (k >= pointAt) {
            if (digit != 0)
                return std::nullopt;
            continue;
        }
        if (magnitude > (limit - quint64(digit)) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + quint64(digit);
    }
    if (negative)
        return magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    if (magnitude == limit)
        return std::nullopt;
    return qint64(magnitude);
}

// Builds the value from nlohmann's parse events, to see each number's
// literal, and bounds the nesting (no reply comes near it).
class Builder {
public:
    static constexpr size_t kMaxDepth = 256;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
    bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
    bool number_float(Value::number_float_t d, const std::string& text) {
        if (const auto whole = wholeLiteral(text))
            return put(Value(*whole));
        return put(Value(d));
    }
    bool string(Value::string_t& s) { return put(Value(std::move(s))); }
    bool binary(Value::binary_t&) { return false; }
    bool start_object(size_t) { return open(Value::object()); }
    bool key(Value::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
        error = QString::fromStdString(e.what());
        return false;
    }

    Value root;
    QString error;  // why the parse stopped

private:
    Value* place(Value v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Value& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value v) {
        if (open_.size() >= kMaxDepth) {
            error = QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth);
            return false;
        }
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<Value*> open_;
    std::string key_;
};

// Reads a body into the flat tree by the JSON grammar, as strictly as the
// parser behind Value (UTF-8 checked, surrogates paired, no comments, nothing
// after the value but white space; a byte order mark at the start is
// skipped), with the number rule above and the nesting bound of Builder.
// nlohmann's reader builds each text a byte at a time through its events;
// this one copies runs of plain bytes, which is most of a reply.
class Reader {
public:
    explicit Reader(const QByteArray& body) : at_(body.constData()), end_(body.constData() + body.size()) {
        // Every text and key is no longer than its literal in the body.
        tree.texts.reserve(size_t(body.size()));
        tree.nodes.reserve(size_t(body.size()) / 24 + 16);
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0)
            at_ += 3;
        start_ = at_;
    }

    bool read() {
        space();
        if (!value(0))
            return false;
        space();
        if (at_ != end_)
            return wrong("more after the value");
        return true;
    }

    Tree tree;
    QString error;  // why the reading stopped

private:
    bool wrong(const char* what) {
        if (error.isEmpty())
            error = QStringLiteral("%1 at byte %2").arg(QLatin1StringView(what)).arg(qint64(at_ - start_));
        return false;
    }

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    bool literal(const char* word, size_t length) {
        if (size_t(end_ - at_) < length || std::memcmp(at_, word, length) != 0)
            return wrong("an unknown word");
        at_ += length;
        return true;
    }

    quint32 put(Node::Kind kind, quint32 parent) {
        const quint32 index = quint32(tree.nodes.size());
        Node& node = tree.nodes.emplace_back();
        node.kind = kind;
        node.end = index + 1;
        if (parent != kNone) {
            Node& p = tree.nodes[parent];
            ++p.size;
            if (p.kind == Node::Kind::object) {
                node.keyAt = keyAt_;
                node.keyLength = keyLength_;
            }
        }
        return index;
    }

    bool value(size_t depth, quint32 parent = kNone) {
        if (at_ == end_)
            return wrong("the body ends where a value should be");
        switch (*at_) {
        case '{': return container(Node::Kind::object, '}', depth, parent);
        case '[': return container(Node::Kind::list, ']', depth, parent);
        case '"': {
            ++at_;
            const quint32 textAt = quint32(tree.texts.size());
            if (!text())
                return false;
            Node& node = tree.nodes[put(Node::Kind::text, parent)];
            node.textAt = textAt;
            node.textLength = quint32(tree.texts.size()) - textAt;
            return true;
        }
        case 't':
            if (!literal("true", 4))
                return false;
            tree.nodes[put(Node::Kind::boolean, parent)].boolean = true;
            return true;
        case 'f':
            if (!literal("false", 5))
                return false;
            put(Node::Kind::boolean, parent);
            return true;
        case 'n':
            if (!literal("null", 4))
                return false;
            put(Node::Kind::null, parent);
            return true;
        default: return number(parent);
        }
    }

    bool container(Node::Kind kind, char close, size_t depth, quint32 parent) {
        if (depth >= Builder::kMaxDepth) {
            error = QStringLiteral("nested deeper than %1 levels").arg(Builder::kMaxDepth);
            return false;
        }
        ++at_;
        const quint32 self = put(kind, parent);
        space();
        if (at_ != end_ && *at_ == close) {
            ++at_;
            return true;
        }
        for (;;) {
            if (kind == Node::Kind::object) {
                if (at_ == end_ || *at_ != '"')
                    return wrong("expected a key");
                ++at_;
                const quint32 keyAt = quint32(tree.texts.size());
                if (!text())
                    return false;
                space();
                if (at_ == end_ || *at_ != ':')
                    return wrong("expected ':'");
                ++at_;
                space();
                // Set after the key is read, as a nested value's keys replace it.
                keyAt_ = keyAt;
                keyLength_ = quint32(tree.texts.size()) - keyAt;
            }
            if (!value(depth + 1, self))
                return false;
            space();
            if (at_ == end_)
                return wrong("the body ends inside a list or an object");
            if (*at_ == close) {
                ++at_;
                tree.nodes[self].end = quint32(tree.nodes.size());
                return true;
            }
            if (*at_ != ',')
                return wrong("expected ',' or the end of a list or an object");
            ++at_;
            space();
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool unit(char32_t* out) {
        if (end_ - at_ < 4)
            return wrong("a broken \\u escape");
        char32_t u = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(at_[k]);
            if (h < 0)
                return wrong("a broken \\u escape");
            u = u * 16 + char32_t(h);
        }
        at_ += 4;
        *out = u;
        return true;
    }

    void append(char32_t c) {
        std::string& t = tree.texts;
        if (c < 0x80) {
            t += char(c);
        } else if (c < 0x800) {
            t += char(0xC0 | (c >> 6));
            t += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            t += char(0xE0 | (c >> 12));
            t += char(0x80 | ((c >> 6) & 0x3F));
            t += char(0x80 | (c & 0x3F));
        } else {
            t += char(0xF0 | (c >> 18));
            t += char(0x80 | ((c >> 12) & 0x3F));
            t += char(0x80 | ((c >> 6) & 0x3F));
            t += char(0x80 | (c & 0x3F));
        }
    }

    // One UTF-8 sequence of two to four bytes, by the table of well-formed
    // sequences (no overlong forms, no surrogates, nothing past U+10FFFF).
    bool multibyte() {
        const auto byte = [this](qsizetype k) { return quint8(at_[k]); };
        const quint8 lead = byte(0);
        qsizetype length = 0;
        quint8 low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return wrong("a text that is not UTF-8");
        }
        if (end_ - at_ < length || byte(1) < low || byte(1) > high)
            return wrong("a text that is not UTF-8");
        for (qsizetype k = 2; k < length; ++k)
            if (byte(k) < 0x80 || byte(k) > 0xBF)
                return wrong("a text that is not UTF-8");
        tree.texts.append(at_, size_t(length));
        at_ += length;
        return true;
    }

    // A text after its opening quote, into the text buffer.
    bool text() {
        for (;;) {
            const char* run = at_;
            while (at_ != end_) {
                const quint8 c = quint8(*at_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++at_;
            }
            tree.texts.append(run, size_t(at_ - run));
            if (at_ == end_)
                return wrong("a text without its closing quote");
            const quint8 c = quint8(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c >= 0x80) {
                if (!multibyte())
                    return false;
                continue;
            }
            if (c < 0x20)
                return wrong("a control character in a text");
            ++at_;  // a backslash
            if (at_ == end_)
                return wrong("a text without its closing quote");
            const char e = *at_++;
            switch (e) {
            case '"': tree.texts += '"'; break;
            case '\\': tree.texts += '\\'; break;
            case '/': tree.texts += '/'; break;
            case 'b': tree.texts += '\b'; break;
            case 'f': tree.texts += '\f'; break;
            case 'n': tree.texts += '\n'; break;
            case 'r': tree.texts += '\r'; break;
            case 't': tree.texts += '\t'; break;
            case 'u': {
                char32_t u = 0;
                if (!unit(&u))
                    return false;
                if (u >= 0xDC00 && u <= 0xDFFF)
                    return wrong("a lone low surrogate");
                if (u >= 0xD800 && u <= 0xDBFF) {
                    char32_t low = 0;
                    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
                        return wrong("a high surrogate without its low one");
                    at_ += 2;
                    if (!unit(&low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return wrong("a high surrogate without its low one");
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                }
                append(u);
                break;
            }
            default: return wrong("an unknown escape");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(quint32 parent) {
        const char* first = at_;
        if (at_ != end_ && *at_ == '-')
            ++at_;
        if (at_ == end_ || !digit(*at_))
            return wrong("not a value");
        if (*at_ == '0')
            ++at_;
        else
            while (at_ != end_ && digit(*at_))
                ++at_;
        bool whole = true;
        if (at_ != end_ && *at_ == '.') {
            whole = false;
            ++at_;
            if (at_ == end_ || !digit(*at_))
                return wrong("a number without digits after its point");
            while (at_ != end_ && digit(*at_))
                ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-'))
                ++at_;
            if (at_ == end_ || !digit(*at_))
                return wrong("a number without digits in its exponent");
            while (at_ != end_ && digit(*at_))
                ++at_;
        }
        if (whole) {
            qint64 n = 0;
            if (std::from_chars(first, at_, n).ec == std::errc()) {
                tree.nodes[put(Node::Kind::integer, parent)].integer = n;
                return true;
            }
            quint64 u = 0;
            if (*first != '-' && std::from_chars(first, at_, u).ec == std::errc()) {
                Node& node = tree.nodes[put(Node::Kind::unsignedBig, parent)];
                node.big = u;
                node.number = double(u);
                return true;
            }
        }
        const std::string literal(first, at_);
        if (const auto n = wholeLiteral(literal)) {
            tree.nodes[put(Node::Kind::integer, parent)].integer = *n;
            return true;
        }
        double d = 0;
        if (std::from_chars(first, at_, d).ec != std::errc()) {
            // Out of range: as strtod gives it, infinity or zero, read in
            // the "C" locale whatever the app's is.
            static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
            d = ::strtod_l(literal.c_str(), nullptr, c);
            if (!std::isfinite(d))
                return wrong("a number too large to hold");
        }
        tree.nodes[put(Node::Kind::number, parent)].number = d;
        return true;
    }

    static constexpr quint32 kNone = std::numeric_limits<quint32>::max();
    const char* at_;
    const char* end_;
    const char* start_ = nullptr;
    quint32 keyAt_ = 0;
    quint32 keyLength_ = 0;
};

}  // namespace

void failType(const Step& at, const char* expected, Ref found) {
    fail(at, QStringLiteral("expected %1, found %2").arg(QLatin1StringView(expected), QLatin1StringView(typeName(found.node()))));
}

std::optional<Ref> member(Ref object, const char* key) {
    const std::string_view wanted(key);
    std::optional<Ref> found;
    const quint32 size = object.node().size;
    Ref m = object.first();
    for (quint32 i = 0; i < size; ++i, m = m.next())
        if (m.key() == wanted)
            found = m;
    return found;
}

QString readText(Ref v, const Step& at) {
    if (v.node().kind != Node::Kind::text)
        failType(at, "a text", v);
    const std::string_view text = v.text();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool readBoolean(Ref v, const Step& at) {
    if (v.node().kind != Node::Kind::boolean)
        failType(at, "a Boolean", v);
    return v.node().boolean;
}

qint64 readInteger(Ref v, const Step& at) {
    const Node& n = v.node();
    switch (n.kind) {
    case Node::Kind::integer: return n.integer;
    case Node::Kind::unsignedBig: fail(at, QStringLiteral("expected a whole number within 64 bits, found %1").arg(n.big));
    case Node::Kind::number:  // the parser made every whole literal in range an integer
        fail(at, QStringLiteral("expected a whole number within 64 bits, found %1")
                     .arg(QString::fromStdString(Value(n.number).dump())));
    default: failType(at, "a whole number", v);
    }
}

double readNumber(Ref v, const Step& at) {
    const Node& n = v.node();
    double d = 0;
    switch (n.kind) {
    case Node::Kind::integer: d = double(n.integer); break;
    case Node::Kind::unsignedBig:
    case Node::Kind::number: d = n.number; break;
    default: failType(at, "a number", v);
    }
    if (!std::isfinite(d))
        fail(at, QStringLiteral("a number too large to hold"));
    return d;
}

TextMap readTextMap(Ref v, const Step& at) {
    if (v.node().kind != Node::Kind::object)
        failType(at, "an object of texts", v);
    // Keys in byte order, a repeated key's last value: the first offending
    // key named is the same however the members were sent.
    std::map<std::string_view, Ref> members;
    const quint32 size = v.node().size;
    Ref m = v.first();
    for (quint32 i = 0; i < size; ++i, m = m.next())
        members.insert_or_assign(m.key(), m);
    TextMap map;
    for (const auto& [key, value] : members) {
        const Step step{&at, nullptr, -1, key};
        if (value.node().kind == Node::Kind::null)
            fail(step, QStringLiteral("null"));
        map.insert(QString::fromUtf8(key.data(), qsizetype(key.size())), readText(value, step));
    }
    return map;
}

std::variant<Tree, DecodeError> parseReply(const QByteArray& body) {
    Reader builder(body);
    if (!builder.read())
        return DecodeError{{}, QStringLiteral("not JSON: ") + builder.error};
    if (builder.tree.nodes.empty() || builder.tree.nodes.front().kind != Node::Kind::object)
        return DecodeError{
            {},
            QStringLiteral("expected a JSON object, found %1")
                .arg(QLatin1StringView(builder.tree.nodes.empty() ? "null" : typeName(builder.tree.nodes.front())))};
    return std::move(builder.tree);
}

std::variant<Value, DecodeError> parseObject(const QByteArray& body) {
    Builder builder;
    const bool parsed = Value::sax_parse(body.begin(), body.end(), &builder);
    if (!parsed)
        return DecodeError{{}, QStringLiteral("not JSON: ") + builder.error};
    if (!builder.root.is_object())
        return DecodeError{{}, QStringLiteral("expected a JSON object, found %1").arg(QLatin1StringView(typeName(builder.root)))};
    return std::move(builder.root);
}

}  // namespace json

QByteArray compactJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace ombrel
