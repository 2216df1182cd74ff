// A brief action whose reply is slow to come back: the request reaches the
// hub and the team server and is carried out there, while the session hears
// the reply only once the test lets it go. What the user does meanwhile
// (a click back into the box, typing) happens while the action is out, with
// no timing involved.
#pragma once

#include "brief/brief_session.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <utility>
#include <vector>

namespace testing_support {

class HeldReplies {
public:
    // Holds every reply to `action` until `letGo`.
    explicit HeldReplies(const char* action) : action_(QString::fromLatin1(action)) {}
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;

    ombrel::BriefSession::ReplyHold hold() {
        return [this](QString action) -> QCoro::Task<> {
            if (action != action_ || !holding_)
                co_return;
            ++held_;
            co_await Gate{*this};
        };
    }

    // How many replies have come back from the hub and wait.
    int held() const { return held_; }

    // The replies held go on, on a later turn of the event loop, and later
    // ones are no longer held.
    void letGo() {
        holding_ = false;
        for (std::coroutine_handle<> waiting : std::exchange(waiting_, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }

private:
    struct Gate {
        HeldReplies& replies;
        bool await_ready() const noexcept { return !replies.holding_; }
        void await_suspend(std::coroutine_handle<> waiting) { replies.waiting_.push_back(waiting); }
        void await_resume() const noexcept {}
    };

    QString action_;
    bool holding_ = true;
    int held_ = 0;
    std::vector<std::coroutine_handle<>> waiting_;
};

}  // namespace testing_support
