#include "json_decode.h"

#include <QJsonDocument>

#include <cctype>
#include <cmath>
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

// Builds the flat tree from nlohmann's parse events, with the same number
// rule and nesting bound as Builder.
class FlatBuilder {
public:
    explicit FlatBuilder(qsizetype bodySize) {
        // Every text and key is shorter than its literal in the body.
        tree.texts.reserve(size_t(bodySize));
        tree.nodes.reserve(size_t(bodySize) / 24 + 16);
    }

    bool null() {
        put(Node::Kind::null);
        return true;
    }
    bool boolean(bool b) {
        put(Node::Kind::boolean).boolean = b;
        return true;
    }
    bool number_integer(Value::number_integer_t n) {
        put(Node::Kind::integer).integer = n;
        return true;
    }
    bool number_unsigned(Value::number_unsigned_t n) {
        if (n <= quint64(std::numeric_limits<qint64>::max())) {
            put(Node::Kind::integer).integer = qint64(n);
            return true;
        }
        Node& node = put(Node::Kind::unsignedBig);
        node.big = n;
        node.number = double(n);
        return true;
    }
    bool number_float(Value::number_float_t d, const std::string& text) {
        if (const auto whole = wholeLiteral(text)) {
            put(Node::Kind::integer).integer = *whole;
            return true;
        }
        put(Node::Kind::number).number = d;
        return true;
    }
    bool string(Value::string_t& s) {
        Node& node = put(Node::Kind::text);
        node.textAt = quint32(tree.texts.size());
        node.textLength = quint32(s.size());
        tree.texts += s;
        return true;
    }
    bool binary(Value::binary_t&) { return false; }
    bool start_object(size_t) { return open(Node::Kind::object); }
    bool key(Value::string_t& k) {
        keyAt_ = quint32(tree.texts.size());
        keyLength_ = quint32(k.size());
        tree.texts += k;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Node::Kind::list); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
        error = QString::fromStdString(e.what());
        return false;
    }

    Tree tree;
    QString error;  // why the parse stopped

private:
    Node& put(Node::Kind kind) {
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
        return node;
    }
    bool open(Node::Kind kind) {
        if (open_.size() >= Builder::kMaxDepth) {
            error = QStringLiteral("nested deeper than %1 levels").arg(Builder::kMaxDepth);
            return false;
        }
        put(kind);
        open_.push_back(quint32(tree.nodes.size() - 1));
        return true;
    }
    bool close() {
        tree.nodes[open_.back()].end = quint32(tree.nodes.size());
        open_.pop_back();
        return true;
    }

    std::vector<quint32> open_;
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
    FlatBuilder builder(body.size());
    const bool parsed = Value::sax_parse(body.begin(), body.end(), &builder);
    if (!parsed)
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
