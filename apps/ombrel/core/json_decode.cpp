#include "json_decode.h"

#include <QJsonDocument>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Finds number literals in a body simdjson has read, in document order: the
// parsed document keeps only each number's value, and some rules need its
// digits. Texts (keys among them) are stepped over, so a digit inside one is
// never taken for a number.
class Literals {
public:
    explicit Literals(std::string_view body) : body_(body) {}

    // The literal of the `n`th number of the body, counted from 0; numbers are
    // asked for in increasing order.
    std::string_view nth(quint32 n) {
        std::string_view literal;
        while (seen_ <= n && !(literal = next()).empty())
            ++seen_;
        return literal;
    }

    // The next number literal, empty at the end of the body.
    std::string_view next() {
        while (at_ < body_.size()) {
            const char c = body_[at_];
            if (c == '"') {
                for (++at_; at_ < body_.size() && body_[at_] != '"'; ++at_)
                    if (body_[at_] == '\\')
                        ++at_;
                ++at_;
                continue;
            }
            if (c == '-' || isDigit(c))
                break;
            ++at_;
        }
        const size_t start = at_;
        while (at_ < body_.size() && isNumberByte(body_[at_]))
            ++at_;
        return body_.substr(std::min(start, body_.size()), at_ - std::min(start, body_.size()));
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

    std::string_view body_;
    size_t at_ = 0;
    quint32 seen_ = 0;
};

// Whether an integer literal lies beyond what simdjson reads as one (from
// INT64_MIN to UINT64_MAX). JSON allows it, and it is read as a double.
bool beyondIntegers(std::string_view literal) {
    if (literal.find_first_of(".eE") != std::string_view::npos)
        return false;
    const bool negative = literal.starts_with('-');
    const std::string_view digits = literal.substr(negative ? 1 : 0);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// The body with ".0" after every integer literal too large for simdjson's
// integers, so that it reads them as doubles; none when it has no such
// literal.
std::optional<std::string> widenBigIntegers(std::string_view body) {
    Literals literals(body);
    std::string out;
    size_t copied = 0;
    for (std::string_view literal = literals.next(); !literal.empty(); literal = literals.next()) {
        if (!beyondIntegers(literal))
            continue;
        const size_t end = size_t(literal.data() - body.data()) + literal.size();
        out.append(body.substr(copied, end - copied));
        out += ".0";
        copied = end;
    }
    if (copied == 0)
        return std::nullopt;
    out.append(body.substr(copied));
    return out;
}

static_assert(sizeof(Node) <= 40, "a node grew: the first decode pays for every page the list touches");

// Builds the flat tree from simdjson's parsed document, with the number rule
// of Builder: a number simdjson holds as a double may still be a whole
// literal ("3.0", "1e3"), judged on its digits.
class FlatBuilder {
public:
    FlatBuilder(std::string_view body, size_t values) : literals_(body) {
        tree.nodes.reserve(values);
        // Every text and key is shorter than its literal in the body.
        tree.texts.reserve(body.size());
    }

    void add(simdjson::dom::element value) {
        using simdjson::dom::element_type;
        switch (value.type()) {
        case element_type::OBJECT: {
            const quint32 at = put(Node::Kind::object);
            open_.push_back(at);
            for (const simdjson::dom::key_value_pair member : simdjson::dom::object(value)) {
                keyAt_ = quint32(tree.texts.size());
                keyLength_ = quint32(member.key.size());
                tree.texts += member.key;
                add(member.value);
            }
            open_.pop_back();
            tree.nodes[at].end = quint32(tree.nodes.size());
            return;
        }
        case element_type::ARRAY: {
            const quint32 at = put(Node::Kind::list);
            open_.push_back(at);
            for (const simdjson::dom::element element : simdjson::dom::array(value))
                add(element);
            open_.pop_back();
            tree.nodes[at].end = quint32(tree.nodes.size());
            return;
        }
        case element_type::STRING: {
            const std::string_view text(value);
            Node& node = tree.nodes[put(Node::Kind::text)];
            node.textAt = quint32(tree.texts.size());
            node.textLength = quint32(text.size());
            tree.texts += text;
            return;
        }
        case element_type::INT64:
            ++numbers_;
            tree.nodes[put(Node::Kind::integer)].integer = int64_t(value);
            return;
        case element_type::UINT64: {
            ++numbers_;
            const quint64 n = uint64_t(value);
            tree.nodes[put(Node::Kind::unsignedBig)].big = n;
            return;
        }
        case element_type::DOUBLE: {
            const double d(value);
            const quint32 literal = numbers_++;
            // Only a whole double within 64 bits can come from a whole
            // literal within 64 bits; the digits are looked at only then.
            if (std::trunc(d) == d && std::fabs(d) <= 0x1p63) {
                if (const auto whole = wholeLiteral(std::string(literals_.nth(literal)))) {
                    tree.nodes[put(Node::Kind::integer)].integer = *whole;
                    return;
                }
            }
            tree.nodes[put(Node::Kind::number)].number = d;
            return;
        }
        case element_type::BOOL: tree.nodes[put(Node::Kind::boolean)].boolean = bool(value); return;
        case element_type::NULL_VALUE: put(Node::Kind::null); return;
        }
    }

    Tree tree;

private:
    // Appends a value as a member of the open container, if any; its index.
    quint32 put(Node::Kind kind) {
        const quint32 index = quint32(tree.nodes.size());
        Node& node = tree.nodes.emplace_back();
        node.kind = kind;
        node.end = index + 1;
        if (!open_.empty()) {
            Node& parent = tree.nodes[open_.back()];
            ++parent.size;
            if (parent.kind == Node::Kind::object) {
                node.keyAt = keyAt_;
                node.keyLength = keyLength_;
            }
        }
        return index;
    }

    Literals literals_;
    std::vector<quint32> open_;
    quint32 keyAt_ = 0;
    quint32 keyLength_ = 0;
    quint32 numbers_ = 0;  // number values seen so far, in document order
};

// simdjson's parser sizes its buffers to the body, and making them anew for a
// thread list of half a megabyte costs ten times its reading (every page is
// fresh): one parser is kept for the next reply. A reply read while it is in
// use gets one of its own; one grown past kKeep is not kept, so a rare huge
// reply does not hold its memory for good.
class Lease {
public:
    static constexpr size_t kKeep = 4 * 1024 * 1024;

    explicit Lease(size_t bodySize) {
        {
            const std::lock_guard lock(keptMutex);
            parser = std::move(kept);
        }
        if (!parser) {
            parser = std::make_unique<simdjson::dom::parser>();
            // Sets the nesting bound; the buffers grow with the body.
            if (parser->allocate(std::max<size_t>(bodySize, 4096), Builder::kMaxDepth) != simdjson::SUCCESS)
                parser.reset();
        }
    }
    ~Lease() {
        if (!parser || parser->capacity() > kKeep)
            return;
        const std::lock_guard lock(keptMutex);
        if (!kept || kept->capacity() < parser->capacity())
            kept = std::move(parser);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::unique_ptr<simdjson::dom::parser> parser;

private:
    static inline std::mutex keptMutex;
    static inline std::unique_ptr<simdjson::dom::parser> kept;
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
    case Node::Kind::unsignedBig: d = double(n.big); break;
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

std::variant<Tree, DecodeError> parseReply(const QByteArray& bytes) {
    Lease lease(size_t(bytes.size()));
    if (!lease.parser)
        return DecodeError{{}, QStringLiteral("could not be read: out of memory")};
    simdjson::dom::parser& parser = *lease.parser;

    std::string_view body(bytes.constData(), size_t(bytes.size()));
    if (body.starts_with("\xEF\xBB\xBF"))  // a byte order mark, which simdjson does not skip
        body.remove_prefix(3);
    simdjson::dom::element root;
    simdjson::error_code error = parser.parse(body.data(), body.size()).get(root);
    std::optional<std::string> widened;
    if (error == simdjson::NUMBER_ERROR && (widened = widenBigIntegers(body))) {
        body = *widened;
        error = parser.parse(body.data(), body.size()).get(root);
    }
    if (error == simdjson::DEPTH_ERROR)
        return DecodeError{{}, QStringLiteral("not JSON: nested deeper than %1 levels").arg(Builder::kMaxDepth)};
    if (error)
        return DecodeError{{}, QStringLiteral("not JSON: ") + QString::fromUtf8(simdjson::error_message(error))};

    FlatBuilder builder(body, body.size() / 24 + 16);
    builder.add(root);
    if (builder.tree.nodes.front().kind != Node::Kind::object)
        return DecodeError{{},
                           QStringLiteral("expected a JSON object, found %1")
                               .arg(QLatin1StringView(typeName(builder.tree.nodes.front())))};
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
