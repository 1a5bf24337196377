// The baseline of CI's valgrind gate: it writes one line and, where that fails, its reason, so that
// its heap use is what any such program's is.
#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    std::cout << "x" << std::endl;
    if (!std::cout) {
        std::cerr << std::strerror(errno) << std::endl;
        return 1;
    }
}
