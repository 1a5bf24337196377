// The tests of the runners that start the program, on a program that misbehaves on purpose: each
// misbehaviour must fail the run, saying what happened, rather than hang the tests or pass.
#include "chatter.h"
#include "process.h"
#include "report.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Whether the misbehaving program's standard input is a pipe that never ends.
enum class Input { file, endless };

// Runs the misbehaving program, told what to do.
Outcome run_misbehaving(std::vector<std::string> const& arguments, Destination const& destination,
                        std::chrono::milliseconds time_limit = run_time_limit,
                        Input input = Input::file)
{
    return run_program({ARRAY_DEMO_MISBEHAVING_COMMAND},
                       {arguments, {}, {}, input == Input::endless}, destination, time_limit);
}

// How a run of the misbehaving program failed: the rule that it broke, where it broke one, and what
// the runner said, "" where the run did not fail.
struct Failed {
    std::optional<Failure> failure;
    std::string what;
};

Failed failure_of(std::vector<std::string> const& arguments, Destination const& destination,
                  std::chrono::milliseconds time_limit = run_time_limit, Input input = Input::file)
{
    try {
        run_misbehaving(arguments, destination, time_limit, input);
    } catch (RunFailure const& error) {
        return {error.failure(), error.what()};
    } catch (std::runtime_error const& error) {
        return {std::nullopt, error.what()};
    }
    return {};
}

TEST(Runner, StopsAProgramThatDoesNotEndInTime)
{
    // No time at all: the program never ends, so the test need not wait to see it stopped.
    Failed const failed = failure_of({"hang"}, {Output::pipe}, std::chrono::milliseconds(0));
    EXPECT_EQ(failed.failure, Failure::not_ended) << failed.what;
}

// A file of its own for the id of a process that the misbehaving program leaves, as other builds
// may run these tests at the same time: named by the clock's count of ticks, which two runs hardly
// ever share.
std::string id_file_name()
{
    return testing::TempDir() + "array-demo-left-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The process id that the misbehaving program wrote to file; 0 where it wrote none.
long left_process(std::string const& file)
{
    long left = 0;
    std::ifstream(file) >> left;
    return left;
}

// Whether the process that the misbehaving program left, whose id it wrote to file, has ended. On
// POSIX systems it locks file until its end, which the system sees as it ends, though it may wait
// to be reaped by a process that reaps late; on Windows, its id tells.
bool left_process_ended(std::string const& file, long process_id)
{
#ifdef _WIN32
    static_cast<void>(file);
    HANDLE const process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process_id));
    if (process == nullptr) {
        // No process has that id; any other failure says nothing of whether it has ended.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    bool const ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    static_cast<void>(process_id);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
    int const held = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to ask
    bool const ended = held >= 0 && fcntl(held, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    close(held);
    return ended;
#endif
}

// Whether the process left ends within a few seconds, as a stopped process may take a moment to.
// The file is then removed.
bool ends_soon(std::string const& file, long process_id)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!left_process_ended(file, process_id) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool const ended = left_process_ended(file, process_id);
    std::remove(file.c_str());
    return ended;
}

// A process that the program leaves behind must fail the run, by holding a pipe open or, as far as
// the system can tell, by running, and must have ended once the run is over.
TEST(Runner, FailsAndStopsAProgramThatLeavesAProcessBehind)
{
    struct Case {
        char const* behaviour{};
        Output output{};
        std::optional<Failure> failure; // none where the run passes
    };
    std::optional<Failure> const running =
        running_processes_seen() ? std::optional(Failure::still_running) : std::nullopt;
    for (Case const& left_case : {Case{"leave-child", Output::file, Failure::error_held},
                                  Case{"leave-child", Output::pipe, Failure::output_held},
                                  Case{"leave-child-without-handles", Output::file, running},
                                  Case{"leave-child-without-handles", Output::pipe, running}}) {
        Output const output = left_case.output;
        SCOPED_TRACE(left_case.behaviour +
                     std::string(output == Output::file ? " to a file" : " to a pipe"));
        std::string const id_file = id_file_name();
        Failed const failed = failure_of({left_case.behaviour, id_file}, {output});
        EXPECT_EQ(failed.failure, left_case.failure) << failed.what;
        if (!left_case.failure) {
            EXPECT_EQ(failed.what, "");
        }
        long const left = left_process(id_file);
        if (left <= 0) {
            std::remove(id_file.c_str());
            ADD_FAILURE() << "the program wrote no process id to " << id_file;
            continue;
        }
        EXPECT_TRUE(ends_soon(id_file, left)) << "process " << left << " still runs";
    }
}

