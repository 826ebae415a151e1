/*
 * Tests how the id of the previous process is read and how the program waits for that process,
 * with forked children playing the previous instance. restart_after_variable carries the id, and
 * wait_for_previous_instance removes the variable once it has read it.
 */
#include "clients/desktop-app/updates/handover.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velmara::updates {
namespace {

using namespace std::chrono;

TEST(Handover, ReadsOnlyAPlainProcessId) {
    EXPECT_EQ(parse_process_id("4242"), 4242);
    // Empty, zero, signed, zero-padded, space-led, trailing-character and large values are all
    // refused.
    for (const char* bad : {"", "0", "-1", "042", "12a", " 12", "99999999999", "1073741824"})
        EXPECT_FALSE(parse_process_id(bad)) << bad;
    EXPECT_FALSE(parse_process_id(nullptr));
}

TEST(Handover, WaitsForThePreviousProcessToEnd) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(400 * 1000);
        ::_exit(0);
    }
    ::setenv(restart_after_variable, std::to_string(child).c_str(), 1);
    const auto start = steady_clock::now();
    // The child ends as a zombie: ended for the hand-over, though its parent has not reaped it.
    EXPECT_EQ(wait_for_previous_instance(seconds(10)), Handover::previous_ended);
    // The child sleeps 400 ms, so a wait that ended on its exit lasted at least 300 ms, a bound
    // 100 ms below the sleep.
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(std::getenv(restart_after_variable), nullptr);  // not handed on
    ::waitpid(child, nullptr, 0);
}

TEST(Handover, GivesUpAfterItsLimit) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::setenv(restart_after_variable, std::to_string(child).c_str(), 1);
    const auto start = steady_clock::now();
    // The child waits for a signal forever, so only the 300 ms limit ends the wait, well within 5
    // seconds.
    EXPECT_EQ(wait_for_previous_instance(milliseconds(300)), Handover::gave_up);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(Handover, DoesNotWaitForNothing) {
    ::unsetenv(restart_after_variable);
    EXPECT_EQ(wait_for_previous_instance(), Handover::none);
    // A value that is not a number and the test's own process id both mean no previous instance,
    // and the variable is cleared either way.
    for (std::string value : {std::string("abc"), std::to_string(::getpid())}) {
        ::setenv(restart_after_variable, value.c_str(), 1);
        EXPECT_EQ(wait_for_previous_instance(seconds(5)), Handover::none) << value;
        EXPECT_EQ(std::getenv(restart_after_variable), nullptr);
    }
    // A process that is long gone.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    ::setenv(restart_after_variable, std::to_string(child).c_str(), 1);
    const auto start = steady_clock::now();
    // The child was already reaped, so its id names no process and the wait ends at once.
    EXPECT_EQ(wait_for_previous_instance(seconds(5)), Handover::previous_ended);
    EXPECT_LT(steady_clock::now() - start, seconds(1));
}

}  // namespace
}  // namespace velmara::updates
