#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

// The program's entry point, renamed so that it can run inside this test.
int array_demo_main();

namespace {

std::string expected_report()
{
    std::ifstream file(EXPECTED_REPORT_PATH, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << EXPECTED_REPORT_PATH;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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

// Where the program's standard output goes.
enum class Output { file, pipe, dev_full, closed };

struct Invocation {
    std::string description;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string input;
};

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(int descriptor)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t const got = read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// A temporary file that the child process can inherit; it disappears once closed.
class TempFile {
  public:
    explicit TempFile(std::string const& content = {}) : file_(std::tmpfile())
    {
        if (file_ == nullptr ||
            std::fwrite(content.data(), 1, content.size(), file_) != content.size() ||
            std::fflush(file_) != 0) {
            throw std::runtime_error("cannot make a temporary file");
        }
        std::rewind(file_);
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile() { std::fclose(file_); }

    [[nodiscard]] int fd() const { return fileno(file_); }
    [[nodiscard]] std::string content() const
    {
        lseek(fd(), 0, SEEK_SET);
        return read_all(fd());
    }

  private:
    std::FILE* file_;
};

// The argument or environment vector that exec expects: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers(texts.size() + 1, nullptr);
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   [](std::string& text) { return text.data(); });
    return pointers;
}

// Runs the program as its own process, with the given arguments, environment and standard input.
Outcome run_demo(Invocation const& invocation, Output output)
{
    std::vector<std::string> argv_text = {ARRAY_DEMO_PATH};
    argv_text.insert(argv_text.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::vector<std::string> envp_text = invocation.environment;
    std::vector<char*> const argv = null_terminated(argv_text);
    std::vector<char*> const envp = null_terminated(envp_text);

    TempFile input(invocation.input);
    TempFile out;
    TempFile err;
    int pipe_ends[2] = {-1, -1};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.fd(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
    switch (output) {
    case Output::file: posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO); break;
    case Output::pipe:
        if (pipe(pipe_ends) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        break;
    case Output::dev_full:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    case Output::closed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
    }

    pid_t pid = 0;
    int const spawned =
        posix_spawn(&pid, ARRAY_DEMO_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (output == Output::pipe) {
        close(pipe_ends[1]);
        if (spawned == 0) {
            outcome.out = read_all(pipe_ends[0]);
        }
        close(pipe_ends[0]);
    }
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot start the program: ") +
                                 std::strerror(spawned));
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) == -1 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(wait_status);
    outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
    if (output == Output::file) {
        outcome.out = out.content();
    }
    outcome.err = err.content();
    return outcome;
}

TEST(Report, IsTheSameWhateverTheProgramIsGiven)
{
    std::vector<Invocation> const invocations = {
        {"nothing", {}, {}, {}},
        {"arguments", {"--help", "-", "", "x y", "12", "--version"}, {}, {}},
        {"locale settings",
         {},
         {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "LC_NUMERIC=de_DE.UTF-8", "LANGUAGE=de"},
         {}},
        {"environment", {}, {"HOME=/nonexistent", "PATH=/nonexistent", "TERM=dumb"}, {}},
        {"standard input", {}, {}, "42\nabcdefehi\nquit\n"},
    };
    std::string const expected = expected_report();
    for (Invocation const& invocation : invocations) {
        for (Output const output : {Output::file, Output::pipe}) {
            SCOPED_TRACE(invocation.description +
                         (output == Output::file ? " to a file" : " to a pipe"));
            Outcome const outcome = run_demo(invocation, output);
            EXPECT_TRUE(outcome.exited);
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.out, expected);
            EXPECT_EQ(outcome.err, "");
        }
    }
}

TEST(Report, WriteFailureIsReportedAndFails)
{
    struct Case {
        std::string description;
        Output output;
        int reason;
    };
    std::vector<Case> const cases = {
        {"standard output is /dev/full", Output::dev_full, ENOSPC},
        {"standard output is closed", Output::closed, EBADF},
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.description);
        Outcome const outcome = run_demo({}, item.output);
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, std::string("array-demo: writing to standard output failed: ") +
                                   std::strerror(item.reason) + "\n");
    }
}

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

} // namespace
