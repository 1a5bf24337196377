// Runs the program as a process of its own, with its standard handles redirected, and reports what
// it wrote and how it ended.
#ifndef ARRAY_DEMO_TESTS_PROCESS_H
#define ARRAY_DEMO_TESTS_PROCESS_H

#include <cstddef>
#include <string>
#include <vector>

// Where the program's standard output goes.
enum class Output {
    file,           // a regular file
    pipe,           // a pipe, read to its end
    full_device,    // a device on which every write fails for want of space (/dev/full)
    closed,         // no standard output at all
    limited_file,   // a file that may grow to file_size_limit bytes only
    readerless_pipe // a pipe whose reading end has been closed
};

// Enough for the first two lines of the report and part of the third.
constexpr std::size_t file_size_limit = 100;

struct Invocation {
    std::string description;
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // the program's whole environment, as NAME=value
    std::string input;
};

struct Outcome {
    bool exited = false; // false where the program ended by a signal or a crash
    int status = -1;
    std::string out;
    std::vector<std::string> err_writes; // what reached standard error, one element per write
};

// Why output cannot be arranged on this platform, or nullptr where it can.
char const* unsupported(Output output);

// Runs the program, started by ARRAY_DEMO_COMMAND: the program's path, after the emulator and its
// arguments where one is needed, as a comma-separated list of string literals. Throws
// std::runtime_error where the program cannot be started.
Outcome run_demo(Invocation const& invocation, Output output);

#endif
