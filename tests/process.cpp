// One run of a program, on every platform: the handles that make its destination, its arguments
// and environment, its deadline, what is read back, and what must hold once it has ended; and which
// destinations a platform cannot arrange, by what it says it lacks. platform.h has what each
// platform does with its own calls.
#include "process.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

// The terminal of a destination, where it has one.
std::optional<Terminal> terminal_of(Destination const& destination)
{
    if (!destination.terminal && destination.output == Output::terminal) {
        return Terminal{};
    }
    return destination.terminal;
}

// The handles that the program gets, and those that the run keeps. The run holds its own ends
// until the end, so that an input pipe never ends, and the program's ends until it has started.
struct Arrangement {
    Handle input;        // the program's standard input, where it is no terminal
    Handle output;       // its standard output, where it is a pipe or a device
    Handle error;        // its standard error, where it is no terminal
    Handle terminal;     // where there is one
    Handle out_file;     // where the output is a file, to read back once the program has ended
    Handle input_writer; // where the input never ends: held, and never written
    Handle modes_reader; // the terminal's, for modes_of, which outlives the reading of it
    std::shared_ptr<void> console; // what else the terminal needs until the run's end
    // What the run reads while the program runs, for Child, and how the run fails where one is
    // held open.
    std::vector<Handle> read;
    std::vector<Failure> read_held;

    void read_from(Handle pipe, Failure held)
    {
        read.push_back(std::move(pipe));
        read_held.push_back(held);
    }
};

Arrangement arrange(Invocation const& invocation, Destination const& destination)
{
    Arrangement made;
    std::optional<Terminal> const terminal = terminal_of(destination);
    // Before the run's other handles, which the console that Wine makes on Windows would inherit,
    // holding the program's output open until the console's end.
    platform::MadeTerminal made_terminal;
    if (terminal) {
        made_terminal = platform::make_terminal(*terminal);
    }
    switch (destination.output) {
    case Output::file:
    case Output::limited_file: made.out_file = platform::make_temporary_file({}); break;
    case Output::pipe:
    case Output::readerless_pipe: {
        Channel pipe = platform::make_pipe();
        // A pipe without a reader has none from the start.
        if (destination.output == Output::pipe) {
            made.read_from(std::move(pipe.read_end), Failure::output_held);
        }
        made.output = std::move(pipe.write_end);
        break;
    }
    case Output::full_device: made.output = platform::open_full_device(); break;
    case Output::terminal:
    case Output::closed: break;
    }
    if (terminal) {
        made.modes_reader = std::move(made_terminal.modes);
        if (made_terminal.controller.held()) {
            made.read_from(std::move(made_terminal.controller), Failure::terminal_held);
        }
        made.terminal = std::move(made_terminal.terminal);
        made.console = std::move(made_terminal.console);
    } else if (invocation.endless_input) {
        Channel pipe = platform::make_pipe();
        made.input = std::move(pipe.read_end);
        made.input_writer = std::move(pipe.write_end);
    } else {
        made.input = platform::make_temporary_file(invocation.input);
    }
    if (!terminal || !terminal->takes_errors) {
        Channel err = platform::make_pipe();
        made.read_from(std::move(err.read_end), Failure::error_held);
        made.error = std::move(err.write_end);
    }
    return made;
}

// How long a stopped program may take to end: the systems stop a group or a job at once, but end
// its processes a moment later.
constexpr std::chrono::seconds stop_time_limit{5};

// However a run ends, from its start on: every process of the program's group or job is stopped,
// and the program reaped once it has ended, or left unreaped rather than waited for without end.
class Stopping {
  public:
    explicit Stopping(platform::Child& child) : child_(&child) {}
    Stopping(Stopping const&) = delete;
    Stopping& operator=(Stopping const&) = delete;
    ~Stopping()
    {
        child_->stop();
        child_->reap(platform::Clock::now() + stop_time_limit);
    }

  private:
    platform::Child* child_;
};

// What a pipe held open is, in words.
char const* held_name(Failure held)
{
    switch (held) {
    case Failure::output_held: return "standard output";
    case Failure::error_held: return "standard error";
    case Failure::terminal_held: return "terminal";
    case Failure::not_ended:
    case Failure::still_running: break;
    }
    return "";
}

