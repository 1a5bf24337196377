// One run of a program, on every platform: the handles that make its destination, its arguments
// and environment, its deadline, what is read back, and what must hold once it has ended.
// platform.h has what each platform does with its own calls.
#include "process.h"
#include "platform.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::Channel;
using platform::Handle;

// The environment, with each of the loader's path variables that the tests' own environment has
// and that it does not set itself, so that the program finds its run-time libraries where the
// tests found theirs.
std::vector<std::string> program_environment(std::vector<std::string> environment)
{
    for (std::string const& name : platform::loader_path_variables()) {
        bool set = false;
        for (std::string const& variable : environment) {
            set = set || platform::is_variable(variable, name);
        }
        char const* const value = std::getenv(name.c_str());
        if (!set && value != nullptr) {
            environment.push_back(name + "=" + value);
        }
    }
    return environment;
}

// The handles that the program gets, and those that the run keeps. The run holds its own ends
// until the end, so that an input pipe never ends, and the program's ends until it has started.
struct Arrangement {
    Handle input;      // the program's standard input
    Handle output;     // its standard output; none where it is closed
    Handle error;      // its standard error
    Handle out_file;   // where the output is a file, to read back once the program has ended
    Handle out_reader; // where the output is a pipe or a terminal
    Handle err_reader;
    Handle input_writer; // where the input never ends: held, and never written
};

Arrangement arrange(Invocation const& invocation, Destination const& destination)
{
    Arrangement made;
    switch (destination.output) {
    case Output::file:
    case Output::limited_file: made.out_file = platform::make_temporary_file({}); break;
    case Output::pipe:
    case Output::readerless_pipe: {
        Channel pipe = platform::make_pipe();
        // A pipe without a reader has none from the start.
        if (destination.output == Output::pipe) {
            made.out_reader = std::move(pipe.read_end);
        }
        made.output = std::move(pipe.write_end);
        break;
    }
    case Output::terminal: {
        Channel terminal = platform::make_terminal();
        made.out_reader = std::move(terminal.read_end);
        made.output = std::move(terminal.write_end);
        break;
    }
    case Output::full_device: made.output = platform::open_full_device(); break;
    case Output::closed: break;
    }
    if (invocation.endless_input && destination.output != Output::terminal) {
        Channel pipe = platform::make_pipe();
        made.input = std::move(pipe.read_end);
        made.input_writer = std::move(pipe.write_end);
    } else if (destination.output != Output::terminal) {
        made.input = platform::make_temporary_file(invocation.input);
    }
    Channel err = platform::make_pipe();
    made.err_reader = std::move(err.read_end);
    made.error = std::move(err.write_end);
    return made;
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
    Arrangement made = arrange(invocation, destination);
    bool const terminal = destination.output == Output::terminal;

    platform::Start start;
    start.arguments = std::move(command);
    start.arguments.insert(start.arguments.end(), invocation.arguments.begin(),
                           invocation.arguments.end());
    start.environment = program_environment(invocation.environment);
    Handle::Native const output = made.out_file.held() ? made.out_file.get() : made.output.get();
    // A terminal is the program's standard input too, and never ends.
    start.standard[0] = terminal ? output : made.input.get();
    start.standard[1] = output;
    start.standard[2] = made.error.get();
    start.terminal = terminal;
    start.signals_ignored = destination.signals_ignored;
    if (destination.output == Output::limited_file) {
        start.file_size_limit = destination.size_limit;
    }
    bool const out_read = made.out_reader.held();
    std::vector<Handle> pipes;
    pipes.push_back(std::move(made.err_reader));
    if (out_read) {
        pipes.push_back(std::move(made.out_reader));
    }

    platform::Clock::time_point const deadline = platform::Clock::now() + time_limit;
    platform::Child child(start, std::move(pipes));
    // Only the program's copies of its handles remain, so that its pipes end with it.
    made.input.reset();
    made.output.reset();
    made.error.reset();

    if (!child.wait_for_end(deadline)) {
        throw std::runtime_error(program + " did not end within " +
                                 std::to_string(time_limit.count()) + " ms and was stopped");
    }
    // Once the program has ended, only what it started can hold its pipes open, but the system may
    // take a moment to close its handles.
    if (!child.wait_for_pipes(platform::Clock::now() + platform::closing_time())) {
        bool const output_open = out_read && child.open(1);
        throw std::runtime_error(program + " ended, but what it started still held its standard " +
                                 (output_open ? "output" : "error") + " open, and was stopped");
    }
    if (child.others_running()) {
        throw std::runtime_error(program +
                                 " ended, but what it started was still running, and was stopped");
    }

    platform::Ending const ending = child.ending();
    Outcome outcome;
    outcome.exited = ending.exited;
    outcome.status = ending.status;
    outcome.signal = ending.signal;
    outcome.err_writes = child.writes(0);
    if (out_read) {
        outcome.out_writes = child.writes(1);
    }
    for (std::string const& write : outcome.out_writes) {
        outcome.out += write;
    }
    if (made.out_file.held()) {
        outcome.out = platform::content_of(made.out_file);
    }
    return outcome;
}
