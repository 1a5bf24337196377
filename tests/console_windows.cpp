// What the Windows runner asks of a console, which only a process attached to it, or holding its
// input, can do:
//   open-input  opens the input of the console that it is attached to, writes the value of that
//               handle on a line, so that the runner can copy it, and ends once its own standard
//               input has ended;
//   input-mode  writes the mode of its standard input, a console's, on a line.
// It exits with 1 where it cannot.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    std::string const behaviour = argc > 1 ? argv[1] : "";
    if (behaviour == "open-input") {
        HANDLE const input =
            CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (input == INVALID_HANDLE_VALUE) {
            return 1;
        }
        std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(input)));
        std::fflush(stdout);
        // The handle must stay open until the runner has its copy, and the runner says so by
        // closing this process's standard input.
        char buffer[64];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) !=
                   FALSE &&
               got > 0) {
        }
        return 0;
    }
    if (behaviour == "input-mode") {
        DWORD mode = 0;
        if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == FALSE) {
            return 1;
        }
        std::printf("%lu\n", static_cast<unsigned long>(mode));
        return 0;
    }
    return 1;
}
