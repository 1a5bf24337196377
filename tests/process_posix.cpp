// Starts the program with fork and execve, so that the child can set its own session, limits and
// signal dispositions before the program runs.
#include "child.h"
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string error_text(std::string const& what, int error)
{
    return what + ": " + std::strerror(error);
}

[[noreturn]] void fail(std::string const& what)
{
    throw std::runtime_error(error_text(what, errno));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(std::exchange(other.descriptor_, -1));
        return *this;
    }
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

// Holds the descriptor that what made, close-on-exec, or fails where it made none. The test's own
// descriptors must not stay open in the program, which gets copies of some as its standard handles.
Descriptor close_on_exec(int descriptor, std::string const& what)
{
    Descriptor held(descriptor);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to set the flag
    if (descriptor < 0 || fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        fail(what);
    }
    return held;
}

// The two ends of a pipe or a terminal: the test reads read_end, and the program writes to
// write_end.
struct Channel {
    Descriptor read_end;
    Descriptor write_end;
};

// A pipe. For the program's output and standard error, Linux's packet mode keeps each write of up
// to PIPE_BUF bytes apart from the others, so that a line written at once is read as one.
Channel make_pipe(bool packets)
{
    int ends[2] = {-1, -1};
#ifdef __linux__
    int const made = pipe2(ends, packets ? O_DIRECT : 0);
#else
    static_cast<void>(packets);
    int const made = pipe(ends);
#endif
    if (made != 0) {
        fail("pipe");
    }
    return {close_on_exec(ends[0], "pipe"), close_on_exec(ends[1], "pipe")};
}

