// The user's preferences of the app: one JSON object in
// $XDG_CONFIG_HOME/Ombrel/preferences.json, read once and written whole,
// replaced atomically, on every change. Keys the app does not know (another
// version's) stay as they were. A file that is not a JSON object reads as
// empty and is logged; it is replaced by the next write.
#pragma once

#include "json_decode.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace ombrel {

class Preferences {
public:
    explicit Preferences(QString path = defaultPath());

    // In the XDG configuration folder (~/.config unless XDG_CONFIG_HOME says).
    static QString defaultPath();
    const QString& path() const { return path_; }

    // Each read gives nothing when the key is absent or holds another kind
    // of value.
    std::optional<QString> text(const char* key) const;
    std::optional<bool> boolean(const char* key) const;
    // A list whose every member is a text.
    std::optional<QStringList> texts(const char* key) const;
    // A map whose every value is a whole number.
    std::optional<QMap<QString, qint64>> integers(const char* key) const;

    void set(const char* key, const QString& value);
    void set(const char* key, bool value);
    void set(const char* key, const QStringList& value);
    void set(const char* key, const QMap<QString, qint64>& value);
    void remove(const char* key);

private:
    void save() const;

    QString path_;
    json::Value values_;
};

}  // namespace ombrel
