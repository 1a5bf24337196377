#include "heap_calls.h"
#include "process.h"
#include "report.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

// The program's entry point, renamed so that it can run inside this test.
int array_demo_main();

namespace {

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

// One arrangement of a terminal and the outputs, for the terminal tables.
struct TerminalArrangement {
    char const* name{};
    Output output{};
    Terminal terminal;
};

// As people run it at a prompt: with a terminal as its standard input, in the modes that a new one
// has, and the environment that a terminal gives, with the locale case's variables too. The
// terminal never ends, so that a program that waits for input there is stopped. Whether the
// report goes to the terminal or elsewhere, the program must write it alone and leave the
// terminal's modes as it found them.
void expect_the_report_with(std::vector<TerminalArrangement> const& arrangements)
{
    std::vector<std::string> const locale = locale_environment();
    std::string const expected = expected_output();
    CaseRuns runs;
    for (TerminalArrangement const& arrangement : arrangements) {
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
                if (outcome->on_terminal) {
                    EXPECT_EQ(*outcome->on_terminal, "");
                }
            }
            if (arrangement.output == Output::pipe && writes_kept_apart()) {
                EXPECT_EQ(outcome->out_writes, lines_of(expected));
            }
            EXPECT_EQ(outcome->err_writes, std::vector<std::string>());
            EXPECT_TRUE(outcome->terminal_modes_kept);
        }
    }
}

constexpr bool raw = false;
constexpr bool takes_errors = true;

TEST(Report, IsTheSameOnATerminal)
{
    if (char const* const why = unsupported({Output::terminal})) {
        GTEST_SKIP() << why;
    }
    Terminal const common = {24, 80, raw, takes_errors};
    expect_the_report_with({
        {"all on a terminal", Output::terminal, common},
        {"all on a wide terminal", Output::terminal, {50, 200, raw, takes_errors}},
        {"errors to a pipe", Output::terminal, {24, 80, raw, !takes_errors}},
        {"output to a file", Output::file, common},
        {"output to a pipe", Output::pipe, common},
    });
}

// Where only its input is the terminal, as where a prompt's user redirects the rest, which Windows
// arranges too. A program that waits for input only at a terminal waits here.
TEST(Report, IsTheSameWithATerminalAsInput)
{
    Terminal const input_only = {24, 80, raw, !takes_errors};
    if (char const* const why = unsupported({Output::file, file_size_limit, true, input_only})) {
        GTEST_SKIP() << why;
    }
    expect_the_report_with({
        {"output to a file, errors to a pipe", Output::file, input_only},
        {"output to a pipe, errors to a pipe", Output::pipe, input_only},
    });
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

} // namespace