// A pseudo-terminal in raw mode, so that what the program writes arrives as it stands, with the
// size of a common terminal window, as a person's has one.
Channel make_terminal()
{
    Descriptor controller = close_on_exec(posix_openpt(O_RDWR | O_NOCTTY), "posix_openpt");
    if (grantpt(controller.get()) != 0 || unlockpt(controller.get()) != 0) {
        fail("cannot set up a pseudo-terminal");
    }
    char const* const name = ptsname(controller.get());
    if (name == nullptr) {
        fail("ptsname");
    }
    Descriptor terminal =
        // cppcheck-suppress leakNoVarFunctionCall ; close_on_exec holds it, and closes it
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
        close_on_exec(open(name, O_RDWR | O_NOCTTY), std::string("cannot open ") + name);
    termios settings = {};
    if (tcgetattr(terminal.get(), &settings) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&settings);
    if (tcsetattr(terminal.get(), TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is the one way to set it
    if (ioctl(terminal.get(), TIOCSWINSZ, &size) != 0) {
        fail("cannot set the terminal's size");
    }
    return {std::move(controller), std::move(terminal)};
}

// A temporary file holding content, read from its start; it disappears once closed.
Descriptor temporary_file(std::string const& content)
{
    std::FILE* const file = std::tmpfile();
    if (file == nullptr) {
        fail("cannot make a temporary file");
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to duplicate it so
    Descriptor held(fcntl(fileno(file), F_DUPFD_CLOEXEC, 0));
    std::fclose(file);
    if (held.get() < 0 ||
        write(held.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        lseek(held.get(), 0, SEEK_SET) != 0) {
        fail("cannot make a temporary file");
    }
    return held;
}

// Reads what the descriptor holds, once it is readable, into text. false at its end: every
// writing end has closed. A terminal says so with EIO.
bool read_some(int descriptor, std::string& text)
{
    // Larger than PIPE_BUF, as a read in packet mode drops what does not fit.
    char buffer[65536];
    ssize_t got = read(descriptor, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR) {
        got = read(descriptor, buffer, sizeof buffer);
    }
    if (got > 0) {
        text.assign(buffer, static_cast<std::size_t>(got));
    }
    return got > 0;
}

// The argument or environment vector that execve expects: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers(texts.size() + 1, nullptr);
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   // cppcheck-suppress constParameterReference ; a const string gives no char*
                   [](std::string& text) { return text.data(); });
    return pointers;
}

// Makes the handles the standard descriptors, in order, closing each whose handle is -1, and moves
// exec_error out of their way. Every descriptor in use is first copied above the standard three:
// where the tests' own parent left one of those closed, a descriptor of the tests' may have taken
// its number. The copies are close-on-exec. Returns 0, or the errno of what failed.
int take_standard_handles(int const (&handles)[3], int& exec_error)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to copy them so
    int const reporter = fcntl(exec_error, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (reporter < 0) {
        return errno;
    }
    exec_error = reporter;
    int moved[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        if (handles[target] >= 0) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as above
            moved[target] = fcntl(handles[target], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved[target] < 0) {
                return errno;
            }
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (moved[target] < 0) {
            close(target);
        } else if (dup2(moved[target], target) < 0) {
            return errno;
        }
    }
    return 0;
}

// What the child does between fork and execve. It calls only async-signal-safe functions, and
// setrlimit and ioctl, which POSIX does not list as such but which are bare system calls: none of
// them takes a lock that another thread may have held at the fork. On a failure it writes its errno
// to exec_error and exits. A successful execve closes exec_error, which is close-on-exec, instead.
[[noreturn]] void become_program(char* const* argv, char* const* envp, int const (&handles)[3],
                                 Destination const& destination, int exec_error)
{
    // A session, and so a process group, of its own, so that what the program starts can be
    // stopped with it, and so that a terminal can be its controlling terminal.
    int error = setsid() >= 0 ? 0 : errno;
    if (error == 0) {
        error = take_standard_handles(handles, exec_error);
    }
    if (error == 0 && destination.output == Output::terminal && ioctl(0, TIOCSCTTY, 0) != 0) {
        error = errno;
    }
    // Set and unblocked either way, as a disposition of SIG_IGN or a blocked signal would
    // otherwise pass on from whatever started the tests.
    auto* const action = destination.signals_ignored ? SIG_IGN : SIG_DFL;
    sigset_t raised;
    if (error == 0 &&
        (std::signal(SIGXFSZ, action) == SIG_ERR || std::signal(SIGPIPE, action) == SIG_ERR ||
         sigemptyset(&raised) != 0 || sigaddset(&raised, SIGXFSZ) != 0 ||
         sigaddset(&raised, SIGPIPE) != 0 || sigprocmask(SIG_UNBLOCK, &raised, nullptr) != 0)) {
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

#ifdef __linux__
// How Linux lists a process under /proc: its state, Z where it has ended and waits to be reaped,
// and its process group. false where it is not listed.
bool listed(std::string const& name, char& state, long& group)
{
    std::string const path = "/proc/" + name + "/stat";
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
    Descriptor const file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string stat;
    // One read takes it whole. A process that has gone meanwhile is listed no more.
    if (file.get() < 0 || !read_some(file.get(), stat)) {
        return false;
    }
    // The state and the group follow the command's name, in parentheses, which may hold any
    // character.
    std::size_t const name_end = stat.rfind(')');
    long parent = 0;
    return name_end != std::string::npos &&
           // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the fields are space-separated
           std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}
#endif

// Whether a process of the group, other than its leader, has yet to end. Only Linux lists them.
bool group_running(pid_t leader)
{
#ifdef __linux__
    std::unique_ptr<DIR, int (*)(DIR*)> const processes(opendir("/proc"), closedir);
    if (!processes) {
        fail("cannot list /proc");
    }
    std::string const leader_name = std::to_string(leader);
    while (dirent const* const entry = readdir(processes.get())) {
        std::string const name = entry->d_name;
        char state = 'Z';
        long group = 0;
        // Every process has a folder named by its id, among folders of other names.
        if (name.find_first_not_of("0123456789") == std::string::npos && name != leader_name &&
            listed(name, state, group) && group == leader && state != 'Z' && state != 'X') {
            return true;
        }
    }
#else
    static_cast<void>(leader);
#endif
    return false;
}

} // namespace

struct Child::State {
    Descriptor out_file;   // where the output is a file
    Descriptor out_reader; // where the output is a pipe or a terminal
    Descriptor err_reader;
    Descriptor in_writer; // where the input never ends: held open, and never written
    pid_t pid = -1;
    bool ended = false; // seen, but not reaped: the group's id stays the program's until it is
    siginfo_t ending = {};
    std::vector<std::string> out_writes;
    std::vector<std::string> err_writes;

    // Whether the program has ended, seen without reaping it.
    bool see_end()
    {
        ending = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &ending, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            fail("waitid");
        }
        ended = ending.si_pid == pid;
        return ended;
    }

    // Waits up to timeout for something to read, and reads it. false where nothing came.
    bool read_ready(std::chrono::milliseconds timeout)
    {
        pollfd polled[2] = {{out_reader.get(), POLLIN, 0}, {err_reader.get(), POLLIN, 0}};
        int const ready =
            poll(polled, 2,
                 static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        std::string text;
        if (polled[0].revents != 0) {
            if (read_some(polled[0].fd, text)) {
                out_writes.push_back(text);
            } else {
                out_reader.reset();
            }
        }
        if (polled[1].revents != 0) {
            if (read_some(polled[1].fd, text)) {
                err_writes.push_back(text);
            } else {
                err_reader.reset();
            }
        }
        return ready > 0;
    }

    State() = default;
    State(State const&) = delete;
    State& operator=(State const&) = delete;
    // Here, not in ~Child, so that it runs too where the constructor throws. While the program is
    // unreaped, the group's id cannot be another's.
    ~State()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

Child::Child(Invocation const& invocation, Destination const& destination)
    : state_(std::make_unique<State>())
{
    std::vector<std::string> argv_text = invocation.arguments;
    std::vector<std::string> envp_text = invocation.environment;
    std::vector<char*> const argv = null_terminated(argv_text);
    std::vector<char*> const envp = null_terminated(envp_text);

    State& state = *state_;
    Descriptor const in_file = temporary_file(invocation.input);
    Descriptor out_writer;
    int out_handle = -1;
    switch (destination.output) {
    case Output::file:
    case Output::limited_file:
        state.out_file = temporary_file({});
        out_handle = state.out_file.get();
        break;
    case Output::pipe:
    case Output::readerless_pipe: {
        Channel pipe = make_pipe(true);
        if (destination.output == Output::pipe) {
            state.out_reader = std::move(pipe.read_end);
        }
        out_writer = std::move(pipe.write_end);
        break;
    }
    case Output::terminal: {
        Channel terminal = make_terminal();
        state.out_reader = std::move(terminal.read_end);
        out_writer = std::move(terminal.write_end);
        break;
    }
    case Output::full_device:
        // cppcheck-suppress leakNoVarFunctionCall ; close_on_exec holds it, and closes it
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
        out_writer = close_on_exec(open("/dev/full", O_WRONLY), "cannot open /dev/full");
        break;
    case Output::closed: break;
    }
    if (out_writer.get() >= 0) {
        out_handle = out_writer.get();
    }
    Channel err = make_pipe(true);
    Channel exec_error = make_pipe(false);
    Channel endless_input;
    int in_handle = in_file.get();
    if (destination.output == Output::terminal) {
        in_handle = out_handle;
    } else if (invocation.endless_input) {
        endless_input = make_pipe(false);
        in_handle = endless_input.read_end.get();
        state.in_writer = std::move(endless_input.write_end);
    }
    int const handles[3] = {in_handle, out_handle, err.write_end.get()};

    state.pid = fork();
    if (state.pid < 0) {
        fail("fork");
    }
    if (state.pid == 0) {
        become_program(argv.data(), envp.data(), handles, destination, exec_error.write_end.get());
    }
    state.err_reader = std::move(err.read_end);
    // Only the program's copies remain, so that the pipes end with it. Once exec_error has ended,
    // the program runs, in a group of its own.
    exec_error.write_end.reset();
    int start_error = 0;
    std::string report;
    if (read_some(exec_error.read_end.get(), report) && report.size() == sizeof start_error) {
        std::memcpy(&start_error, report.data(), sizeof start_error);
    }
    if (start_error != 0) {
        throw std::runtime_error(error_text("cannot start " + argv_text.front(), start_error));
    }
}

Child::~Child() = default;

bool Child::wait(Clock::time_point limit)
{
    State& state = *state_;
    // Once the program has ended, the system has closed its descriptors: what it wrote can be read
    // at once, and a pipe or terminal that has not ended is held by another process.
    if (state.ended) {
        return state.read_ready(std::chrono::milliseconds(0));
    }
    // poll cannot wait for the program's end, so each wait is short, and grows, so that a quick
    // program costs little wait and a slow one few calls.
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (state.see_end()) {
            return true;
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        if (state.read_ready(std::min(step, left))) {
            return true;
        }
        if (Clock::now() >= limit) {
            return false;
        }
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

bool Child::ended() const
{
    return state_->ended;
}

bool Child::output_open() const
{
    return state_->out_reader.get() >= 0;
}

bool Child::error_open() const
{
    return state_->err_reader.get() >= 0;
}

bool Child::others_running() const
{
    return group_running(state_->pid);
}

Outcome Child::outcome() const
{
    State const& state = *state_;
    Outcome outcome;
    outcome.exited = state.ending.si_code == CLD_EXITED;
    outcome.status = outcome.exited ? state.ending.si_status : -1;
    outcome.signal = outcome.exited ? 0 : state.ending.si_status;
    outcome.out_writes = state.out_writes;
    outcome.err_writes = state.err_writes;
    for (std::string const& write : state.out_writes) {
        outcome.out += write;
    }
    if (state.out_file.get() >= 0) {
        lseek(state.out_file.get(), 0, SEEK_SET);
        std::string text;
        while (read_some(state.out_file.get(), text)) {
            outcome.out += text;
        }
    }
    return outcome;
}

char const* unsupported(Destination const& destination)
{
    // Not every system has one: macOS, for one, has none.
    if (destination.output == Output::full_device && access("/dev/full", W_OK) != 0) {
        return "no /dev/full here";
    }
    // Nor has every system pseudo-terminals: a bare build root may have no /dev/ptmx.
    if (destination.output == Output::terminal) {
        Descriptor const probe(posix_openpt(O_RDWR | O_NOCTTY));
        if (probe.get() < 0) {
            return "no pseudo-terminal can be opened here";
        }
    }
    return nullptr;
}

bool process_ended(long process_id)
{
    // Linux shows a process that has ended, and waits to be reaped, as state Z. One that is not
    // listed, or has just been reaped, is gone once kill finds no such process.
#ifdef __linux__
    char state = 'R';
    long group = 0;
    if (listed(std::to_string(process_id), state, group)) {
        return state == 'Z';
    }
#endif
    return kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH;
}
