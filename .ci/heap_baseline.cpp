// The baseline of CI's valgrind gate: it writes one line and, where that fails, its reason, so that
// its heap use is what any such program's is. The line is longer than the tests' file size limit,
// so that a file at that limit fails it as it fails the program.
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    std::array<char, 200> line{};
    line.fill('x');
    std::cout.write(line.data(), line.size()) << std::endl;
    if (!std::cout) {
        std::cerr << std::strerror(errno) << std::endl;
        return 1;
    }
}
