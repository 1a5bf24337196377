// Starts the program with fork and execve, so that the child can set its own limits and signal
// dispositions before the program runs.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(std::string const& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() { reset(); }

    [[nodiscard]] int get() const { return descriptor_; }
    void reset(int descriptor = -1)
    {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
        descriptor_ = descriptor;
    }

  private:
    int descriptor_;
};

// The two ends of a pipe. A datagram socket pair is held in one too, and used one way only: the
// program writes to write_end, and the test reads read_end.
struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

void make_close_on_exec(int descriptor)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to set the flag
    if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        throw std::runtime_error(error_text("fcntl", errno));
    }
}

// The test's own ends of pipes and sockets must not stay open in the program.
void make_pipe(Pipe& pipe_ends)
{
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        throw std::runtime_error(error_text("pipe", errno));
    }
    pipe_ends.read_end.reset(ends[0]);
    pipe_ends.write_end.reset(ends[1]);
    make_close_on_exec(ends[0]);
    make_close_on_exec(ends[1]);
}

// A datagram socket keeps every write of the program apart as a message of its own.
void make_datagram_pair(Pipe& pair)
{
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0) {
        throw std::runtime_error(error_text("socketpair", errno));
    }
    pair.read_end.reset(ends[0]);
    pair.write_end.reset(ends[1]);
    make_close_on_exec(ends[0]);
    make_close_on_exec(ends[1]);
}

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

// Reads what a pipe holds, once it is readable. false where it has reached its end: every
// writing end has closed.
bool read_some(int descriptor, std::string& text)
{
    char buffer[4096];
    ssize_t const got = read(descriptor, buffer, sizeof buffer);
    if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return got > 0 || (got < 0 && errno == EINTR);
}

// Every message waiting on a datagram socket, without waiting for more.
std::vector<std::string> read_messages(int descriptor)
{
    std::vector<std::string> messages;
    char buffer[65536];
    for (;;) {
        ssize_t const got = recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got >= 0) {
            messages.emplace_back(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            return messages;
        }
    }
}

// A temporary file, which the child gets only as one of its standard handles; it disappears once
// closed.
class TempFile {
  public:
    explicit TempFile(std::string const& content = {}) : file_(std::tmpfile())
    {
        if (!file_ ||
            std::fwrite(content.data(), 1, content.size(), file_.get()) != content.size() ||
            std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) {
            throw std::runtime_error("cannot make a temporary file");
        }
        make_close_on_exec(descriptor());
    }

    [[nodiscard]] int descriptor() const { return fileno(file_.get()); }
    [[nodiscard]] std::string content() const
    {
        lseek(descriptor(), 0, SEEK_SET);
        return read_all(descriptor());
    }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

// The argument or environment vector that execve expects: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers(texts.size() + 1, nullptr);
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   // cppcheck-suppress constParameterReference ; a const string gives no char*
                   [](std::string& text) { return text.data(); });
    return pointers;
}

// What the child does between fork and execve. It calls only async-signal-safe functions, and
// setrlimit, which POSIX does not list as one but which is a bare system call: none of them takes a
// lock that another thread may have held at the fork. On a failure it writes its errno to
// exec_error and exits. A successful execve closes exec_error, which is close-on-exec, instead.
[[noreturn]] void become_program(char* const* argv, char* const* envp, int const (&handles)[3],
                                 Destination const& destination, int exec_error)
{
    // A process group of its own, so that what the program starts can be stopped with it.
    int error = setpgid(0, 0) == 0 ? 0 : errno;
    for (int target = 0; target < 3 && error == 0; ++target) {
        if (handles[target] < 0) {
            close(target);
        } else if (handles[target] == target) {
            // dup2 would leave it close-on-exec, as all the test's descriptors are.
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to clear it
            error = fcntl(target, F_SETFD, 0) == 0 ? 0 : errno;
        } else if (dup2(handles[target], target) < 0) {
            error = errno;
        }
    }
    // Set either way, as a disposition of SIG_IGN would otherwise pass on from whatever started
    // the tests.
    auto* const action = destination.signals_ignored ? SIG_IGN : SIG_DFL;
    if (error == 0 &&
        (std::signal(SIGXFSZ, action) == SIG_ERR || std::signal(SIGPIPE, action) == SIG_ERR)) {
        error = errno;
    }
    if (error == 0 && destination.output == Output::limited_file) {
        // The write that meets the limit is cut short, and the next one fails with EFBIG or
        // raises SIGXFSZ. The default action of SIGXFSZ dumps core, which must leave no file.
        rlimit const size = {destination.size_limit, destination.size_limit};
        rlimit const no_core = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        execve(argv[0], argv, envp);
        error = errno;
    }
    ssize_t const written = write(exec_error, &error, sizeof error);
    static_cast<void>(written);
    _exit(127);
}

