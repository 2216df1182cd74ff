// Running the app's coroutines in a test: the test's thread is the main
// thread, and a task is driven by the event loop until it ends or a
// deadline passes (a test failure, never a hang).
#pragma once

#include "waits.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace testing_support {

// Processes events until the condition holds; false when the deadline came
// first.
inline bool eventually(const std::function<bool()>& condition, double seconds = 20) {
    return QTest::qWaitFor(condition, int(seconds * 1000));
}

template <class T>
struct Outcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

class Unfinished : public std::runtime_error {
public:
    Unfinished() : std::runtime_error("the task did not end in time") {}
};

// The task's result, or its exception rethrown.
template <class T>
T finish(QCoro::Task<T> task, double seconds = 30) {
    auto out = std::make_shared<Outcome<T>>();
    capture(std::move(task), out);
    if (!eventually([&] { return out->done; }, seconds)) {
        ADD_FAILURE() << "the task did not end within " << seconds << " s";
        throw Unfinished();
    }
    if (out->error)
        std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out->value);
}

// The exception E a task that must fail failed with; a test failure, and
// none, when it ended otherwise.
template <class E, class T>
std::optional<E> failureOf(QCoro::Task<T> task) {
    try {
        finish(std::move(task));
    } catch (const E& e) {
        return e;
    } catch (const Unfinished&) {
        return std::nullopt;
    }
    ADD_FAILURE() << "the task did not fail as expected";
    return std::nullopt;
}

}  // namespace testing_support
