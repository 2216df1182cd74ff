// The suspended waits of one owner (the hub client, the Store). A coroutine
// that waits for a reply, a timer, a process or a pooled job whose owner is
// destroyed would never be resumed: its frame, and everything it holds,
// would leak. So every wait registers here; stop() (the owner's destructor)
// cuts each one short, resuming its coroutine with Stopped thrown, and the
// coroutines unwind without touching their owner again.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>

namespace ombrel {

// Thrown into a coroutine whose owner ended while it waited. Nothing catches
// it but the coroutine machinery: it ends each task on its way up.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

class Waits {
public:
    // One suspension: `arm` hooks the event up (through `context`, deleted as
    // soon as the wait ends, which undoes every hook) and calls `end(true)`
    // when it comes; a limit calls `end(false)`. On a stop, `onStop` runs
    // after the hooks are gone.
    class Wait {
    public:
        using End = std::function<void(bool)>;
        using Arm = std::function<void(QObject* context, const End& end)>;

        Wait(Waits& owner, std::optional<std::chrono::milliseconds> limit, Arm arm,
             std::function<void()> onStop = {});
        // Moved only before it is awaited (the coroutine machinery takes it
        // by value); a suspended wait stays where it is.
        Wait(Wait&& other) noexcept;
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        Wait& operator=(Wait&&) = delete;
        ~Wait();

        bool await_ready() const noexcept { return owner_.stopped_; }
        void await_suspend(std::coroutine_handle<> handle);
        // True when the event came, false when the limit passed.
        bool await_resume() const;

    private:
        friend class Waits;
        void end(bool fired);
        void cut();

        Waits& owner_;
        std::optional<std::chrono::milliseconds> limit_;
        Arm arm_;
        std::function<void()> onStop_;
        std::coroutine_handle<> handle_;
        QObject* context_ = nullptr;
        bool fired_ = false;
    };

    Waits() = default;
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;
    ~Waits() { stop(); }

    // Cuts every wait short; later waits throw Stopped at once.
    void stop();
    bool stopped() const { return stopped_; }

    Wait sleep(std::chrono::milliseconds duration);

    // Until the sender emits the signal, or the limit passes.
    template <class Sender, class Signal>
    Wait signal(Sender* sender, Signal which, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                std::function<void()> onStop = {}) {
        return Wait(
            *this, limit,
            [sender, which](QObject* context, const Wait::End& end) {
                QObject::connect(sender, which, context, [end] { end(true); });
            },
            std::move(onStop));
    }

    // Until the job in the thread pool is done; a stop waits for it to finish
    // (it only decodes), so that nothing of it outlives the owner.
    template <class T>
    Wait finished(QFuture<T> future) {
        return Wait(
            *this, std::nullopt,
            [future](QObject* context, const Wait::End& end) mutable {
                // A watcher, not then(context, ...): a continuation whose
                // context is gone by the time the job ends asserts in Qt 6.4,
                // and a stop deletes the context before it waits for the job.
                auto* watcher = new QFutureWatcher<T>(context);
                // Queued: ending the wait deletes the watcher, which must not
                // happen while it is still emitting.
                QObject::connect(watcher, &QFutureWatcherBase::finished, context, [end] { end(true); },
                                 Qt::QueuedConnection);
                watcher->setFuture(future);
            },
            [future]() mutable { future.waitForFinished(); });
    }

private:
    QList<Wait*> pending_;
    bool stopped_ = false;
};

}  // namespace ombrel