// The started program, which leads a process group of its own. However the run ends, nothing of
// it is left running: when this goes out of scope, the whole group is killed, and the program
// reaped unless it has been.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid)
    {
        // The child sets it too; whichever comes first, the group exists before anything is sent
        // to it. Once the child has called execve, this fails, and need not succeed.
        setpgid(pid_, pid_);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() { stop(); }

    // Reaps the program, into status, if it has ended; does not wait.
    bool reaped(int& status)
    {
        while (!reaped_) {
            pid_t const ended = waitpid(pid_, &status, WNOHANG);
            if (ended == 0) {
                return false;
            }
            if (ended == pid_) {
                reaped_ = true;
            } else if (errno != EINTR) {
                int const error = errno;
                pid_ = -1; // it cannot be waited for, and its number may soon be another's
                throw std::runtime_error(error_text("waitpid", error));
            }
        }
        return true;
    }

    // Whether a process of the group still exists: one that the program started, once the program
    // itself has been reaped.
    [[nodiscard]] bool group_left() const { return kill(-pid_, 0) == 0 || errno == EPERM; }

    // Kills the whole group, and reaps the program unless it has been.
    void stop()
    {
        if (pid_ < 0) {
            return;
        }
        kill(-pid_, SIGKILL);
        while (!reaped_ && waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

// What the test reads while the program runs, in one poll: the output pipe, where the output is
// one; standard error; and exec_error, where the child reports a failed execve. A pipe leaves the
// poll at its end, as poll skips a negative descriptor.
class Readers {
  public:
    Readers(int out, int err, int exec_error)
        : polled_{{{out, POLLIN, 0}, {err, POLLIN, 0}, {exec_error, POLLIN, 0}}}
    {
    }

    // Waits up to wait for something to read, and reads it into outcome. false where there was
    // nothing.
    bool read_ready(std::chrono::milliseconds wait, Outcome& outcome)
    {
        int const ready = poll(polled_.data(), static_cast<nfds_t>(polled_.size()),
                               static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(error_text("poll", errno));
        }
        if (ready <= 0) {
            return false;
        }
        read_if_ready(polled_[0], outcome.out);
        if (polled_[1].revents != 0) {
            std::vector<std::string> const writes = read_messages(polled_[1].fd);
            outcome.err_writes.insert(outcome.err_writes.end(), writes.begin(), writes.end());
        }
        read_if_ready(polled_[2], start_error_);
        return true;
    }

    // Whether the output pipe has yet to reach its end.
    [[nodiscard]] bool output_open() const { return polled_[0].fd >= 0; }

    // The errno of a failed execve, or 0.
    [[nodiscard]] int start_error() const
    {
        int error = 0;
        if (start_error_.size() == sizeof error) {
            std::memcpy(&error, start_error_.data(), sizeof error);
        }
        return error;
    }

  private:
    static void read_if_ready(pollfd& pipe_end, std::string& text)
    {
        if (pipe_end.revents != 0 && !read_some(pipe_end.fd, text)) {
            pipe_end.fd = -1;
        }
    }

    std::array<pollfd, 3> polled_;
    std::string start_error_;
};

} // namespace

char const* unsupported(Destination const& destination)
{
    // Not every system has one: macOS, for one, has none.
    if (destination.output == Output::full_device && access("/dev/full", W_OK) != 0) {
        return "no /dev/full here";
    }
    return nullptr;
}

Outcome run_program(std::vector<std::string> command, Invocation const& invocation,
                    Destination const& destination, std::chrono::seconds time_limit)
{
    Output const output = destination.output;
    std::vector<std::string> argv_text = std::move(command);
    std::string const program = argv_text.back();
    argv_text.insert(argv_text.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::vector<std::string> envp_text = program_environment(invocation.environment);
    std::vector<char*> const argv = null_terminated(argv_text);
    std::vector<char*> const envp = null_terminated(envp_text);

    TempFile input(invocation.input);
    TempFile out;
    Descriptor full_device;
    Pipe out_pipe;
    Pipe err;
    make_datagram_pair(err);
    Pipe exec_error;
    make_pipe(exec_error);

    int out_handle = out.descriptor();
    switch (output) {
    case Output::file:
    case Output::limited_file: break;
    case Output::pipe:
    case Output::readerless_pipe:
        make_pipe(out_pipe);
        out_handle = out_pipe.write_end.get();
        if (output == Output::readerless_pipe) {
            out_pipe.read_end.reset();
        }
        break;
    case Output::full_device:
        // cppcheck-suppress leakNoVarFunctionCall ; full_device keeps the descriptor and closes it
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
        full_device.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (full_device.get() < 0) {
            throw std::runtime_error(error_text("cannot open /dev/full", errno));
        }
        out_handle = full_device.get();
        break;
    case Output::closed: out_handle = -1; break;
    }
    int const handles[3] = {input.descriptor(), out_handle, err.write_end.get()};

    pid_t const pid = fork();
    if (pid < 0) {
        throw std::runtime_error(error_text("fork", errno));
    }
    if (pid == 0) {
        become_program(argv.data(), envp.data(), handles, destination, exec_error.write_end.get());
    }
    Child child(pid);
    Clock::time_point const deadline = Clock::now() + time_limit;
    // Only the child's copies of these remain, so that the readers see end-of-file.
    exec_error.write_end.reset();
    out_pipe.write_end.reset();
    err.write_end.reset();

    Outcome outcome;
    Readers readers(output == Output::pipe ? out_pipe.read_end.get() : -1, err.read_end.get(),
                    exec_error.read_end.get());
    // poll cannot wait for the exit, so each wait is short, and grows, so that a quick program
    // costs little wait and a slow one few calls.
    auto wait = std::chrono::milliseconds(1);
    int wait_status = 0;
    while (!child.reaped(wait_status)) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error(program + " did not end within " +
                                     std::to_string(time_limit.count()) +
                                     " seconds and was stopped");
        }
        readers.read_ready(std::min(wait, left), outcome);
        wait = std::min(wait * 2, std::chrono::milliseconds(50));
    }
    // What the program wrote is all there now. A pipe that still does not reach its end is held by
    // what it started.
    while (readers.read_ready(std::chrono::milliseconds(0), outcome) && Clock::now() < deadline) {
    }
    if (int const error = readers.start_error()) {
        throw std::runtime_error(error_text("cannot start " + argv_text.front(), error));
    }
    if (readers.output_open()) {
        throw std::runtime_error(program + " ended, but what it started still held its standard "
                                           "output open, and was stopped");
    }
    if (child.group_left()) {
        throw std::runtime_error(program +
                                 " ended, but what it started was still running, and was stopped");
    }
    outcome.exited = WIFEXITED(wait_status);
    outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
    outcome.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    if (output == Output::file || output == Output::limited_file) {
        outcome.out = out.content();
    }
    return outcome;
}
