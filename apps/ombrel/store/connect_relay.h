// How a job in the thread pool hands a text back to the Store: each text is
// queued to the main thread as a call of its own, in the order given. The
// Store cuts the relay when it ends, so a job that outlives it posts nothing.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace ombrel {

struct ConnectRelay {
    std::mutex lock;
    QObject* target = nullptr;
};

inline std::shared_ptr<ConnectRelay> newRelay(QObject* target) {
    auto relay = std::make_shared<ConnectRelay>();
    relay->target = target;
    return relay;
}

inline void cutRelay(const std::shared_ptr<ConnectRelay>& relay) {
    std::lock_guard hold(relay->lock);
    relay->target = nullptr;
}

// Calls `call` with the target on the main thread while the target lives.
inline void post(const std::shared_ptr<ConnectRelay>& relay, std::function<void(QObject*)> call) {
    std::lock_guard hold(relay->lock);
    if (QObject* target = relay->target)
        QMetaObject::invokeMethod(
            target, [target, call = std::move(call)] { call(target); }, Qt::QueuedConnection);
}

}  // namespace ombrel
