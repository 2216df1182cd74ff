#include "pieces/system_look.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace ombrel {

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settings = QStringLiteral("org.freedesktop.portal.Settings");
const QString group = QStringLiteral("org.freedesktop.appearance");
const QString key = QStringLiteral("color-scheme");
}  // namespace

SystemLook::SystemLook(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    if (!bus.isConnected())
        return;
    // The slot is found by its signature, whose types must be known by name
    // before anything else in the process has used them.
    qRegisterMetaType<QDBusVariant>();
    if (!QDBusConnection(bus).connect(service, path, settings, QStringLiteral("SettingChanged"), this,
                                      SLOT(settingChanged(QString, QString, QDBusVariant))))
        qWarning("SystemLook: cannot follow the portal's settings");
    QDBusMessage read = QDBusMessage::createMethodCall(service, path, settings, QStringLiteral("Read"));
    read << group << key;
    // Without a portal the bus answers at once with an error; a portal that
    // hangs is given up after 2 s. Nobody waits either way.
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &SystemLook::readFinished);
}

std::optional<bool> SystemLook::fromScheme(const QVariant& value) {
    QVariant inner = value;
    for (int depth = 0; depth < 8 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    if (inner.metaType() != QMetaType::fromType<uint>())
        return std::nullopt;
    switch (inner.toUInt()) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

void SystemLook::readFinished(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    readBack_ = true;
    const QDBusPendingReply<QDBusVariant> reply = *call;
    // A change heard meanwhile is newer than this answer.
    if (reply.isError() || heardChange_)
        return;
    take(fromScheme(QVariant::fromValue(reply.value())));
}

void SystemLook::settingChanged(const QString& changedGroup, const QString& changedKey, const QDBusVariant& value) {
    if (changedGroup != group || changedKey != key)
        return;
    heardChange_ = true;
    take(fromScheme(QVariant::fromValue(value)));
}

void SystemLook::take(std::optional<bool> dark) {
    if (dark == prefersDark_)
        return;
    prefersDark_ = dark;
    Q_EMIT changed();
}

}  // namespace ombrel

#include "moc_system_look.cpp"