// The place, among the pipes that the run reads, of the one whose holding fails a run as held
// does, or nothing.
std::optional<std::size_t> place_of(std::vector<Failure> const& read_held, Failure held)
{
    auto const found = std::find(read_held.begin(), read_held.end(), held);
    return found == read_held.end()
               ? std::nullopt
               : std::optional<std::size_t>(static_cast<std::size_t>(found - read_held.begin()));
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

char const* name_of(Lack lack)
{
    switch (lack) {
    case Lack::full_device: return "full-device";
    case Lack::terminal: return "terminal";
    case Lack::terminal_output: return "terminal-output";
    case Lack::size_limit: return "file-size-limit";
    case Lack::signals: return "signals";
    case Lack::inheritance: return "inheritance";
    case Lack::locale: return "locale";
    case Lack::write_bounds: return "write-bounds";
    case Lack::process_listing: return "process-listing";
    }
    return nullptr;
}

char const* lacking(Lack lack)
{
    // Asked once, as the answers stay the same while the tests run.
    static std::vector<std::string> const said = [] {
        std::vector<std::string> texts;
        for (int i = 0; name_of(static_cast<Lack>(i)) != nullptr; ++i) {
            auto const each = static_cast<Lack>(i);
            std::string why =
                platform::why_lacking(each) != nullptr ? platform::why_lacking(each) : "";
            if (why.empty() && each == Lack::locale && locale_that_changes_numbers().empty()) {
                why = "no locale here writes -1000 otherwise than the C locale does: it runs where "
                      "de_DE.UTF-8 is installed, as Debian's and Ubuntu's locales-all do";
            }
            texts.push_back(why.empty() ? why : std::string("lacks ") + name_of(each) + ": " + why);
        }
        return texts;
    }();
    std::string const& text = said.at(static_cast<std::size_t>(lack));
    return text.empty() ? nullptr : text.c_str();
}

char const* unsupported(Destination const& destination)
{
    std::vector<Lack> needed;
    if (destination.output == Output::full_device) {
        needed.push_back(Lack::full_device);
    }
    std::optional<Terminal> const terminal = terminal_of(destination);
    if (terminal) {
        needed.push_back(Lack::terminal);
    }
    if (destination.output == Output::terminal || (terminal && terminal->takes_errors)) {
        needed.push_back(Lack::terminal_output);
    }
    if (destination.output == Output::limited_file) {
        needed.push_back(Lack::size_limit);
    }
    // Only a write that fails raises them.
    if (!destination.signals_ignored && (destination.output == Output::limited_file ||
                                         destination.output == Output::readerless_pipe)) {
        needed.push_back(Lack::signals);
    }
    auto const lacked = std::find_if(needed.begin(), needed.end(),
                                     [](Lack lack) { return lacking(lack) != nullptr; });
    return lacked == needed.end() ? nullptr : lacking(*lacked);
}

bool writes_kept_apart()
{
    return lacking(Lack::write_bounds) == nullptr;
}

bool running_processes_seen()
{
    return lacking(Lack::process_listing) == nullptr;
}

std::string locale_that_changes_numbers()
{
    // setlocale asks, rather than std::locale, whose newlocale leaks in glibc 2.36 where LOCPATH
    // is set.
    std::string found;
    for (char const* const name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "en_US.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            std::lconv const* const numbers = std::localeconv();
            if (std::strcmp(numbers->decimal_point, ".") != 0 ||
                (numbers->thousands_sep[0] != '\0' && numbers->grouping[0] > 0)) {
                found = name;
                break;
            }
        }
    }
    std::setlocale(LC_NUMERIC, "C");
    return found;
}

Outcome run_program(std::vector<std::string> command, Invocation const& invocation,
                    Destination const& destination, std::chrono::milliseconds time_limit)
{
    if (char const* const why = unsupported(destination)) {
        throw std::runtime_error(why);
    }
    std::string const program = command.back();
    Arrangement made = arrange(invocation, destination);

    platform::Start start;
    start.arguments = std::move(command);
    start.arguments.insert(start.arguments.end(), invocation.arguments.begin(),
                           invocation.arguments.end());
    start.environment = program_environment(invocation.environment);
    Handle::Native const terminal = made.terminal.get();
    start.terminal = made.terminal.held();
    // A terminal is the program's standard input, and never ends.
    start.standard[0] = start.terminal ? terminal : made.input.get();
    start.standard[1] = made.out_file.held() ? made.out_file.get() : made.output.get();
    if (destination.output == Output::terminal) {
        start.standard[1] = terminal;
    }
    start.standard[2] = made.error.held() ? made.error.get() : terminal;
    start.signals_ignored = destination.signals_ignored;
    if (destination.output == Output::limited_file) {
        // The write that meets the limit is cut short, and the next one fails with EFBIG or raises
        // SIGXFSZ, whose default action dumps core, which must leave no file.
        start.file_size_limit = destination.size_limit;
        start.core_dumps = false;
    }
    std::string const modes = start.terminal ? platform::modes_of(made.modes_reader) : "";

    platform::Clock::time_point const deadline = platform::Clock::now() + time_limit;
    platform::Child child(start, std::move(made.read));
    Stopping const stopping(child);
    // Only the program's copies of its handles remain, so that its pipes end with it.
    made.input.reset();
    made.output.reset();
    made.error.reset();
    made.terminal.reset();

    if (!child.wait_for_end(deadline)) {
        throw RunFailure(Failure::not_ended, program + " did not end within " +
                                                 std::to_string(time_limit.count()) +
                                                 " ms and was stopped");
    }
    // Once the program has ended, only what it started can hold its pipes open, but the system may
    // take a moment to close its handles.
    if (!child.wait_for_pipes(platform::Clock::now() + platform::closing_time())) {
        std::size_t held = 0;
        while (held + 1 < made.read_held.size() && !child.open(held)) {
            ++held;
        }
        throw RunFailure(made.read_held[held],
                         program + " ended, but what it started still held its " +
                             held_name(made.read_held[held]) + " open, and was stopped");
    }
    if (child.others_running()) {
        throw RunFailure(Failure::still_running,
                         program +
                             " ended, but what it started was still running, and was stopped");
    }

    platform::Ending const ending = child.ending();
    Outcome outcome;
    outcome.exited = ending.exited;
    outcome.status = ending.status;
    outcome.signal = ending.signal;
    auto const writes_to = [&](Failure held) {
        std::optional<std::size_t> const place = place_of(made.read_held, held);
        return place ? child.writes(*place) : std::vector<std::string>();
    };
    outcome.err_writes = writes_to(Failure::error_held);
    outcome.out_writes = writes_to(destination.output == Output::terminal ? Failure::terminal_held
                                                                          : Failure::output_held);
    for (std::string const& write : outcome.out_writes) {
        outcome.out += write;
    }
    if (made.out_file.held()) {
        outcome.out = platform::content_of(made.out_file);
    }
    if (place_of(made.read_held, Failure::terminal_held)) {
        outcome.on_terminal.emplace();
        for (std::string const& write : writes_to(Failure::terminal_held)) {
            *outcome.on_terminal += write;
        }
    }
    if (start.terminal) {
        outcome.terminal_modes_kept = platform::modes_of(made.modes_reader) == modes;
    }
    return outcome;
}
