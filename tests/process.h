// Runs the program as a process of its own, with its standard handles redirected, and reports what
// it wrote and how it ended.
#ifndef ARRAY_DEMO_TESTS_PROCESS_H
#define ARRAY_DEMO_TESTS_PROCESS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Where the program's standard output goes.
enum class Output {
    file,           // a regular file
    pipe,           // a pipe, read to its end
    full_device,    // a device on which every write fails for want of space (/dev/full)
    closed,         // no standard output at all
    limited_file,   // a file that may grow to a given size only
    readerless_pipe // a pipe whose reading end has been closed
};

// How long one run of the program may take before it is taken for hung: far longer than the
// slowest honest run, under sanitizers, qemu-user or Wine, and well within CTest's limit for a
// whole test (tests/CMakeLists.txt), so that the test, not CTest, stops the program and says so.
constexpr std::chrono::seconds run_time_limit{15};

// Enough for the first two lines of the report and part of the third.
constexpr std::size_t file_size_limit = 100;

// Where standard output goes, and whether the signals that a failed write raises on POSIX systems
// are ignored: SIGXFSZ where a file meets its size limit, SIGPIPE where a pipe has no reader.
struct Destination {
    Output output = Output::file;
    std::size_t size_limit = file_size_limit; // how large a limited_file may grow
    // true: ignored, as under a parent that ignores them, so the write fails. false: at their
    // default action, as under a shell, so the signal ends the program.
    bool signals_ignored = true;
};

struct Invocation {
    std::string description;
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // the program's whole environment, as NAME=value
    std::string input;
};

struct Outcome {
    bool exited = false; // false where the program ended by a signal or a crash
    int status = -1;
    int signal = 0; // the signal that ended the program, on POSIX systems
    std::string out;
    std::vector<std::string> err_writes; // what reached standard error, one element per write
};

// Why the destination cannot be arranged on this platform, or nullptr where it can.
char const* unsupported(Destination const& destination);

// Runs the program through ARRAY_DEMO_COMMAND, a comma-separated list of string literals: the
// emulator and its arguments where one is needed, then the program's path. Throws
// std::runtime_error where the program cannot be started, and where it has not ended within
// run_time_limit: it is then stopped first, so that no copy of it is left running.
Outcome run_demo(Invocation const& invocation, Destination const& destination);

#endif
