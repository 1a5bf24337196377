// Runs a program as a process of its own, with its standard handles redirected, and reports what
// it wrote and how it ended.
#ifndef ARRAY_DEMO_TESTS_PROCESS_H
#define ARRAY_DEMO_TESTS_PROCESS_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Where the program's standard output goes.
enum class Output {
    file,            // a regular file
    pipe,            // a pipe, read to its end
    full_device,     // a device on which every write fails for want of space (/dev/full)
    closed,          // no standard output at all
    limited_file,    // a file that may grow to a given size only
    readerless_pipe, // a pipe whose reading end has been closed
    terminal         // the destination's terminal, or a raw one of 80 columns by 24 rows
};

// The output's name, as CI's valgrind gate names it; nullptr for a value that is no output, so that
// a loop from 0 up meets every output.
char const* name_of(Output output);

// Enough for the first two lines of the report and part of the third.
constexpr std::size_t file_size_limit = 100;

// A terminal that is the program's standard input and, on POSIX systems, its controlling terminal.
struct Terminal {
    unsigned short rows = 24;
    unsigned short columns = 80;
    // Raw, so that what the program writes arrives as it stands; else in the modes that a new
    // terminal has, as at a shell's prompt, where each line end arrives as CR LF.
    bool raw = true;
    bool takes_errors = false; // standard error too, else a pipe
};

// Where standard output goes, whether standard input is a terminal, and whether the signals that a
// failed write raises on POSIX systems are ignored: SIGXFSZ where a file meets its size limit,
// SIGPIPE where a pipe has no reader.
struct Destination {
    Output output = Output::file;
    std::size_t size_limit = file_size_limit; // how large a limited_file may grow
    // true: ignored, as under a parent that ignores them, so the write fails. false: at their
    // default action, as under a shell, so the signal ends the program.
    bool signals_ignored = true;
    // The terminal that is standard input, where there is one. An Output::terminal without one
    // gets a Terminal as it stands by default.
    std::optional<Terminal> terminal = std::nullopt;
};

struct Invocation {
    std::vector<std::string> arguments;
    // The program's environment, as NAME=value: all of it but the loader's search path, which
    // run_program adds.
    std::vector<std::string> environment;
    std::string input; // ignored where standard input is a terminal or endless
    // Standard input a pipe that the runner holds open and never writes, instead of input.
    bool endless_input = false;
};

struct Outcome {
    bool exited = false; // false where the program ended by a signal or a crash
    int status = -1;
    int signal = 0;  // the signal that ended the program, on POSIX systems
    std::string out; // all that reached the output
    // What reached the output, where it is a pipe or a terminal, and standard error, where it is a
    // pipe: each write on its own where writes_kept_apart and the output is a pipe, else as each
    // read took it, which may join writes.
    std::vector<std::string> out_writes;
    std::vector<std::string> err_writes;
    // Where there is a terminal: all that reached it, where the platform passes that on as it
    // stands (Windows's console redraws it), and whether the program left its modes as it found
    // them.
    std::optional<std::string> on_terminal;
    bool terminal_modes_kept = true;
};

// What a platform may be unable to give a run, or to see of it.
enum class Lack {
    full_device, // a device on which every write fails for want of space
    terminal,    // a terminal, as the program's standard input
    // a terminal that takes the program's output or errors and passes them on as they stand
    terminal_output,
    size_limit,     // a limit to the size of the files that the program writes
    signals,        // SIGPIPE and SIGXFSZ, which a failed write raises
    inheritance,    // descriptors and a signal mask that a parent passes on
    locale,         // a locale, chosen by the environment, that writes numbers otherwise than C
    write_bounds,   // each write to a pipe read on its own
    process_listing // the processes of the program's group or job that still run
};

// The lack's name, as CI names it; nullptr for a value that is no lack, so that a loop from 0 up
// meets every lack.
char const* name_of(Lack lack);

// Why this platform lacks it, as "lacks NAME: reason", or nullptr where it does not. A test that
// needs it skips with these words, by which CI knows the skip from any other.
char const* lacking(Lack lack);

// Why the destination cannot be arranged on this platform, as lacking says it, or nullptr where it
// can.
char const* unsupported(Destination const& destination);

// Whether the runner keeps the writes to a pipe apart, in pieces of PIPE_BUF bytes where a write
// is longer, and whether it sees a process that the program started and left running: where the
// platform lacks neither.
bool writes_kept_apart();
bool running_processes_seen();

// A locale that the system has and in which numbers are written otherwise than in the C locale:
// their digits grouped, or another decimal point. "" where there is none.
std::string locale_that_changes_numbers();

// How a run broke a rule of run_program's.
enum class Failure {
    not_ended,     // the program did not end within its time limit
    output_held,   // once it had ended, what it started still held its standard output open
    error_held,    // or its standard error
    terminal_held, // or its terminal
    still_running  // or, as far as the system can tell, still ran
};

// What run_program throws where a run breaks one of its rules: how, and in words.
class RunFailure : public std::runtime_error {
  public:
    RunFailure(Failure failure, std::string const& what)
        : std::runtime_error(what), failure_(failure)
    {
    }
    [[nodiscard]] Failure failure() const { return failure_; }

  private:
    Failure failure_;
};

// Runs command: the emulator and its arguments where one is needed, then a program's path. It
// reads the program's output and standard error while the program runs, and passes on the loader's
// search path of the tests' own environment. The program gets just the standard handles and the
// actions of SIGPIPE and SIGXFSZ that invocation and destination say, unblocked, whatever the
// tests' own parent left them. Throws RunFailure where it has not ended within time_limit, and
// where, once it has ended, what it started still holds its output, standard error or terminal
// open or, as far as the system can tell, still runs; std::runtime_error where the destination
// cannot be arranged or the program cannot be started. However the run ends, the program's process
// group (on Windows, its job) is stopped before run_program returns or throws. A process that
// leaves the group, as setsid does, is neither seen nor stopped.
Outcome run_program(std::vector<std::string> command, Invocation const& invocation,
                    Destination const& destination, std::chrono::milliseconds time_limit);

#endif
