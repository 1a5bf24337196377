// A program that misbehaves as its arguments say, so that the tests can see their runners catch it:
//   hang              never ends;
//   leave-child FILE  starts a copy of itself that hangs with its standard handles, writes that
//                     copy's process id to FILE, then ends;
//   leave-child-without-handles FILE
//                     does the same, but the copy holds none of its standard handles;
//   leave-ended-child FILE
//                     leaves a process of its group that has ended and waits to be reaped: on
//                     POSIX systems, a copy that starts another copy, which ends at once, then
//                     leaves the group and hangs without reaping it; it writes that first copy's
//                     process id to FILE, or 0 where nothing is left running, then ends.
//                     On POSIX systems, the copy that a leave- behaviour leaves holds a lock on
//                     FILE until its end, by which the tests see that end;
//   read-input        reads standard input to its end, then ends;
//   describe-terminal writes the rows and columns of the terminal that is its standard output,
//                     and whether that is its controlling terminal;
//   change-terminal-modes
//                     makes the terminal that is its standard input raw, or on Windows sets the
//                     mode of that console input to none, then ends;
//   describe-environment
//                     writes its environment, a variable a line;
//   list-descriptors  writes each descriptor that it holds above the standard three, one a line;
//   chatter           writes to standard output and to standard error, to each in many small
//                     pieces and then one large one, then ends.
#include "chatter.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void hang()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

#ifndef _WIN32
// Locks file for as long as this process runs. It must be the process's only descriptor of file,
// as closing any one of them would drop the lock. false where it could not.
bool lock_until_end(char const* file)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the mode is open's to take
    int const held = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to lock it so
    return held >= 0 && fcntl(held, F_SETLK, &whole) == 0;
}

// How a copy says to the program, before the program ends, whether it holds just what it should:
// one byte on a pipe, which the program waits for.
void say_settled(int writing_end, bool well)
{
    char const byte = well ? 1 : 0;
    ssize_t const written = write(writing_end, &byte, 1);
    static_cast<void>(written);
    close(writing_end);
}

bool heard_settled(int reading_end)
{
    char well = 0;
    ssize_t got = read(reading_end, &well, 1);
    while (got < 0 && errno == EINTR) {
        got = read(reading_end, &well, 1);
    }
    close(reading_end);
    return got == 1 && well == 1;
}
#endif

#ifdef _WIN32
// Starts a copy of this program that does what behaviour says, with this one's standard handles or
// with none. false where it could not.
bool start_copy(std::string const& behaviour, bool with_handles, PROCESS_INFORMATION& process)
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string line = std::string("\"") + path + "\" " + behaviour;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (!with_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES; // all three null
    }
    BOOL const inherits = with_handles ? TRUE : FALSE;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherits, 0, nullptr, nullptr,
                          &startup, &process) != FALSE;
}
#endif

// The id of the copy, or 0 where it could not be started.
long leave_child(bool with_handles, char const* id_file)
{
#ifdef _WIN32
    static_cast<void>(id_file);
    PROCESS_INFORMATION process = {};
    if (!start_copy("hang", with_handles, process)) {
        return 0;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(process.dwProcessId);
#else
    int settled[2] = {-1, -1};
    if (pipe(settled) != 0) {
        return 0;
    }
    pid_t const copy = fork();
    if (copy == 0) {
        close(settled[0]);
        bool const locked = lock_until_end(id_file);
        if (!with_handles) {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        }
        say_settled(settled[1], locked);
        hang();
    }
    close(settled[1]);
    return heard_settled(settled[0]) && copy > 0 ? static_cast<long>(copy) : 0;
#endif
}

// Leaves a process of this one's group that has ended and waits to be reaped. left is then the id
// of a process that the caller must end, or 0 where there is none. false where it could not.
bool leave_ended_child(long& left, char const* id_file)
{
    left = 0;
#ifdef _WIN32
    static_cast<void>(id_file);
    // A copy told nothing ends at once, and its job counts it no more.
    PROCESS_INFORMATION process = {};
    if (!start_copy("", false, process)) {
        return false;
    }
    CloseHandle(process.hThread);
    bool const ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(process.hProcess);
    return ended;
#else
    // The ended copy's parent leaves the group, so that no process of the group reaps it, wherever
    // the system sends orphans.
    int settled[2] = {-1, -1};
    if (pipe(settled) != 0) {
        return false;
    }
    pid_t const parent = fork();
    if (parent == 0) {
        close(settled[0]);
        pid_t const ended = fork();
        if (ended == 0) {
            _exit(0);
        }
        siginfo_t ending = {};
        int waited = waitid(P_PID, static_cast<id_t>(ended), &ending, WEXITED | WNOWAIT);
        while (waited != 0 && errno == EINTR) {
            waited = waitid(P_PID, static_cast<id_t>(ended), &ending, WEXITED | WNOWAIT);
        }
        bool const well = ended > 0 && waited == 0 && setsid() >= 0 && lock_until_end(id_file);
        // It holds none of the program's handles, so that the run sees only the ended copy.
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        say_settled(settled[1], well);
        hang();
    }
    close(settled[1]);
    bool const well = heard_settled(settled[0]);
    if (parent > 0) {
        left = static_cast<long>(parent);
    }
    return parent > 0 && well;
#endif
}

// Writes its small pieces, each flushed, as some C runtimes buffer standard error where it is no
// console, and then the large one in one write of the system's, where the C runtime might cut it
// into pieces.
void write_chatter(std::FILE* stream)
{
    for (int i = 0; i < chatter::small_writes; ++i) {
        std::fputs(chatter::piece, stream);
        std::fflush(stream);
    }
    std::string const large(chatter::large_write, chatter::fill);
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), large.data(),
              static_cast<DWORD>(large.size()), &written, nullptr);
