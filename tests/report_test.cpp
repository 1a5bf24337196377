#include "chatter.h"
#include "heap_calls.h"
#include "process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The program's entry point, renamed so that it can run inside this test.
int array_demo_main();

namespace {

// How long a whole test may take, as tests/CMakeLists.txt gives it to CTest.
constexpr std::chrono::seconds test_time_limit{ARRAY_DEMO_TEST_TIME_LIMIT};

// How long one run of the program may take before it is taken for hung: far longer than the
// slowest honest run, under sanitizers, qemu-user or Wine, and well within a test's limit, so that
// the test, not CTest, stops the program and says so.
constexpr std::chrono::seconds run_time_limit{15};
static_assert(run_time_limit < test_time_limit);

// Runs the program within run_time_limit. ARRAY_DEMO_COMMAND gives its command, as a
// comma-separated list of string literals.
Outcome run_demo(Invocation const& invocation, Destination const& destination)
{
    return run_program({ARRAY_DEMO_COMMAND}, invocation, destination, run_time_limit);
}

std::string expected_report()
{
    std::ifstream file(EXPECTED_REPORT_PATH, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << EXPECTED_REPORT_PATH;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Text as the program writes it to a file or a pipe, where Windows writes CR LF line ends.
std::string as_written(std::string const& text)
{
#ifdef _WIN32
    std::string output;
    for (char const character : text) {
        output += character == '\n' ? std::string("\r\n") : std::string(1, character);
    }
    return output;
#else
    return text;
#endif
}

std::string expected_output()
{
    return as_written(expected_report());
}

// The line that reports a failed write, with the system's reason where there is one.
std::string diagnostic(int reason)
{
    std::string line = "array-demo: writing to standard output failed";
    if (reason != 0) {
        line += std::string(": ") + std::strerror(reason);
    }
    return line + "\n";
}

// Splits text after every line end, keeping the line ends.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Runs the program once for each case of a table. Where a run fails, as where the program hangs or
// cannot start, the test fails, under the caller's SCOPED_TRACE, which names the case; the next
// cases still run as long as the test's time limit leaves room for a whole run, and those that it
// leaves none for fail the test by name.
class CaseRuns {
  public:
    CaseRuns() = default;
    CaseRuns(CaseRuns const&) = delete;
    CaseRuns& operator=(CaseRuns const&) = delete;
    ~CaseRuns()
    {
        if (!not_run_.empty()) {
            ADD_FAILURE() << "not run, for want of time: " << not_run_;
        }
    }

    // The outcome of the case's run, or nothing where it did not run or its run failed.
    std::optional<Outcome> run(std::string const& name, Invocation const& invocation,
                               Destination const& destination)
    {
        // Room too for what the test did before, such as starting under an emulator.
        constexpr std::chrono::seconds slack{5};
        if (Clock::now() + run_time_limit + slack > deadline_) {
            not_run_ += (not_run_.empty() ? "" : "; ") + name;
            return std::nullopt;
        }
        try {
            return run_demo(invocation, destination);
        } catch (std::exception const& error) {
            ADD_FAILURE() << error.what();
            return std::nullopt;
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline_ = Clock::now() + test_time_limit;
    std::string not_run_;
};

// Runs the program with each invocation, to a file and to a pipe. Each run must write the report,
// and to a pipe, where the runner keeps writes apart, each line of it in one write of its own.
void expect_the_report(std::vector<std::pair<std::string, Invocation>> const& invocations)
{
    std::string const expected = expected_output();
    CaseRuns runs;
    for (auto const& [case_name, invocation] : invocations) {
        for (Output const output : {Output::file, Output::pipe}) {
            std::string const name =
                case_name + std::string(output == Output::file ? " to a file" : " to a pipe");
            SCOPED_TRACE(name);
            if (std::optional<Outcome> const outcome = runs.run(name, invocation, {output})) {
                EXPECT_TRUE(outcome->exited);
                EXPECT_EQ(outcome->status, 0);
                EXPECT_EQ(outcome->out, expected);
                if (output == Output::pipe && writes_kept_apart()) {
                    EXPECT_EQ(outcome->out_writes, lines_of(expected));
                }
                EXPECT_EQ(outcome->err_writes, std::vector<std::string>());
            }
        }
    }
}

TEST(Report, IsTheSameWhateverTheProgramIsGiven)
{
    expect_the_report({
        {"nothing", {}},
        {"arguments", {{"--help", "-", "", "x y", "12", "--version"}, {}, {}}},
        {"environment", {{}, {"HOME=/nonexistent", "PATH=/nonexistent", "TERM=dumb"}, {}}},
        {"standard input", {{}, {}, "42\nabcdefehi\nquit\n"}},
        {"standard input that never ends", {{}, {}, {}, true}},
    });
}

// The variables that choose a locale that changes numbers, where the system has one; none where it
// has none.
std::vector<std::string> locale_environment()
{
    std::string const locale = locale_that_changes_numbers();
    if (locale.empty()) {
        return {};
    }
    std::vector<std::string> environment = {"LC_ALL=" + locale, "LANG=" + locale,
                                            "LC_NUMERIC=" + locale, "LANGUAGE=de"};
    // Where the tests found the locale, outside the system's own folder.
    if (char const* const path = std::getenv("LOCPATH")) {
        environment.push_back(std::string("LOCPATH=") + path);
    }
    return environment;
}

// A program that took its locale from the environment would write its numbers otherwise here.
TEST(Report, IsTheSameInALocaleThatChangesNumbers)
{
    if (char const* const why = lacking(Lack::locale)) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> const environment = locale_environment();
    expect_the_report({{"with " + environment.front(), {{}, environment, {}}}});
}

// Text as a terminal in the modes that a new one has passes it on: each line end as CR LF.
std::string as_on_a_terminal(std::string const& text)
{
    std::string shown;
    for (char const character : text) {
        shown += character == '\n' ? std::string("\r\n") : std::string(1, character);
    }
    return shown;
}

// As people run it at a prompt: with a terminal as its standard input, in the modes that a new one
// has, and the environment that a terminal gives, with the locale case's variables too. The
// terminal never ends, so that a program that waits for input there is stopped. Whether the
// report goes to the terminal or elsewhere, the program must write it alone and leave the
// terminal's modes as it found them.
TEST(Report, IsTheSameOnATerminal)
{
    if (char const* const why = unsupported({Output::terminal})) {
        GTEST_SKIP() << why;
    }
    struct Arrangement {
        char const* name{};
        Output output{};
        Terminal terminal;
    };
    constexpr bool raw = false;
    constexpr bool takes_errors = true;
    Terminal const common = {24, 80, raw, takes_errors};
    std::vector<Arrangement> const arrangements = {
        {"all on a terminal", Output::terminal, common},
        {"all on a wide terminal", Output::terminal, {50, 200, raw, takes_errors}},
        {"errors to a pipe", Output::terminal, {24, 80, raw, !takes_errors}},
        {"output to a file", Output::file, common},
        {"output to a pipe", Output::pipe, common},
    };
    std::vector<std::string> const locale = locale_environment();
    std::string const expected = expected_output();
    CaseRuns runs;
    for (Arrangement const& arrangement : arrangements) {
        Terminal const& terminal = arrangement.terminal;
        std::vector<std::string> emulator = {"TERM=xterm-256color", "COLORTERM=truecolor",
                                             "COLUMNS=" + std::to_string(terminal.columns),
                                             "LINES=" + std::to_string(terminal.rows)};
        emulator.insert(emulator.end(), locale.begin(), locale.end());
        for (auto const& [environment_name, environment] :
             {std::pair{"TERM alone", std::vector<std::string>{"TERM=xterm-256color"}},
              std::pair{"a terminal emulator's environment", emulator}}) {
            std::string const name = arrangement.name + std::string(", ") + environment_name;
            SCOPED_TRACE(name);
            std::optional<Outcome> const outcome = runs.run(
                name, {{}, environment, {}}, {arrangement.output, file_size_limit, true, terminal});
            if (!outcome) {
                continue;
            }
            EXPECT_TRUE(outcome->exited);
            EXPECT_EQ(outcome->status, 0);
            if (arrangement.output == Output::terminal) {
                EXPECT_EQ(outcome->out, as_on_a_terminal(expected));
            } else {
                EXPECT_EQ(outcome->out, expected);
                EXPECT_EQ(outcome->on_terminal, "");
            }
            if (arrangement.output == Output::pipe && writes_kept_apart()) {
                EXPECT_EQ(outcome->out_writes, lines_of(expected));
            }
            EXPECT_EQ(outcome->err_writes, std::vector<std::string>());
            EXPECT_TRUE(outcome->terminal_modes_kept);
        }
    }
}

struct WriteFailure {
    char const* name{};
    Output output{};
    int reason{};
    // How much of the report the output holds afterwards, where it keeps what reached it; none
    // for outputs that keep nothing to look at.
    std::optional<std::size_t> bytes_kept;
};

// GoogleTest's text for the parameter, and so, by testing::PrintToStringParamName, the case's name.
void PrintTo(WriteFailure const& failure, std::ostream* stream)
{
    *stream << failure.name;
}

class ReportWriteFailure : public testing::TestWithParam<WriteFailure> {};

TEST_P(ReportWriteFailure, IsReportedInOneWriteAndFails)
{
    WriteFailure const& failure = GetParam();
    if (char const* const why = unsupported({failure.output})) {
        GTEST_SKIP() << why;
    }
    Outcome const outcome = run_demo({}, {failure.output});
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 1);
    if (failure.bytes_kept) {
        EXPECT_EQ(outcome.out, expected_output().substr(0, *failure.bytes_kept));
    }
    EXPECT_EQ(outcome.err_writes, std::vector<std::string>{as_written(diagnostic(failure.reason))});
}

// Windows fails a write to a pipe without a reader with ERROR_NO_DATA, which the C runtime's error
// table does not list: it reports EINVAL.
#ifdef _WIN32
constexpr int reader_gone = EINVAL;
#else
constexpr int reader_gone = EPIPE;
#endif

INSTANTIATE_TEST_SUITE_P(
    Report, ReportWriteFailure,
    testing::Values(WriteFailure{"FullDevice", Output::full_device, ENOSPC, std::nullopt},
                    WriteFailure{"Closed", Output::closed, EBADF, std::nullopt},
                    // Fails in the middle of the report, after what fitted has been written.
                    WriteFailure{"FileSizeLimit", Output::limited_file, EFBIG, file_size_limit},
                    WriteFailure{"ReaderGone", Output::readerless_pipe, reader_gone, std::nullopt}),
    testing::PrintToStringParamName());

// A file size limit that cuts the report at its start, and in every line one byte in, halfway and
// just before its line end, and just after every line end but the last (a limit of the report's
// whole length fits it). The failure must be reported, however little of the report is lost, and
// the file must keep the report's beginning.
TEST(Report, FailsWhereverAFileSizeLimitCutsIt)
{
    if (char const* const why = unsupported({Output::limited_file})) {
        GTEST_SKIP() << why;
    }
    std::string const report = expected_output();
    std::vector<std::size_t> limits = {0};
    std::size_t start = 0;
    for (std::string const& line : lines_of(report)) {
        std::size_t const end = start + line.size();
        limits.insert(limits.end(), {start + 1, start + (line.size() / 2), end - 1, end});
        start = end;
    }
    limits.pop_back(); // the report's whole length, which fits
    CaseRuns runs;
    for (std::size_t const limit : limits) {
        std::string const name = "limit of " + std::to_string(limit) + " bytes";
        SCOPED_TRACE(name);
        if (std::optional<Outcome> const outcome =
                runs.run(name, {}, {Output::limited_file, limit})) {
            EXPECT_TRUE(outcome->exited);
            EXPECT_EQ(outcome->status, 1);
            EXPECT_EQ(outcome->out, report.substr(0, limit));
            EXPECT_EQ(outcome->err_writes, std::vector<std::string>{diagnostic(EFBIG)});
        }
    }
}

TEST(Report, FitsAFileSizeLimitOfExactlyItsLength)
{
    if (char const* const why = unsupported({Output::limited_file})) {
        GTEST_SKIP() << why;
    }
    std::string const report = expected_output();
    Outcome const outcome = run_demo({}, {Output::limited_file, report.size()});
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, report);
    EXPECT_EQ(outcome.err_writes, std::vector<std::string>());
}

// Where a write past the output's end raises a signal whose action is the default, as under a
// shell, the signal ends the program at once, with nothing said, as it ends any Unix tool.
struct SignalEnd {
    char const* name{};
    Output output{};
    int signal{};
    // How much of the report the output holds afterwards, where it keeps what reached it.
    std::optional<std::size_t> bytes_kept;
};

// GoogleTest's text for the parameter, and so the case's name.
void PrintTo(SignalEnd const& end, std::ostream* stream)
{
    *stream << end.name;
}

class ReportSignalEnd : public testing::TestWithParam<SignalEnd> {};

TEST_P(ReportSignalEnd, EndsTheProgramSilently)
{
    SignalEnd const& end = GetParam();
    constexpr bool signals_ignored = false; // at their default action, as under a shell
    Destination const destination{end.output, file_size_limit, signals_ignored};
    if (char const* const why = unsupported(destination)) {
        GTEST_SKIP() << why;
    }
    Outcome const outcome = run_demo({}, destination);
    EXPECT_FALSE(outcome.exited);
    EXPECT_EQ(outcome.signal, end.signal);
    if (end.bytes_kept) {
        EXPECT_EQ(outcome.out, expected_output().substr(0, *end.bytes_kept));
    }
    EXPECT_EQ(outcome.err_writes, std::vector<std::string>());
}

// Windows raises no signal for a failed write: unsupported() skips these there.
#ifdef _WIN32
constexpr int reader_gone_signal = 0;
constexpr int file_size_signal = 0;
#else
constexpr int reader_gone_signal = SIGPIPE;
constexpr int file_size_signal = SIGXFSZ;
#endif

INSTANTIATE_TEST_SUITE_P(Report, ReportSignalEnd,
                         testing::Values(SignalEnd{"ReaderGone", Output::readerless_pipe,
                                                   reader_gone_signal, std::nullopt},
                                         SignalEnd{"FileSizeLimit", Output::limited_file,
                                                   file_size_signal, file_size_limit}),
                         testing::PrintToStringParamName());

// Records what reaches a stream between one flush and the next.
class FlushRecorder : public std::streambuf {
  public:
    std::vector<std::string> flushed;
    std::string pending;

  protected:
    int_type overflow(int_type character) override
    {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            pending += traits_type::to_char_type(character);
        }
        return traits_type::not_eof(character);
    }
    std::streamsize xsputn(char const* text, std::streamsize n) override
    {
        pending.append(text, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override
    {
        if (!pending.empty()) {
            flushed.push_back(pending);
            pending.clear();
        }
        return 0;
    }
};

TEST(Report, FlushesEveryLineOnItsOwn)
{
    FlushRecorder recorder;
    std::streambuf* const original = std::cout.rdbuf(&recorder);
    int const status = array_demo_main();
    std::cout.rdbuf(original);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(recorder.flushed, lines_of(expected_report()));
    EXPECT_EQ(recorder.pending, "");
}

// Takes what it is given into fixed storage, so that keeping it allocates nothing; or, failing,
// takes nothing and leaves its reason in errno, as a write to a full device would.
class FixedSink : public std::streambuf {
  public:
    explicit FixedSink(bool fails = false, int reason = 0) : reason_(reason)
    {
        if (!fails) {
            setp(storage_.data(), storage_.data() + storage_.size());
        }
    }

    [[nodiscard]] std::string text() const { return {pbase(), pptr()}; }

  protected:
    int_type overflow(int_type /*character*/) override
    {
        if (reason_ != 0) {
            errno = reason_;
        }
        return traits_type::eof();
    }

  private:
    int reason_;
    std::array<char, 1024> storage_{};
};

struct HeapCase {
    char const* name{};
    bool output_fails{};
    int reason{}; // what errno holds once a write has failed; 0 for nothing
};

// GoogleTest's text for the parameter, and so the case's name.
void PrintTo(HeapCase const& heap_case, std::ostream* stream)
{
    *stream << heap_case.name;
}

class ReportHeap : public testing::TestWithParam<HeapCase> {};

// Only what happens inside the program's call is counted: the sinks that take its output hold it in
// fixed storage, and the expectations are built afterwards.
TEST_P(ReportHeap, IsNeverUsed)
{
    HeapCase const& heap_case = GetParam();
    FixedSink out(heap_case.output_fails, heap_case.reason);
    FixedSink err;
    std::streambuf* const original_out = std::cout.rdbuf(&out);
    std::streambuf* const original_err = std::cerr.rdbuf(&err);
    // Left over from some earlier call: a failure without a reason must not report it.
    errno = EDOM;
    HeapCalls const before = heap_calls();
    int const status = array_demo_main();
    HeapCalls const after = heap_calls();
    std::cout.rdbuf(original_out);
    std::cerr.rdbuf(original_err);

    EXPECT_EQ(after.allocations - before.allocations, 0U);
    EXPECT_EQ(after.deallocations - before.deallocations, 0U);
    if (heap_case.output_fails) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), diagnostic(heap_case.reason));
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.text(), expected_report());
        EXPECT_EQ(err.text(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Report, ReportHeap,
                         testing::Values(HeapCase{"Written", false, 0},
                                         HeapCase{"FailedWithReason", true, ENOSPC},
                                         // A stream that fails without a reason of the system's:
                                         // the line gives none, not the one that errno held before.
                                         HeapCase{"FailedWithoutReason", true, 0}),
                         testing::PrintToStringParamName());

// The runners that start the program, on a program that misbehaves on purpose: each misbehaviour
// must fail the run, saying what happened, rather than hang the tests or pass.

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

// What the runner says where a run fails, or "" where it did not fail.
std::string failure_of(std::vector<std::string> const& arguments, Destination const& destination,
                       std::chrono::milliseconds time_limit = run_time_limit,
                       Input input = Input::file)
{
    try {
        run_misbehaving(arguments, destination, time_limit, input);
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
    // No time at all: the program never ends, so the test need not wait to see it stopped.
    std::string const failure = failure_of({"hang"}, {Output::pipe}, std::chrono::milliseconds(0));
    EXPECT_TRUE(contains(failure, " did not end within 0 ms and was stopped")) << failure;
}

// A file of its own for the id of a process that the misbehaving program leaves, as other builds
// may run these tests at the same time: named by the clock's count of ticks, which two runs hardly
// ever share.
std::string id_file_name()
{
    return testing::TempDir() + "array-demo-left-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The process id that the misbehaving program wrote to file, which is then removed; 0 where it
// wrote none.
long left_process(std::string const& file)
{
    long left = 0;
    std::ifstream(file) >> left;
    std::remove(file.c_str());
    return left;
}

// Whether the process ends within a few seconds, as a stopped process may take a moment to.
bool ends_soon(long process_id)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_ended(process_id) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_ended(process_id);
}

// A process that the program leaves behind must fail the run, by holding a pipe open or, as far as
// the system can tell, by running, and must have ended once the run is over.
TEST(Runner, FailsAndStopsAProgramThatLeavesAProcessBehind)
{
    struct Case {
        char const* behaviour{};
        Output output{};
        // What the failure says, or "" where the run passes.
        std::string failure;
    };
    std::string const held = "what it started still held its standard ";
    std::string const running = running_processes_seen() ? "what it started was still running" : "";
    for (Case const& left_case : {Case{"leave-child", Output::file, held + "error open"},
                                  Case{"leave-child", Output::pipe, held + "output open"},
                                  Case{"leave-child-without-handles", Output::file, running},
                                  Case{"leave-child-without-handles", Output::pipe, running}}) {
        Output const output = left_case.output;
        SCOPED_TRACE(left_case.behaviour +
                     std::string(output == Output::file ? " to a file" : " to a pipe"));
        std::string const id_file = id_file_name();
        std::string const failure = failure_of({left_case.behaviour, id_file}, {output});
        if (left_case.failure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_TRUE(contains(failure, left_case.failure)) << failure;
        }
        long const left = left_process(id_file);
        if (left <= 0) {
            ADD_FAILURE() << "the program wrote no process id to " << id_file;
            continue;
        }
        EXPECT_TRUE(ends_soon(left)) << "process " << left << " still runs";
    }
}

// A program that reads its input to its end must be stopped where that input never ends: a pipe
// that the runner holds open, or a terminal. It ends where its input is a file.
TEST(Runner, GivesAnInputThatNeverEnds)
{
    EXPECT_EQ(run_misbehaving({"read-input"}, {Output::file}).status, 0);
    // Far more than a run to a file takes, outside an emulator.
    constexpr std::chrono::milliseconds limit{200};
    std::string const stopped = " did not end within 200 ms and was stopped";
    std::string failure = failure_of({"read-input"}, {Output::file}, limit, Input::endless);
    EXPECT_TRUE(contains(failure, stopped)) << "from a pipe: " << failure;
    if (unsupported({Output::terminal}) == nullptr) {
        failure = failure_of({"read-input"}, {Output::terminal}, limit);
        EXPECT_TRUE(contains(failure, stopped)) << "from a terminal: " << failure;
    }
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
        EXPECT_TRUE(ends_soon(left)) << "process " << left << " still runs";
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
    for (int i = 0; name_of(static_cast<Output>(i)) != nullptr; ++i) {
        auto const output = static_cast<Output>(i);
        for (bool const signals_ignored : {true, false}) {
            for (std::optional<Terminal> const terminal :
                 {std::optional<Terminal>(), {Terminal{}}}) {
                Destination const destination{output, file_size_limit, signals_ignored, terminal};
                if (unsupported(destination) == nullptr) {
                    SCOPED_TRACE(std::string(name_of(output)) +
                                 (signals_ignored ? ", signals ignored" : ", signals at default") +
                                 (terminal ? ", input a terminal" : ""));
                    EXPECT_EQ(failure_of({}, destination), "");
                }
            }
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
