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

    // What a stop does about a job in the thread pool that is still running.
    enum class AtStop {
        // Waits for it: a job that only decodes ends soon, and nothing of it
        // then outlives the owner.
        wait,
        // Leaves it running and drops its result: a job that runs a program
        // may take minutes. Such a job must hold nothing of the owner.
        leave,
    };

    // Until the job in the thread pool is done.
    template <class T>
    Wait finished(QFuture<T> future, AtStop atStop = AtStop::wait) {
        std::function<void()> onStop;
        if (atStop == AtStop::wait)
            onStop = [future]() mutable { future.waitForFinished(); };
        return Wait(
            *this, std::nullopt,
            [future](QObject* context, const Wait::End& end) mutable {
                // A watcher, not then(context, ...): a continuation whose
                // context is gone by the time the job ends asserts in Qt 6.4,
                // and a stop deletes the context before the job ends (or
                // before it waits for it). The watcher goes with the context
                // and leaves the job alone.
                auto* watcher = new QFutureWatcher<T>(context);
                // Queued: ending the wait deletes the watcher, which must not
                // happen while it is still emitting.
                QObject::connect(watcher, &QFutureWatcherBase::finished, context, [end] { end(true); },
                                 Qt::QueuedConnection);
                watcher->setFuture(future);
            },
            std::move(onStop));
    }

private:
    QList<Wait*> pending_;
    bool stopped_ = false;
};

}  // namespace ombrel