// A program that reads its input to its end must be stopped where that input never ends: a pipe
// that the runner holds open, or a terminal. It ends where its input is a file.
TEST(Runner, GivesAnInputThatNeverEnds)
{
    EXPECT_EQ(run_misbehaving({"read-input"}, {Output::file}).status, 0);
    // Far more than a run to a file takes, outside an emulator.
    constexpr std::chrono::milliseconds limit{200};
    Failed failed = failure_of({"read-input"}, {Output::file}, limit, Input::endless);
    EXPECT_EQ(failed.failure, Failure::not_ended) << "from a pipe: " << failed.what;
    // With the output on the terminal too, and elsewhere, as Windows has it.
    for (Destination const& from_a_terminal :
         {Destination{Output::terminal},
          Destination{Output::file, file_size_limit, true, Terminal{}}}) {
        if (unsupported(from_a_terminal) == nullptr) {
            failed = failure_of({"read-input"}, from_a_terminal, limit);
            EXPECT_EQ(failed.failure, Failure::not_ended)
                << "from a terminal, output to " << name_of(from_a_terminal.output) << ": "
                << failed.what;
        }
    }
}

// The modes that the program leaves its terminal in must be seen, as a new terminal's modes have
// them: on Windows, those of the console's input.
TEST(Runner, SeesTheTerminalsModesChanged)
{
    Destination const from_a_terminal = {Output::file, file_size_limit, true,
                                         Terminal{24, 80, false, false}};
    if (char const* const why = unsupported(from_a_terminal)) {
        GTEST_SKIP() << why;
    }
    Outcome const outcome = run_misbehaving({"change-terminal-modes"}, from_a_terminal);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.terminal_modes_kept);
}

TEST(Runner, MakesATerminalOfEightyColumnsByTwentyFourRows)
{
    if (char const* const why = unsupported({Output::terminal})) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(run_misbehaving({"describe-terminal"}, {Output::terminal}).out,
              "24 80 controlling\n");
}

// The program's environment is its case's, with nothing of the tests' own but the loader's path.
TEST(Runner, GivesTheProgramItsCaseEnvironment)
{
    std::string const own = "ARRAY_DEMO_TESTS_OWN";
#ifdef _WIN32
    _putenv_s(own.c_str(), "1");
#else
    setenv(own.c_str(), "1", 1);
#endif
    std::vector<std::string> const environment = {"ARRAY_DEMO_CASE=1", "ARRAY_DEMO_WORDS=a b"};
    std::vector<std::string> const got = lines_of(
        run_program({ARRAY_DEMO_MISBEHAVING_COMMAND}, {{"describe-environment"}, environment, {}},
                    {Output::pipe}, run_time_limit)
            .out);
#ifdef _WIN32
    _putenv_s(own.c_str(), "");
#else
    unsetenv(own.c_str());
#endif
    for (std::string const& variable : environment) {
        EXPECT_NE(std::find(got.begin(), got.end(), as_written(variable + "\n")), got.end())
            << variable << " did not reach the program";
    }
    for (std::string const& variable : got) {
        EXPECT_NE(variable.rfind(own + "=", 0), 0U)
            << "the tests' own " << variable << " reached the program";
    }
}

