// The one strict reading of the hub's JSON that every record shares:
//   - keys are matched exactly; keys a record does not name are ignored;
//   - a required key that is missing or null, or any value of the wrong JSON
//     type, fails the whole reply, and the error names the first offending key;
//   - an optional key that is missing or null leaves the field absent;
//   - an integer is a number literal that denotes a whole number within the
//     signed 64-bit range ("3", "3.0", "1e3"; not "3.5", not 2^63), judged on
//     the literal's own digits, so that no rounding to a double can turn a
//     fraction or an out-of-range value into an integer;
//   - a number is any number literal a double can hold; a Boolean is only
//     true or false; nothing is converted and nothing has a default;
//   - a body that is not JSON, not an object, or nested deeper than 256
//     levels (no reply comes near that) is refused with a clear error.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel {

// Why a reply could not be read: the path of the first offending key (for
// example "david[0].threads[2].asks_you"; empty when the reply as a whole is
// wrong) and what is wrong there.
struct DecodeError {
    QString path;
    QString problem;

    QString message() const;
    bool operator==(const DecodeError&) const = default;
};

// A decoded record, or the error that failed the reply.
template <class T>
class Decoded {
public:
    Decoded(T value) : state_(std::move(value)) {}
    Decoded(DecodeError error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const DecodeError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, DecodeError> state_;
};

namespace json {

// A parsed JSON value. Whole-number literals within 64 bits are held as
// integers, every other number as a double. (What the preferences file is
// read into and written from.)
using Value = nlohmann::json;

// A reply as the decoding reads it: every value one entry of a flat list in
// document order, each container followed by its members, and every text in
// one buffer. A thread list of 1,000 threads is some 25,000 values: held as
// a tree of maps, allocating and freeing them cost more than the reading.
struct Node {
    enum class Kind : quint8 { null, boolean, integer, unsignedBig, number, text, list, object };
    Kind kind = Kind::null;
    bool boolean = false;
    quint32 end = 0;    // the entry after this value and all it holds
    quint32 size = 0;   // members of a list or an object
    quint32 keyAt = 0;  // a member of an object: its key in the text buffer
    quint32 keyLength = 0;
    quint32 textAt = 0;  // a text: where it stands in the buffer
    quint32 textLength = 0;
    // A number's value, the member its kind names. One field for the three
    // keeps a node at 40 bytes: the first decode of a process pays for every
    // fresh page the list of 20,000 nodes touches.
    union {
        qint64 integer = 0;
        quint64 big;  // a whole number beyond the signed 64-bit range
        double number;
    };
};

struct Tree {
    std::vector<Node> nodes;
    std::string texts;
};

// One value of a parsed reply.
struct Ref {
    const Tree* tree = nullptr;
    quint32 index = 0;

    const Node& node() const { return tree->nodes[index]; }
    std::string_view key() const { return {tree->texts.data() + node().keyAt, node().keyLength}; }
    std::string_view text() const { return {tree->texts.data() + node().textAt, node().textLength}; }
    // The members of a list or an object, in document order.
    Ref first() const { return {tree, index + 1}; }
    Ref next() const { return {tree, node().end}; }
};

// Where the reader stands: a chain of keys and list positions on the stack,
// written out only when something fails.
struct Step {
    const Step* parent = nullptr;
    const char* key = nullptr;  // null for a list position
    qsizetype index = -1;
    std::optional<std::string_view> name = std::nullopt;  // a key that is data, not a literal

    QString path() const;
};

// Thrown inside the decoding only; decode() turns it into a DecodeError.
class Failure : public std::exception {
public:
    explicit Failure(DecodeError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return "JSON decoding failed"; }
    DecodeError error;
};

[[noreturn]] void fail(const Step& at, const QString& problem);
[[noreturn]] void failType(const Step& at, const char* expected, Ref found);

// A JSON value in hand: a record type is read by its static decode(Object).
template <class T>
T read(Ref v, const Step& at);

// The member of an object under the key; with the key given twice, the last.
std::optional<Ref> member(Ref object, const char* key);

// One JSON object under decoding.
class Object {
public:
    Object(Ref object, const Step* at) : object_(object), at_(at) {}

    template <class T>
    T required(const char* key) const {
        const Step step{at_, key};
        const std::optional<Ref> found = member(object_, key);
        if (!found)
            fail(step, QStringLiteral("missing"));
        if (found->node().kind == Node::Kind::null)
            fail(step, QStringLiteral("null"));
        return read<T>(*found, step);
    }

    template <class T>
    std::optional<T> optional(const char* key) const {
        const Step step{at_, key};
        const std::optional<Ref> found = member(object_, key);
        if (!found || found->node().kind == Node::Kind::null)
            return std::nullopt;
        return read<T>(*found, step);
    }

    // Reads the key as required, but gives none instead of failing.
    template <class T>
    std::optional<T> attempt(const char* key) const {
        try {
            return required<T>(key);
        } catch (const Failure&) {
            return std::nullopt;
        }
    }

private:
    Ref object_;
    const Step* at_;
};

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<QList<E>> : std::true_type {};

// A map of texts: a JSON object whose every value is a string.
using TextMap = QMap<QString, QString>;

QString readText(Ref v, const Step& at);
bool readBoolean(Ref v, const Step& at);
qint64 readInteger(Ref v, const Step& at);
double readNumber(Ref v, const Step& at);
TextMap readTextMap(Ref v, const Step& at);

template <class T>
T read(Ref v, const Step& at) {
    if constexpr (std::is_same_v<T, QString>) {
        return readText(v, at);
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBoolean(v, at);
    } else if constexpr (std::is_same_v<T, qint64>) {
        return readInteger(v, at);
    } else if constexpr (std::is_same_v<T, double>) {
        return readNumber(v, at);
    } else if constexpr (std::is_same_v<T, TextMap>) {
        return readTextMap(v, at);
    } else if constexpr (IsList<T>::value) {
        if (v.node().kind != Node::Kind::list)
            failType(at, "a list", v);
        T list;
        const quint32 size = v.node().size;
        list.reserve(qsizetype(size));
        Ref element = v.first();
        for (quint32 i = 0; i < size; ++i, element = element.next())
            list.append(read<typename T::value_type>(element, Step{&at, nullptr, qsizetype(i)}));
        return list;
    } else {
        if (v.node().kind != Node::Kind::object)
            failType(at, "an object", v);
        return T::decode(Object(v, &at));
    }
}

// Reads a reply body by the number rule above; an error when it is not JSON
// or not an object.
std::variant<Tree, DecodeError> parseReply(const QByteArray& body);

// Parses a body into a Value by the same rules, for a file the app edits and
// writes back; an error when it is not JSON or not an object.
std::variant<Value, DecodeError> parseObject(const QByteArray& body);

}  // namespace json

// Decodes a whole reply into the record T; one failure anywhere fails it all.
template <class T>
Decoded<T> decode(const QByteArray& body) {
    const auto parsed = json::parseReply(body);
    if (auto* error = std::get_if<DecodeError>(&parsed))
        return *error;
    try {
        return T::decode(json::Object(json::Ref{&std::get<json::Tree>(parsed), 0}, nullptr));
    } catch (const json::Failure& failure) {
        return failure.error;
    }
}

// A reply that reached the app as a Qt object is written back to JSON and
// decoded like a body.
QByteArray compactJson(const QJsonObject& object);

template <class T>
Decoded<T> decode(const QJsonObject& object) {
    return decode<T>(compactJson(object));
}

}  // namespace ombrel
