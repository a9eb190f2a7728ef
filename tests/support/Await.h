// Runs a coroutine task to its end on the test's event loop, the way a caller's own
// coroutine would await it.
#pragma once

#include "support/Wait.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::testing {

// The task's result; a task that does not end within `limit` fails the test and gives T{}.
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = waitLimit)
{
    std::optional<T> result;
    [](QCoro::Task<T> task, std::optional<T>& result) -> QCoro::Task<> { result = co_await task; }(std::move(task),
                                                                                                   result);
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, limit)) << "the task did not end";
    return result.value_or(T{});
}

// True when the task ended within `limit`; one that did not also fails the test.
inline bool await(QCoro::Task<> task, std::chrono::milliseconds limit = waitLimit)
{
    bool done = false;
    [](QCoro::Task<> task, bool& done) -> QCoro::Task<> {
        co_await task;
        done = true;
    }(std::move(task), done);
    const bool ended = spinUntil([&] { return done; }, limit);
    EXPECT_TRUE(ended) << "the task did not end";
    return ended;
}

}  // namespace quorvel::testing
