// What each platform does with its own calls, for process.cpp, which decides everything that a run
// does: the handles that make a destination, a program started with three of them in a group (on
// Windows, a job) of its own, waiting for its end and reading what it writes, and stopping it.
// process_posix.cpp and process_windows.cpp implement it.
#ifndef ARRAY_DEMO_TESTS_PLATFORM_H
#define ARRAY_DEMO_TESTS_PLATFORM_H

#include "process.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Clock = std::chrono::steady_clock;

// A handle of the system's, closed as it goes out of scope: a descriptor on POSIX systems.
class Handle {
  public:
    using Native = std::intptr_t; // the descriptor, or the HANDLE's value
    static constexpr Native none = -1;

    Handle() = default;
    explicit Handle(Native native) : native_(native) {}
    Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, none)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        reset(std::exchange(other.native_, none));
        return *this;
    }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] Native get() const { return native_; }
    [[nodiscard]] bool held() const { return native_ != none; }
    // Closes the handle held, if any, and holds native instead.
    void reset(Native native = none);

  private:
    Native native_ = none;
};

// The two ends of a pipe or a terminal.
struct Channel {
    Handle read_end;
    Handle write_end;
};

// Each of these throws std::runtime_error where the system cannot make it. Every handle that they
// make can be given to a program, and no other program gets it.

// A pipe, whose writes are kept apart where writes_kept_apart says so.
Channel make_pipe();
// A terminal as made says, which the program gets as its standard input: on POSIX systems a
// pseudo-terminal, on Windows a pseudo console.
struct MadeTerminal {
    Handle terminal; // the pseudo-terminal, or the console's input
    // What reaches the terminal, read to its end: the pseudo-terminal's controller. None on
    // Windows, whose console redraws what reaches it, and whose output ends only with the console.
    Handle controller;
    Handle modes;                  // for modes_of: a copy of the controller, or of the terminal
    std::shared_ptr<void> console; // on Windows, the pseudo console, which ends with its last owner
};
MadeTerminal make_terminal(Terminal const& made);
// The terminal's modes, through reader, its MadeTerminal's modes, in a form that compares equal
// where they are the same.
std::string modes_of(Handle const& reader);
// Another handle to what handle holds.
Handle copy_of(Handle const& handle);
// A file holding content, read from its start, which disappears once closed.
Handle make_temporary_file(std::string const& content);
// What the file holds, from its start.
std::string content_of(Handle const& file);
// A device on which every write fails for want of space.
Handle open_full_device();

// Why this platform cannot give a run what lack names, or nullptr where it may: the one account of
// what it lacks. A locale that it may have is looked for by process.cpp.
char const* why_lacking(Lack lack);

// How long the system may take, once a program's end can be seen, to close its handles.
std::chrono::milliseconds closing_time();

// The variables through which the system's loader finds a program's shared libraries, and whether
// a variable, NAME=value, is the one named, as the system compares names.
std::vector<std::string> loader_path_variables();
bool is_variable(std::string const& variable, std::string const& name);

// How to start a program.
struct Start {
    std::vector<std::string> arguments; // the first is the program's path
    std::vector<std::string> environment;
    // Its standard input, output and error, which the caller holds; Handle::none for none.
    Handle::Native standard[3] = {Handle::none, Handle::none, Handle::none};
    // Standard input is a terminal, which becomes the controlling one where the system has those.
    bool terminal = false;
    // Where the system has them: SIGPIPE and SIGXFSZ ignored, or at their default action, a limit
    // to the size of the files that it writes, and whether a signal's end may dump core.
    bool signals_ignored = true;
    std::optional<std::size_t> file_size_limit;
    bool core_dumps = true;
};

// How the program ended.
struct Ending {
    bool exited = false; // false where it ended by a signal or a crash
    int status = -1;
    int signal = 0; // the signal that ended it, on POSIX systems
};

// A program started in a process group (on Windows, a job) of its own, and the reading of the
// pipes that it writes, each from when it starts to its end.
class Child {
  public:
    // Starts the program and the reading of each of pipes, their read ends. Throws
    // std::runtime_error where it cannot, leaving nothing of it running.
    Child(Start const& start, std::vector<Handle> pipes);
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // Closes what it holds, on Windows once each pipe's reader has reached its end; stops nothing.
    ~Child();

    // Stops every process of the group or job, the program included, at once.
    void stop() noexcept;
    // Waits until limit at the latest for the program's end, and reaps it, so that its id, which
    // on POSIX systems is its group's, can be another's. false where limit came first.
    bool reap(Clock::time_point limit) noexcept;

    // Waits until limit at the latest for the program's end. false where limit came first.
    bool wait_for_end(Clock::time_point limit);
    // Waits until limit at the latest for every pipe to reach its end. false where one has not.
    bool wait_for_pipes(Clock::time_point limit);
    // Whether the pipe, by its place in pipes, has yet to reach its end.
    [[nodiscard]] bool open(std::size_t pipe) const;
    // What the pipe gave, once it has reached its end: each write on its own where
    // writes_kept_apart, else as each read took it.
    [[nodiscard]] std::vector<std::string> writes(std::size_t pipe) const;
    // Whether, once the program has ended, a process of its group or job has yet to end. A process
    // that has ended and waits to be reaped does not count. false where running_processes_seen is
    // false; throws where the system fails to say.
    [[nodiscard]] bool others_running() const;
    // How the program ended, once it has.
    [[nodiscard]] Ending ending() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform

#endif
