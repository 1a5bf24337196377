// The report that the program must write, and one run of the program, for the tests of the program
// and of its runners.
#ifndef ARRAY_DEMO_TESTS_REPORT_H
#define ARRAY_DEMO_TESTS_REPORT_H

#include "process.h"

#include <chrono>
#include <string>
#include <vector>

// How long a whole test may take, as tests/CMakeLists.txt gives it to CTest.
constexpr std::chrono::seconds test_time_limit{ARRAY_DEMO_TEST_TIME_LIMIT};

// How long one run of the program may take before it is taken for hung: far longer than the
// slowest honest run, under sanitizers, qemu-user or Wine, and well within a test's limit, so that
// the test, not CTest, stops the program and says so.
constexpr std::chrono::seconds run_time_limit{15};
static_assert(run_time_limit < test_time_limit);

// Runs the program within run_time_limit.
Outcome run_demo(Invocation const& invocation, Destination const& destination);

// The report, as the program writes it where line ends are LF. Throws std::runtime_error where its
// file cannot be read.
std::string expected_report();
// Text as the program writes it to a file or a pipe, where Windows writes CR LF line ends.
std::string as_written(std::string const& text);
// The report as the program writes it to a file or a pipe here.
std::string expected_output();
// The line that reports a failed write, with the system's reason where there is one.
std::string diagnostic(int reason);
// Splits text after every line end, keeping the line ends.
std::vector<std::string> lines_of(std::string const& text);

#endif
