// Hashing of records field by field, in declaration order, so that records
// that compare equal hash alike. An optional field adds a present-or-absent
// mark before its value, a list its length before its elements, and a time of
// negative zero hashes as zero (it equals zero).
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <concepts>
#include <optional>
#include <type_traits>

namespace ombrel {

class FieldHash {
public:
    explicit FieldHash(size_t seed) : hash_(seed) {}

    size_t value() const { return hash_; }

    void add(const QString& text) { mix(::qHash(text, 0)); }
    void add(const QUuid& id) { mix(::qHash(id, 0)); }
    void add(double number) { mix(::qHash(number == 0 ? 0.0 : number, 0)); }

    template <class T>
        requires std::integral<T> || std::is_enum_v<T>
    void add(T v) {
        mix(static_cast<size_t>(v));
    }

    template <class T>
    void add(const std::optional<T>& v) {
        mix(v.has_value() ? 1 : 0);
        if (v)
            add(*v);
    }

    template <class T>
    void add(const QList<T>& list) {
        mix(static_cast<size_t>(list.size()));
        for (const T& element : list)
            add(element);
    }

    void add(const QMap<QString, QString>& map) {
        mix(static_cast<size_t>(map.size()));
        for (auto it = map.begin(); it != map.end(); ++it) {
            add(it.key());
            add(it.value());
        }
    }

    // A nested record, by its own qHash.
    template <class T>
        requires requires(const T& r) { qHash(r, size_t{}); } && (!std::is_arithmetic_v<T>) && (!std::is_enum_v<T>)
    void add(const T& record) {
        mix(qHash(record, 0));
    }

private:
    void mix(size_t v) { hash_ ^= v + 0x9e3779b97f4a7c15ULL + (hash_ << 6) + (hash_ >> 2); }

    size_t hash_;
};

template <class... Fields>
size_t hashFields(size_t seed, const Fields&... fields) {
    FieldHash hash(seed);
    (hash.add(fields), ...);
    return hash.value();
}

}  // namespace ombrel
