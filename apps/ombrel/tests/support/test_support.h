// Helpers for the record tests: decode a reply and expect success or failure,
// and change one key deep inside a reply, named by the same path that a
// decoding error gives ("david[0].threads[1].asks_you").
#pragma once

#include "json_decode.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>

QT_BEGIN_NAMESPACE
// Readable QString values in gtest messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace testing_support {

using Json = nlohmann::json;

Json object(const char* json);

// The reply with the value at `path` replaced, or removed when `value` is none.
Json withValue(const Json& reply, const QString& path, const std::optional<Json>& value);

// Decoding goes through the reply's text, as a body from the hub does.
template <class T>
ombrel::Decoded<T> decodeJson(const Json& reply) {
    return ombrel::decode<T>(QByteArray::fromStdString(reply.dump()));
}

template <class T>
T decoded(const Json& reply) {
    auto result = decodeJson<T>(reply);
    if (!result.ok()) {
        ADD_FAILURE() << "decoding failed: " << result.error().message().toStdString();
        throw std::runtime_error("decoding failed");
    }
    return std::move(result).value();
}

template <class T>
T decoded(const char* json) {
    return decoded<T>(object(json));
}

// The path of the error that fails the reply; a test failure when it decodes.
template <class T>
QString failurePath(const Json& reply) {
    const auto result = decodeJson<T>(reply);
    if (result.ok()) {
        ADD_FAILURE() << "decoded, expected a failure";
        return QStringLiteral("<decoded>");
    }
    return result.error().path;
}

// A key of a record and a value of the wrong JSON type for it.
struct KeyCase {
    const char* path;
    Json wrong;
};

// Every required key fails the whole reply when it is missing, null or of the
// wrong type, and the error names it.
template <class T>
void expectRequired(const Json& reply, std::initializer_list<KeyCase> keys) {
    for (const KeyCase& key : keys) {
        const QString path = QString::fromLatin1(key.path);
        SCOPED_TRACE(key.path);
        EXPECT_EQ(failurePath<T>(withValue(reply, path, std::nullopt)), path) << "missing";
        EXPECT_EQ(failurePath<T>(withValue(reply, path, Json(nullptr))), path) << "null";
        EXPECT_EQ(failurePath<T>(withValue(reply, path, key.wrong)), path) << "wrong type";
    }
}

// Every optional key may be missing or null and the reply still decodes, but
// a value of the wrong type fails it. (That missing leaves the field absent is
// shown per record, by a minimal reply.)
template <class T>
void expectOptional(const Json& reply, std::initializer_list<KeyCase> keys) {
    for (const KeyCase& key : keys) {
        const QString path = QString::fromLatin1(key.path);
        SCOPED_TRACE(key.path);
        for (const auto& gone : {std::optional<Json>(), std::optional<Json>(Json(nullptr))}) {
            const auto result = decodeJson<T>(withValue(reply, path, gone));
            EXPECT_TRUE(result.ok()) << result.error().message().toStdString();
        }
        EXPECT_EQ(failurePath<T>(withValue(reply, path, key.wrong)), path) << "wrong type";
    }
}

}  // namespace testing_support
