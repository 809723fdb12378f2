#include "error_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace kvtrn5::remote {
namespace {

ScpiError numbered_error(int i) { return make_error(error_code::execution_error, "error " + std::to_string(i)); }

TEST(ErrorQueue, EmptyAnswersNoError) {
    ErrorQueue queue;
    EXPECT_EQ(queue.pop(), make_error(error_code::no_error));
    EXPECT_EQ(format_error(queue.pop()), "0,\"No error\"");
}

TEST(ErrorQueue, OldestFirstAndNoErrorIsNotQueued) {
    ErrorQueue queue;
    queue.push(numbered_error(1));
    queue.push(make_error(error_code::no_error));
    queue.push(numbered_error(2));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop(), numbered_error(1));
    EXPECT_EQ(queue.pop(), numbered_error(2));
    EXPECT_TRUE(queue.empty());
}

// Twelve errors into a queue ten deep: the first nine stay, the tenth place
// says that errors were lost, the newest ones are gone.
TEST(ErrorQueue, OverflowReplacesTheLastEntry) {
    ErrorQueue queue;
    for (int i = 1; i <= 12; ++i) queue.push(numbered_error(i));
    ASSERT_EQ(queue.size(), ErrorQueue::depth);
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(queue.pop(), numbered_error(i));
    EXPECT_EQ(format_error(queue.pop()), "-350,\"Queue overflow\"");
    EXPECT_EQ(queue.pop().code, error_code::no_error);
}

// Once read, the overflow entry frees room like any other.
TEST(ErrorQueue, TakesErrorsAgainAfterReading) {
    ErrorQueue queue;
    for (int i = 1; i <= 11; ++i) queue.push(numbered_error(i));
    EXPECT_EQ(queue.pop(), numbered_error(1));
    queue.push(numbered_error(12));
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(queue.pop(), numbered_error(i));
    EXPECT_EQ(queue.pop().code, error_code::queue_overflow);
    EXPECT_EQ(queue.pop(), numbered_error(12));
    EXPECT_TRUE(queue.empty());
}

TEST(ErrorQueue, ClearEmptiesIt) {
    ErrorQueue queue;
    for (int i = 1; i <= 11; ++i) queue.push(numbered_error(i));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.pop().code, error_code::no_error);
}

}  // namespace
}  // namespace kvtrn5::remote
