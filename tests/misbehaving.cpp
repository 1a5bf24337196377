// A program that misbehaves as its one argument says, so that the tests can see their runners
// catch it:
//   hang         never ends;
//   leave-child  starts a copy of itself that hangs with its standard handles, then ends;
//   chatter      writes to standard error in many small pieces, then ends.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// More small writes than a socket or pipe for standard error holds unread.
constexpr int chatter_writes = 3000;

[[noreturn]] void hang()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void leave_child()
{
#ifdef _WIN32
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string line = std::string("\"") + path + "\" hang";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) != FALSE) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    if (fork() == 0) {
        hang();
    }
#endif
}

} // namespace

int main(int argc, char** argv)
{
    std::string const behaviour = argc > 1 ? argv[1] : "";
    if (behaviour == "hang") {
        hang();
    }
    if (behaviour == "leave-child") {
        leave_child();
        return 0;
    }
    if (behaviour == "chatter") {
        for (int i = 0; i < chatter_writes; ++i) {
            // Flushed, as some C runtimes buffer standard error where it is no console.
            std::fputs("ab", stderr);
            std::fflush(stderr);
        }
        return 0;
    }
    std::fputs("misbehaving: give hang, leave-child or chatter\n", stderr);
    return 2;
}
