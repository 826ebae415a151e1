#include "core/common/repeat_throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmara::log {
namespace {

using namespace std::chrono_literals;

TEST(RepeatThrottle, WritesOneRecordASecondWithTheCountItStandsFor) {
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> record;
    };
    const std::vector<Step> steps = {
        {0ms, 1},           // the first occurrence goes out at once
        {1ms, std::nullopt},
        {500ms, std::nullopt},
        {999ms, std::nullopt},
        {1000ms, 4},        // a second after the record: it and the three held back
        {1001ms, std::nullopt},
        {5000ms, 2},        // a quiet spell: the next occurrence goes out at once, with the one held
        {6000ms, 1},
    };
    RepeatThrottle throttle(1s);
    const RepeatThrottle::Clock::time_point start{};
    for (const auto& step : steps) EXPECT_EQ(throttle.occurred(start + step.at), step.record) << step.at.count();
}

TEST(RepeatThrottle, HandsOverWhatItHeldBackOnce) {
    RepeatThrottle throttle(1s);
    const RepeatThrottle::Clock::time_point start{};
    EXPECT_EQ(throttle.take_held(), 0u);
    EXPECT_EQ(throttle.occurred(start), 1u);
    for (int i = 0; i < 1637; ++i) EXPECT_EQ(throttle.occurred(start + 10ms), std::nullopt);
    EXPECT_EQ(throttle.take_held(), 1637u);
    EXPECT_EQ(throttle.take_held(), 0u);
    // The period still runs from the last record.
    EXPECT_EQ(throttle.occurred(start + 20ms), std::nullopt);
    EXPECT_EQ(throttle.occurred(start + 1s), 2u);
}

}  // namespace
}  // namespace velmara::log
