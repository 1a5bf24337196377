// The runners that start the program, on a program that misbehaves on purpose: each misbehaviour
// must fail the run, saying what happened, rather than hang the tests or pass.
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs the misbehaving program, told what to do.
Outcome run_misbehaving(std::string const& behaviour, Destination const& destination,
                        std::chrono::seconds time_limit = run_time_limit)
{
    Invocation const invocation = {behaviour, {behaviour}, {}, {}};
    return run_program({ARRAY_DEMO_MISBEHAVING_COMMAND}, invocation, destination, time_limit);
}

// What the runner says where a run fails, or "" where it did not fail.
std::string failure_of(std::string const& behaviour, Destination const& destination,
                       std::chrono::seconds time_limit = run_time_limit)
{
    try {
        run_misbehaving(behaviour, destination, time_limit);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

bool contains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

TEST(Runner, StopsAProgramThatDoesNotEndInTime)
{
    // Short, as the program never ends.
    std::string const failure = failure_of("hang", {Output::pipe}, std::chrono::seconds(1));
    EXPECT_TRUE(contains(failure, " did not end within 1 seconds and was stopped")) << failure;
}

// The process that the program leaves holds its standard handles: a pipe that it holds never
// ends, and what a file or a system without such an end cannot show, the process itself does.
TEST(Runner, FailsAProgramThatLeavesAProcessBehind)
{
    for (Output const output : {Output::file, Output::pipe}) {
        SCOPED_TRACE(output == Output::file ? "to a file" : "to a pipe");
        std::string const failure = failure_of("leave-child", {output});
        EXPECT_TRUE(contains(failure, " ended, but what it started ")) << failure;
        if (output == Output::pipe) {
            EXPECT_TRUE(contains(failure, "still held its standard output open")) << failure;
        }
    }
}

TEST(Runner, TakesEveryWriteToStandardErrorWhileTheProgramRuns)
{
    Outcome const outcome = run_misbehaving("chatter", {Output::file});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err_writes, std::vector<std::string>(3000, "ab"));
}

} // namespace
