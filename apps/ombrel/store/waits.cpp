#include "waits.h"

#include <QTimer>

namespace ombrel {

Waits::Wait::Wait(Waits& owner, std::optional<std::chrono::milliseconds> limit, Arm arm,
                  std::function<void()> onStop)
    : owner_(owner), limit_(limit), arm_(std::move(arm)), onStop_(std::move(onStop)) {}

Waits::Wait::Wait(Wait&& other) noexcept
    : owner_(other.owner_), limit_(other.limit_), arm_(std::move(other.arm_)), onStop_(std::move(other.onStop_)) {
    Q_ASSERT(!other.context_);
}

Waits::Wait::~Wait() {
    // Only reached suspended when the coroutine frame itself is destroyed.
    if (context_) {
        owner_.pending_.removeOne(this);
        delete context_;
    }
}

void Waits::Wait::await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    context_ = new QObject;
    owner_.pending_.append(this);
    if (limit_)
        QTimer::singleShot(*limit_, context_, [this] { end(false); });
    // The event may have come already (a finished job), and then this very
    // call resumes the coroutine, which may end and free this awaiter: after
    // it nothing here may be touched.
    const Arm arm = std::move(arm_);
    arm(context_, [this](bool fired) { end(fired); });
}

bool Waits::Wait::await_resume() const {
    if (owner_.stopped_)
        throw Stopped();
    return fired_;
}

void Waits::Wait::end(bool fired) {
    if (!context_)
        return;
    owner_.pending_.removeOne(this);
    // Deleting the context disconnects the other hook (a limit, the event)
    // before the coroutine goes on; Qt keeps the running slot alive.
    delete std::exchange(context_, nullptr);
    fired_ = fired;
    handle_.resume();
}

void Waits::Wait::cut() {
    delete std::exchange(context_, nullptr);
    if (onStop_)
        onStop_();
    fired_ = false;
    handle_.resume();
}

Waits::Wait Waits::sleep(std::chrono::milliseconds duration) {
    return Wait(*this, duration, [](QObject*, const Wait::End&) {});
}

void Waits::stop() {
    stopped_ = true;
    while (!pending_.isEmpty())
        pending_.takeFirst()->cut();
}

}  // namespace ombrel
