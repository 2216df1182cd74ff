/*
 * Parses test JSON and edits a copy of a reply at a path; a non-object or a missing place to
 * remove from throws.
 */
#include "test_support.h"

#include <QRegularExpression>

namespace testing_support {

Json object(const char* json) {
    Json value = Json::parse(json);
    if (!value.is_object())
        throw std::runtime_error("test JSON is not an object");
    return value;
}

Json withValue(const Json& reply, const QString& path, const std::optional<Json>& value) {
    // "david[0].threads" is the JSON pointer "/david/0/threads".
    static const QRegularExpression step(QStringLiteral(R"(\.|\[(\d+)\])"));
    QString pointer = u'/' + path;
    // A dot has no captured digits and becomes "/"; "[0]" becomes "/0".
    pointer.replace(step, QStringLiteral("/\\1"));
    const Json::json_pointer at(pointer.toStdString());
    Json out = reply;
    if (value) {
        out[at] = *value;
    } else {
        // An array element is erased by index, an object's entry by key.
        Json& parent = out.at(at.parent_pointer());
        if (parent.is_array())
            parent.erase(std::stoul(at.back()));
        else
            parent.erase(at.back());
    }
    return out;
}

}  // namespace testing_support