// A process of the program's group that has ended and waits to be reaped must not count as still
// running. On POSIX systems its parent has left the group, so the run leaves it, and the test ends
// it.
TEST(Runner, DoesNotCountAnEndedProcessThatWaitsToBeReaped)
{
    std::string const id_file = id_file_name();
    std::string failure;
    int status = -1;
    try {
        status = run_misbehaving({"leave-ended-child", id_file}, {Output::file}).status;
    } catch (std::runtime_error const& error) {
        failure = error.what();
    }
    if (long const left = left_process(id_file); left > 0) {
#ifndef _WIN32
        kill(static_cast<pid_t>(left), SIGKILL);
#endif
        EXPECT_TRUE(ends_soon(id_file, left)) << "process " << left << " still runs";
    } else {
        std::remove(id_file.c_str());
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(status, 0) << "the program could not leave an ended process of its group";
}

// The platform's one account of what it lacks, for CI, which compares it with what it expects of
// each gate. What it does not lack, the runner must arrange: a run to every destination that it
// supports must start and end, as the misbehaving program, told nothing, does at once.
TEST(Runner, ArrangesAllThatThePlatformDoesNotLack)
{
    for (int i = 0; name_of(static_cast<Lack>(i)) != nullptr; ++i) {
        if (char const* const why = lacking(static_cast<Lack>(i))) {
            std::cout << why << '\n';
        }
    }
    // Every output, and what more a destination may ask for: the signals at their default action,
    // which only a failed write raises, and a terminal as the input.
    std::vector<std::pair<std::string, Destination>> destinations;
    for (int i = 0; name_of(static_cast<Output>(i)) != nullptr; ++i) {
        destinations.push_back({name_of(static_cast<Output>(i)), {static_cast<Output>(i)}});
    }
    destinations.push_back({"limited-file, signals at their default action",
                            {Output::limited_file, file_size_limit, false}});
    destinations.push_back({"readerless-pipe, signals at their default action",
                            {Output::readerless_pipe, file_size_limit, false}});
    destinations.push_back(
        {"file, input a terminal", {Output::file, file_size_limit, true, Terminal{}}});
    for (auto const& [name, destination] : destinations) {
        if (unsupported(destination) == nullptr) {
            SCOPED_TRACE(name);
            EXPECT_EQ(failure_of({}, destination).what, "");
        }
    }
}

TEST(Runner, TakesEveryWriteWhileTheProgramRuns)
{
    Outcome const outcome = run_misbehaving({"chatter"}, {Output::pipe});
    EXPECT_EQ(outcome.status, 0);
    std::string written;
    for (int i = 0; i < chatter::small_writes; ++i) {
        written += chatter::piece;
    }
    std::string const large(chatter::large_write, chatter::fill);
    for (auto const* const writes : {&outcome.out_writes, &outcome.err_writes}) {
        SCOPED_TRACE(writes == &outcome.out_writes ? "standard output" : "standard error");
        std::string taken;
        for (std::string const& write : *writes) {
            taken += write;
        }
        EXPECT_EQ(taken, written + large);
        if (writes_kept_apart()) {
            // The small writes come first, each on its own.
            auto const small_end =
                writes->begin() +
                std::min<std::ptrdiff_t>(chatter::small_writes,
                                         static_cast<std::ptrdiff_t>(writes->size()));
            EXPECT_EQ(std::vector<std::string>(writes->begin(), small_end),
                      std::vector<std::string>(chatter::small_writes, chatter::piece));
        }
    }
}

#ifndef _WIN32
// Makes the test program's parent one that left the standard descriptors closed, another open and
// not close-on-exec, and SIGPIPE and SIGXFSZ blocked and ignored, until it goes out of scope.
class CarelessParent {
  public:
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
    CarelessParent() : left_open_(open("/dev/null", O_RDONLY))
    {
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to copy so
            saved_[descriptor] = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
            close(descriptor);
        }
        sigset_t raised;
        sigemptyset(&raised);
        sigaddset(&raised, SIGPIPE);
        sigaddset(&raised, SIGXFSZ);
        sigprocmask(SIG_BLOCK, &raised, &mask_);
        pipe_action_ = std::signal(SIGPIPE, SIG_IGN);
        size_action_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    CarelessParent(CarelessParent const&) = delete;
    CarelessParent& operator=(CarelessParent const&) = delete;
    ~CarelessParent()
    {
        std::signal(SIGPIPE, pipe_action_);
        std::signal(SIGXFSZ, size_action_);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            if (saved_[descriptor] >= 0) {
                dup2(saved_[descriptor], descriptor);
                close(saved_[descriptor]);
            }
        }
        if (left_open_ >= 0) {
            close(left_open_);
        }
    }

  private:
    int left_open_ = -1;
    int saved_[3] = {-1, -1, -1};
    sigset_t mask_{};
    void (*pipe_action_)(int) = SIG_DFL;
    void (*size_action_)(int) = SIG_DFL;
};
#endif

