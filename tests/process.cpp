// One run of a program, on every platform: its arguments and environment, its deadline, and what
// must hold once it has ended. child.h has what each platform does its own way.
#include "process.h"
#include "child.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <cstring>
#endif

namespace {

// How long, once the program has ended, the output and standard error may take to reach their
// ends, where the platform's wait waits for that: on Windows, the system closes the program's
// handles a moment after its end can be seen. Only a process that it started and that holds them
// open keeps them open longer. On POSIX systems, they have ended by then, and wait does not wait.
constexpr std::chrono::seconds pipe_end_limit{2};

// The variables through which the system's loader finds the program's shared libraries.
#ifdef _WIN32
char const* const loader_path_variables[] = {"PATH"};
#else
char const* const loader_path_variables[] = {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",
                                             "DYLD_FALLBACK_LIBRARY_PATH"};
#endif

// Whether the variable is name's. Windows ignores the case of names.
bool names(std::string const& variable, std::string const& prefix)
{
#ifdef _WIN32
    return _strnicmp(variable.c_str(), prefix.c_str(), prefix.size()) == 0;
#else
    return variable.compare(0, prefix.size(), prefix) == 0;
#endif
}

// The environment, with each of loader_path_variables that the tests' own environment has and that
// it does not set itself, so that the program finds its run-time libraries where the tests found
// theirs.
std::vector<std::string> program_environment(std::vector<std::string> environment)
{
    for (char const* const name : loader_path_variables) {
        std::string const prefix = std::string(name) + "=";
        bool set = false;
        for (std::string const& variable : environment) {
            set = set || names(variable, prefix);
        }
        char const* const value = std::getenv(name);
        if (!set && value != nullptr) {
            environment.push_back(prefix + value);
        }
    }
    return environment;
}

} // namespace

char const* name_of(Output output)
{
    switch (output) {
    case Output::file: return "file";
    case Output::pipe: return "pipe";
    case Output::full_device: return "full-device";
    case Output::closed: return "closed";
    case Output::limited_file: return "limited-file";
    case Output::readerless_pipe: return "readerless-pipe";
    case Output::terminal: return "terminal";
    }
    return nullptr;
}

Outcome run_program(std::vector<std::string> command, Invocation const& invocation,
                    Destination const& destination, std::chrono::milliseconds time_limit)
{
    if (char const* const why = unsupported(destination)) {
        throw std::runtime_error(why);
    }
    std::string const program = command.back();
    std::vector<std::string> arguments = std::move(command);
    arguments.insert(arguments.end(), invocation.arguments.begin(), invocation.arguments.end());
    Child::Clock::time_point const deadline = Child::Clock::now() + time_limit;
    Child child({arguments, program_environment(invocation.environment), invocation.input,
                 invocation.endless_input},
                destination);
    while (!child.ended()) {
        if (!child.wait(deadline)) {
            throw std::runtime_error(program + " did not end within " +
                                     std::to_string(time_limit.count()) + " ms and was stopped");
        }
    }
    Child::Clock::time_point const pipes_limit = Child::Clock::now() + pipe_end_limit;
    while ((child.output_open() || child.error_open()) && child.wait(pipes_limit)) {
    }
    if (child.output_open() || child.error_open()) {
        throw std::runtime_error(program + " ended, but what it started still held its standard " +
                                 (child.output_open() ? "output" : "error") +
                                 " open, and was stopped");
    }
    if (child.others_running()) {
        throw std::runtime_error(program +
                                 " ended, but what it started was still running, and was stopped");
    }
    return child.outcome();
}
