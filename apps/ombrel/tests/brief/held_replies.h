// A brief action whose reply is slow to come back: the request reaches the
// hub and the team server and is carried out there, while the session hears
// the reply only once the test lets it go. What the user does meanwhile
// (a click back into the box, typing) happens while the action is out, with
// no timing involved.
#pragma once

#include "brief/brief_session.h"

#include <QString>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace testing_support {

class HeldReplies {
public:
    // Holds every reply to `action` until `letGo`.
    explicit HeldReplies(const char* action) : action_(QString::fromLatin1(action)) {
        gate_.setSingleShot(true);
    }

    ombrel::BriefSession::ReplyHold hold() {
        return [this](QString action) -> QCoro::Task<> {
            if (action != action_ || !holding_)
                co_return;
            ++held_;
            co_await qCoro(&gate_, &QTimer::timeout);
        };
    }

    // How many replies have come back from the hub and wait.
    int held() const { return held_; }

    // The replies held go on, and later ones are no longer held.
    void letGo() {
        holding_ = false;
        gate_.start(0);
    }

private:
    QString action_;
    QTimer gate_;
    bool holding_ = true;
    int held_ = 0;
};

}  // namespace testing_support
