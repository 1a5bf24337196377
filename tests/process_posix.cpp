// The platform's calls on POSIX systems. The program is started with fork and execve, so that the
// child can set its own session, descriptors, limits and signals before the program runs.
#include "platform.h"
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The calls beyond POSIX that the runner makes where the system has them: Linux's pipes in packet
// mode, /proc and pidfds, and close_range. ARRAY_DEMO_POSIX_ONLY leaves them all out, so that a
// Linux build takes the branches that other systems take.
#if defined(__linux__) && !defined(ARRAY_DEMO_POSIX_ONLY)
#define ARRAY_DEMO_LINUX_CALLS
#endif
#if defined(CLOSE_RANGE_CLOEXEC) && !defined(ARRAY_DEMO_POSIX_ONLY)
#define ARRAY_DEMO_CLOSE_RANGE
#endif

namespace platform {

namespace {

std::string error_text(std::string const& what, int error)
{
    return what + ": " + std::strerror(error);
}

[[noreturn]] void fail(std::string const& what)
{
    throw std::runtime_error(error_text(what, errno));
}

int descriptor(Handle const& handle)
{
    return static_cast<int>(handle.get());
}

// Holds the descriptor that what made, close-on-exec, or fails where it made none. The tests' own
// descriptors must not stay open in the program, which gets copies of some as its standard handles.
Handle close_on_exec(int made, std::string const& what)
{
    Handle held(made);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to set the flag
    if (made < 0 || fcntl(made, F_SETFD, FD_CLOEXEC) != 0) {
        fail(what);
    }
    return held;
}

// Reads what the descriptor holds, once it is readable, into text. false at its end: every
// writing end has closed. A terminal says so with EIO.
bool read_some(int from, std::string& text)
{
    // Larger than PIPE_BUF, as a read in packet mode drops what does not fit.
    char buffer[65536];
    ssize_t got = read(from, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR) {
        got = read(from, buffer, sizeof buffer);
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

// Makes the handles the standard descriptors, in order, closing each that is none, and moves
// exec_error out of their way. Every descriptor in use is first copied above the standard three:
// where the tests' own parent left one of those closed, a descriptor of the tests' may have taken
// its number. The copies are close-on-exec. Returns 0, or the errno of what failed.
int take_standard_handles(Handle::Native const (&handles)[3], int& exec_error)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to copy them so
    int const reporter = fcntl(exec_error, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (reporter < 0) {
        return errno;
    }
    exec_error = reporter;
    int moved[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        if (handles[target] != Handle::none) {
            int const handle = static_cast<int>(handles[target]);
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as above
            moved[target] = fcntl(handle, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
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

// Marks every descriptor above the standard three close-on-exec, so that the program gets none of
// those that the tests' own parent left them, which need not be marked so: with close_range where
// the system has it, else one by one, up to the most that the process may hold. Returns 0, or the
// errno of what failed.
int close_others_on_exec()
{
#ifdef ARRAY_DEMO_CLOSE_RANGE
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return 0;
    }
#endif
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    for (rlim_t held = STDERR_FILENO + 1; held < limit.rlim_cur && held < INT_MAX; ++held) {
        int const number = static_cast<int>(held);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to set the flag
        int const flags = fcntl(number, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
            continue;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as above
        if (fcntl(number, F_SETFD, flags | FD_CLOEXEC) != 0) {
            return errno;
        }
    }
    return 0;
}

// What the child does between fork and execve. It calls only async-signal-safe functions, and
// getrlimit, setrlimit, ioctl and close_range, which POSIX does not list as such but which are bare
// system calls: none of them takes a lock that another thread may have held at the fork. On a
// failure it writes its errno to exec_error and exits. A successful execve closes exec_error, which
// is close-on-exec, instead.
[[noreturn]] void become_program(char* const* argv, char* const* envp, Start const& start,
                                 int exec_error)
{
    // A session, and so a process group, of its own, so that what the program starts can be
    // stopped with it, and so that a terminal can be its controlling terminal.
    int error = setsid() >= 0 ? 0 : errno;
    if (error == 0) {
        error = take_standard_handles(start.standard, exec_error);
    }
    if (error == 0) {
        error = close_others_on_exec();
    }
    if (error == 0 && start.terminal && ioctl(0, TIOCSCTTY, 0) != 0) {
        error = errno;
    }
    // Set and unblocked either way, as a disposition of SIG_IGN or a blocked signal would
    // otherwise pass on from whatever started the tests.
    auto* const action = start.signals_ignored ? SIG_IGN : SIG_DFL;
    sigset_t raised;
    if (error == 0 &&
        (std::signal(SIGXFSZ, action) == SIG_ERR || std::signal(SIGPIPE, action) == SIG_ERR ||
         sigemptyset(&raised) != 0 || sigaddset(&raised, SIGXFSZ) != 0 ||
         sigaddset(&raised, SIGPIPE) != 0 || sigprocmask(SIG_UNBLOCK, &raised, nullptr) != 0)) {
        error = errno;
    }
    if (error == 0 && start.file_size_limit) {
        rlimit const size = {*start.file_size_limit, *start.file_size_limit};
        error = setrlimit(RLIMIT_FSIZE, &size) == 0 ? 0 : errno;
    }
    rlimit const no_core = {0, 0};
    if (error == 0 && !start.core_dumps && setrlimit(RLIMIT_CORE, &no_core) != 0) {
        error = errno;
    }
    if (error == 0) {
        execve(argv[0], argv, envp);
        error = errno;
    }
    ssize_t const written = write(exec_error, &error, sizeof error);
    static_cast<void>(written);
    _exit(127);
}

#ifdef ARRAY_DEMO_LINUX_CALLS
// How Linux lists a process under /proc: its state and its process group. false where it is not
// listed.
bool listed(std::string const& name, char& state, long& group)
{
    std::string const path = "/proc/" + name + "/stat";
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
    Handle const file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string stat;
    // One read takes it whole. A process that has gone meanwhile is listed no more.
    if (!file.held() || !read_some(descriptor(file), stat)) {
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

// Whether a state that Linux lists is that of a process that has ended: Z while it waits to be
// reaped, X while it is being reaped.
bool has_ended(char state)
{
    return state == 'Z' || state == 'X';
}
#endif

// Whether a process of the group, other than its leader, has yet to end, where the system lists
// them.
bool group_running(pid_t leader)
{
#ifdef ARRAY_DEMO_LINUX_CALLS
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
            listed(name, state, group) && group == leader && !has_ended(state)) {
            return true;
        }
    }
#else
    static_cast<void>(leader);
#endif
    return false;
}

// What poll watches of a pipe: that it can be read, or has ended. A pipe that holds none is
// passed over.
pollfd readable(Handle const& pipe)
{
    return {descriptor(pipe), POLLIN, 0};
}

// Where poll cannot wait for a program's end, each wait for it is short, and grows, so that a quick
// program costs little wait and a slow one few calls.
constexpr std::chrono::milliseconds longest_step{50};

// A descriptor that becomes readable once the process has ended, where the system has one: a
// Linux pidfd, from Linux 5.3 on. Close-on-exec, as pidfd_open makes it.
Handle end_watch(pid_t pid)
{
#if defined(ARRAY_DEMO_LINUX_CALLS) && defined(SYS_pidfd_open)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): glibc before 2.36 has no pidfd_open
    return Handle(syscall(SYS_pidfd_open, pid, 0));
#else
    static_cast<void>(pid);
    return {};
#endif
}

} // namespace

void Handle::reset(Native native)
{
    if (native_ != none) {
        close(static_cast<int>(native_));
    }
    native_ = native;
}

Channel make_pipe()
{
    int ends[2] = {-1, -1};
    // Linux's packet mode keeps each write of up to PIPE_BUF bytes apart from the others, so that
    // a line written at once is read as one.
#ifdef ARRAY_DEMO_LINUX_CALLS
    int const made = pipe2(ends, O_DIRECT);
#else
    int const made = pipe(ends);
#endif
    if (made != 0) {
        fail("pipe");
    }
    return {close_on_exec(ends[0], "pipe"), close_on_exec(ends[1], "pipe")};
}

MadeTerminal make_terminal(Terminal const& made)
{
    Handle controller = close_on_exec(posix_openpt(O_RDWR | O_NOCTTY), "posix_openpt");
    int const controller_descriptor = descriptor(controller);
    if (grantpt(controller_descriptor) != 0 || unlockpt(controller_descriptor) != 0) {
        fail("cannot set up a pseudo-terminal");
    }
    char const* const name = ptsname(controller_descriptor);
    if (name == nullptr) {
        fail("ptsname");
    }
    Handle terminal =
        // cppcheck-suppress leakNoVarFunctionCall ; close_on_exec holds it, and closes it
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
        close_on_exec(open(name, O_RDWR | O_NOCTTY), std::string("cannot open ") + name);
    termios settings = {};
    if (tcgetattr(descriptor(terminal), &settings) != 0) {
        fail("tcgetattr");
    }
    if (made.raw) {
        cfmakeraw(&settings);
        if (tcsetattr(descriptor(terminal), TCSANOW, &settings) != 0) {
            fail("tcsetattr");
        }
    }
    winsize size = {};
    size.ws_row = made.rows;
    size.ws_col = made.columns;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is the one way to set it
    if (ioctl(descriptor(terminal), TIOCSWINSZ, &size) != 0) {
        fail("cannot set the terminal's size");
    }
    MadeTerminal terminal_made;
    terminal_made.modes = copy_of(controller);
    terminal_made.controller = std::move(controller);
    terminal_made.terminal = std::move(terminal);
    return terminal_made;
}

std::string modes_of(Handle const& reader)
{
    // A copy of the controller, which gives the terminal's own modes.
    termios settings = {};
    if (tcgetattr(descriptor(reader), &settings) != 0) {
        fail("tcgetattr");
    }
    std::string modes;
    for (tcflag_t const flags :
         {settings.c_iflag, settings.c_oflag, settings.c_cflag, settings.c_lflag}) {
        modes += std::to_string(flags) + ' ';
    }
    modes.append(std::begin(settings.c_cc), std::end(settings.c_cc));
    return modes;
}

Handle copy_of(Handle const& handle)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to copy it so
    return close_on_exec(fcntl(descriptor(handle), F_DUPFD_CLOEXEC, 0), "cannot copy a descriptor");
}

Handle make_temporary_file(std::string const& content)
{
    std::FILE* const file = std::tmpfile();
    if (file == nullptr) {
        fail("cannot make a temporary file");
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to duplicate it so
    Handle held(fcntl(fileno(file), F_DUPFD_CLOEXEC, 0));
    std::fclose(file);
    int const made = descriptor(held);
    if (made < 0 ||
        write(made, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        lseek(made, 0, SEEK_SET) != 0) {
        fail("cannot make a temporary file");
    }
    return held;
}

std::string content_of(Handle const& file)
{
    if (lseek(descriptor(file), 0, SEEK_SET) != 0) {
        fail("cannot rewind a temporary file");
    }
    std::string content;
    std::string text;
    while (read_some(descriptor(file), text)) {
        content += text;
    }
    return content;
}

Handle open_full_device()
{
    // cppcheck-suppress leakNoVarFunctionCall ; close_on_exec holds it, and closes it
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only on creation
    return close_on_exec(open("/dev/full", O_WRONLY), "cannot open /dev/full");
}

char const* why_lacking(Lack lack)
{
    switch (lack) {
    // Not every system has one: macOS, for one, has none.
    case Lack::full_device: return access("/dev/full", W_OK) != 0 ? "no /dev/full here" : nullptr;
    // Nor has every system pseudo-terminals: a bare build root may have no /dev/ptmx.
    case Lack::terminal: {
        Handle const probe(posix_openpt(O_RDWR | O_NOCTTY));
        return probe.held() ? nullptr : "no pseudo-terminal can be opened here";
    }
#ifdef ARRAY_DEMO_LINUX_CALLS
    case Lack::write_bounds:
    case Lack::process_listing:
#else
    case Lack::write_bounds: return "only Linux's pipes keep each write apart, in packet mode";
    case Lack::process_listing: return "only Linux lists the processes of a group, under /proc";
#endif
    // Where one can be made, what reaches it arrives as it stands.
    case Lack::terminal_output:
    case Lack::size_limit:
    case Lack::signals:
    case Lack::inheritance:
    case Lack::locale: break;
    }
    return nullptr;
}

std::chrono::milliseconds closing_time()
{
    // The system has closed the program's descriptors by the time its end can be seen.
    return std::chrono::milliseconds(0);
}

std::vector<std::string> loader_path_variables()
{
    return {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH"};
}

bool is_variable(std::string const& variable, std::string const& name)
{
    return variable.compare(0, name.size(), name) == 0 && variable.size() > name.size() &&
           variable[name.size()] == '=';
}

struct Child::State {
    std::vector<Handle> pipes;                   // each reset once it has reached its end
    std::vector<std::vector<std::string>> taken; // what each has given
    pid_t pid = -1;
    Handle ended; // its end_watch, where the system has one
    siginfo_t ending = {};

    // Whether the program has ended, seen without reaping it.
    bool see_end()
    {
        ending = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &ending, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            fail("waitid");
        }
        return ending.si_pid == pid;
    }

    // Waits up to timeout for a pipe still open to be ready, or, where until_end, for the end that
    // ended watches, and reads what each pipe that is ready gives, or sees its end. false where
    // none was ready.
    bool read_ready(std::chrono::milliseconds timeout, bool until_end = false)
    {
        std::vector<pollfd> polled(pipes.size());
        std::transform(pipes.begin(), pipes.end(), polled.begin(), readable);
        if (until_end) {
            polled.push_back(readable(ended));
        }
        int const ready =
            poll(polled.data(), polled.size(),
                 static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        std::string text;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (polled[i].fd >= 0 && polled[i].revents != 0) {
                if (read_some(polled[i].fd, text)) {
                    taken[i].push_back(text);
                } else {
                    pipes[i].reset();
                }
            }
        }
        return ready > 0;
    }

    // Whether a pipe still open has a writer left, as its end has yet to hang up.
    [[nodiscard]] bool writers_left() const
    {
        std::vector<pollfd> polled(pipes.size());
        std::transform(pipes.begin(), pipes.end(), polled.begin(), readable);
        if (poll(polled.data(), polled.size(), 0) < 0 && errno != EINTR) {
            fail("poll");
        }
        return std::any_of(polled.begin(), polled.end(), [](pollfd const& pipe) {
            return pipe.fd >= 0 && (pipe.revents & POLLHUP) == 0;
        });
    }
};

Child::Child(Start const& start, std::vector<Handle> pipes) : state_(std::make_unique<State>())
{
    std::vector<std::string> argv_text = start.arguments;
    std::vector<std::string> envp_text = start.environment;
    std::vector<char*> const argv = null_terminated(argv_text);
    std::vector<char*> const envp = null_terminated(envp_text);
    Channel exec_error = make_pipe();

    State& state = *state_;
    state.pid = fork();
    if (state.pid < 0) {
        fail("fork");
    }
    if (state.pid == 0) {
        become_program(argv.data(), envp.data(), start, descriptor(exec_error.write_end));
    }
    state.ended = end_watch(state.pid);
    state.taken.resize(pipes.size());
    state.pipes = std::move(pipes);
    // Once exec_error has ended, the program runs, in a group of its own.
    exec_error.write_end.reset();
    int start_error = 0;
    std::string report;
    if (read_some(descriptor(exec_error.read_end), report) && report.size() == sizeof start_error) {
        std::memcpy(&start_error, report.data(), sizeof start_error);
    }
    if (start_error != 0) {
        // It has exited, having started nothing.
        while (waitpid(state.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(error_text("cannot start " + argv_text.front(), start_error));
    }
}

Child::~Child() = default;

bool Child::wait_for_end(Clock::time_point limit)
{
    State& state = *state_;
    auto step = std::chrono::milliseconds(1);
    while (!state.see_end()) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (state.ended.held()) {
            state.read_ready(left, true);
        } else {
            state.read_ready(std::min(step, left));
            step = std::min(step * 2, longest_step);
        }
    }
    return true;
}

void Child::stop() noexcept
{
    // Until the program is reaped, its group's id cannot be another's.
    if (state_->pid > 0) {
        kill(-state_->pid, SIGKILL);
    }
}

bool Child::reap(Clock::time_point limit) noexcept
{
    State& state = *state_;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        pid_t const reaped = waitpid(state.pid, nullptr, WNOHANG);
        if (reaped == state.pid) {
            state.pid = -1;
            return true;
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        if ((reaped < 0 && errno != EINTR) || left.count() <= 0) {
            return false;
        }
        // Without an end watch, poll watches nothing, and only waits.
        pollfd watch = readable(state.ended);
        poll(&watch, state.ended.held() ? 1 : 0,
             static_cast<int>((state.ended.held() ? left : std::min(step, left)).count()));
        step = std::min(step * 2, longest_step);
    }
}

bool Child::wait_for_pipes(Clock::time_point limit)
{
    State& state = *state_;
    auto const open_pipes = [&state] {
        return std::any_of(state.pipes.begin(), state.pipes.end(),
                           [](Handle const& pipe) { return pipe.held(); });
    };
    while (open_pipes()) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        bool const ready = state.read_ready(left);
        // Past the limit, only what is left in pipes that no process writes any more is read.
        if (Clock::now() >= limit && (!ready || state.writers_left())) {
            return false;
        }
    }
    return true;
}

bool Child::open(std::size_t pipe) const
{
    return state_->pipes[pipe].held();
}

std::vector<std::string> Child::writes(std::size_t pipe) const
{
    return state_->taken[pipe];
}

bool Child::others_running() const
{
    return group_running(state_->pid);
}

Ending Child::ending() const
{
    siginfo_t const& ending = state_->ending;
    Ending ended;
    ended.exited = ending.si_code == CLD_EXITED;
    ended.status = ended.exited ? ending.si_status : -1;
    ended.signal = ended.exited ? 0 : ending.si_status;
    return ended;
}

} // namespace platform
