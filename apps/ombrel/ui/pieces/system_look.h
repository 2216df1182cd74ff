// The desktop's own light or dark choice, from the XDG desktop portal's
// setting org.freedesktop.appearance color-scheme. The first read is
// asynchronous and never awaited: until its answer (or without a portal)
// the desktop has no known preference. Changes follow SettingChanged.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

class QDBusPendingCallWatcher;

namespace ombrel {

class SystemLook : public QObject {
    Q_OBJECT

public:
    explicit SystemLook(const QDBusConnection& bus, QObject* parent = nullptr);

    // True for dark, false for light; none without a portal or preference.
    std::optional<bool> prefersDark() const { return prefersDark_; }
    // The first read has come back, with a value or an error.
    bool readBack() const { return readBack_; }
    // The portal's colour-scheme number read as a preference, through any
    // depth of variants (the old Read nests the value twice).
    static std::optional<bool> fromScheme(const QVariant& value);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void readFinished(QDBusPendingCallWatcher* call);
    void take(std::optional<bool> dark);

    std::optional<bool> prefersDark_;
    bool heardChange_ = false;
    bool readBack_ = false;
};

}  // namespace ombrel