// Whatever descriptors and signals the test program's own parent left it, the program gets just
// what its case says: its standard handles and no other, and SIGPIPE and SIGXFSZ at the case's
// action.
TEST(Runner, StartsTheProgramAsTheCaseSaysWhateverItsParentLeft)
{
    if (char const* const why = lacking(Lack::inheritance)) {
        GTEST_SKIP() << why;
    }
#ifndef _WIN32
    struct Case {
        char const* name{};
        Destination destination;
        int status{}; // where it exits
        int signal{}; // where a signal ends it
        std::size_t bytes_kept{};
    };
    std::string const report = expected_output();
    // The full device, where there is one, takes descriptor 0 in the runner once that is closed.
    std::vector<Case> cases = {
        {"to a full device", {Output::full_device}, 1, 0, 0},
        {"to a pipe", {Output::pipe}, 0, 0, report.size()},
        {"to a file at its size limit, signals at their default action",
         {Output::limited_file, file_size_limit, false},
         0,
         SIGXFSZ,
         file_size_limit},
        {"to a pipe without a reader, signals at their default action",
         {Output::readerless_pipe, file_size_limit, false},
         0,
         SIGPIPE,
         0},
    };
    // What the system cannot arrange is left out, as its own test says.
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](Case const& run_case) {
                                   return unsupported(run_case.destination) != nullptr;
                               }),
                cases.end());
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::string> failures(cases.size()); // "" where the run did not fail
    std::string held;                                // what the program held beyond them
    {
        CarelessParent const parent;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            try {
                outcomes[i] = run_demo({}, cases[i].destination);
            } catch (std::runtime_error const& error) {
                failures[i] = error.what();
            }
        }
        try {
            held = run_misbehaving({"list-descriptors"}, {Output::pipe}).out;
        } catch (std::runtime_error const& error) {
            held = error.what();
        }
    }
    EXPECT_EQ(held, "") << "descriptors that the program held beyond the standard three";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& run_case = cases[i];
        SCOPED_TRACE(run_case.name);
        if (!failures[i].empty()) {
            ADD_FAILURE() << failures[i];
            continue;
        }
        Outcome const& outcome = outcomes[i];
        EXPECT_EQ(outcome.exited, run_case.signal == 0);
        EXPECT_EQ(outcome.status, run_case.signal == 0 ? run_case.status : -1);
        EXPECT_EQ(outcome.signal, run_case.signal);
        EXPECT_EQ(outcome.out, report.substr(0, run_case.bytes_kept));
        std::vector<std::string> const said =
            run_case.status == 0 ? std::vector<std::string>() : std::vector{diagnostic(ENOSPC)};
        EXPECT_EQ(outcome.err_writes, said);
    }
#endif
}

} // namespace
