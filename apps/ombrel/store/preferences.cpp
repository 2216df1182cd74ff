#include "preferences.h"

#include "statedir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <variant>

namespace ombrel {

namespace {
Q_LOGGING_CATEGORY(lcPreferences, "ombrel.preferences")
}

Preferences::Preferences(QString path) : path_(std::move(path)), values_(json::Value::object()) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    auto parsed = json::parseObject(file.readAll());
    if (auto* error = std::get_if<DecodeError>(&parsed)) {
        qCWarning(lcPreferences) << "preferences in" << path_ << "unreadable, using the defaults:" << error->message();
        return;
    }
    values_ = std::move(std::get<json::Value>(parsed));
}

QString Preferences::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Ombrel/preferences.json");
}

std::optional<QString> Preferences::text(const char* key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> Preferences::boolean(const char* key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<QStringList> Preferences::texts(const char* key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_array())
        return std::nullopt;
    QStringList list;
    for (const json::Value& member : *it) {
        if (!member.is_string())
            return std::nullopt;
        list.append(QString::fromStdString(member.get<std::string>()));
    }
    return list;
}

std::optional<QMap<QString, qint64>> Preferences::integers(const char* key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_object())
        return std::nullopt;
    QMap<QString, qint64> map;
    for (auto member = it->begin(); member != it->end(); ++member) {
        // The reading keeps whole-number literals within 64 bits as integers.
        if (!member.value().is_number_integer())
            return std::nullopt;
        map.insert(QString::fromStdString(member.key()), member.value().get<qint64>());
    }
    return map;
}

void Preferences::set(const char* key, const QString& value) {
    values_[key] = value.toStdString();
    save();
}

void Preferences::set(const char* key, bool value) {
    values_[key] = value;
    save();
}

void Preferences::set(const char* key, const QStringList& value) {
    json::Value list = json::Value::array();
    for (const QString& member : value)
        list.push_back(member.toStdString());
    values_[key] = std::move(list);
    save();
}

void Preferences::set(const char* key, const QMap<QString, qint64>& value) {
    json::Value map = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        map[it.key().toStdString()] = it.value();
    values_[key] = std::move(map);
    save();
}

void Preferences::remove(const char* key) {
    values_.erase(key);
    save();
}

// Replaced through a temporary file and a rename, without a flush to disk:
// the preferences change with every arrow key, and a flush per change would
// stall the window each time.
void Preferences::save() const {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const std::string bytes = values_.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    const crew::Status written = crew::replaceFileContents(QFile::encodeName(path_).toStdString(), bytes);
    if (written.failed())
        qCWarning(lcPreferences) << "could not save the preferences:" << QString::fromStdString(written.message());
}

}  // namespace ombrel