#else
    ssize_t const written = write(fileno(stream), large.data(), large.size());
    static_cast<void>(written);
#endif
}

int describe_environment()
{
#ifdef _WIN32
    char** const environment = _environ;
#else
    char** const environment = environ;
#endif
    for (char** variable = environment; *variable != nullptr; ++variable) {
        std::cout << *variable << '\n';
    }
    return 0;
}

int change_terminal_modes()
{
#ifdef _WIN32
    return SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), 0) != FALSE ? 0 : 1;
#else
    termios settings = {};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) {
        return 1;
    }
    cfmakeraw(&settings);
    return tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0 ? 0 : 1;
#endif
}

#ifndef _WIN32
int describe_terminal()
{
    winsize size = {};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is the one way to ask
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 1;
    }
    // Only a controlling terminal has a foreground group, here the program's own.
    bool const controlling = tcgetpgrp(STDOUT_FILENO) == getpgrp();
    std::cout << size.ws_row << ' ' << size.ws_col
              << (controlling ? " controlling" : " not controlling") << '\n';
    return 0;
}

int list_descriptors()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    for (rlim_t held = STDERR_FILENO + 1; held < limit.rlim_cur && held < INT_MAX; ++held) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the one way to ask
        if (fcntl(static_cast<int>(held), F_GETFD) >= 0) {
            std::cout << held << '\n';
        }
    }
    return 0;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    std::string const behaviour = argc > 1 ? argv[1] : "";
    if (behaviour == "hang") {
        hang();
    }
    bool const with_handles = behaviour == "leave-child";
    if ((with_handles || behaviour == "leave-child-without-handles") && argc > 2) {
        long const copy = leave_child(with_handles, argv[2]);
        std::ofstream(argv[2]) << copy << '\n';
        return copy != 0 ? 0 : 1;
    }
    if (behaviour == "leave-ended-child" && argc > 2) {
        long left = 0;
        bool const done = leave_ended_child(left, argv[2]);
        std::ofstream(argv[2]) << left << '\n';
        return done ? 0 : 1;
    }
    if (behaviour == "read-input") {
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (behaviour == "describe-environment") {
        return describe_environment();
    }
    if (behaviour == "change-terminal-modes") {
        return change_terminal_modes();
    }
#ifndef _WIN32
    if (behaviour == "describe-terminal") {
        return describe_terminal();
    }
    if (behaviour == "list-descriptors") {
        return list_descriptors();
    }
#endif
    if (behaviour == "chatter") {
        write_chatter(stdout);
        write_chatter(stderr);
        return 0;
    }
    std::fputs("misbehaving: give hang, leave-child[-without-handles] FILE, "
               "leave-ended-child FILE, read-input, describe-terminal, change-terminal-modes, "
               "describe-environment, list-descriptors or chatter\n",
               stderr);
    return 2;
}
