// Runs a command as the tests run the program, with its standard output sent to one of the tests'
// outputs, and passes on what it wrote to standard error and its exit status. CI's valgrind and
// strace gates run the program so on every output that the tests know, as this program lists them.
//   array-demo-run --list       the outputs' names, one a line
//   array-demo-run OUTPUT [NAME=VALUE...] COMMAND...
//                               runs COMMAND, whose first word is a path, with an environment of
//                               those variables and the loader's path of its own, and an empty
//                               standard input, or the terminal where OUTPUT is one
// It exits with 2 where the run fails, saying why; with 128 and the signal's number where one ends
// the command.
#include "process.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Far longer than a run under valgrind takes, even with many at once on few cores.
constexpr std::chrono::seconds time_limit{120};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments.front() == "--list") {
        for (int i = 0; name_of(static_cast<Output>(i)) != nullptr; ++i) {
            std::cout << name_of(static_cast<Output>(i)) << '\n';
        }
        return std::cout.flush() ? 0 : 2;
    }
    for (int i = 0; arguments.size() > 1 && name_of(static_cast<Output>(i)) != nullptr; ++i) {
        auto const output = static_cast<Output>(i);
        if (arguments.front() != name_of(output)) {
            continue;
        }
        try {
            Invocation invocation;
            auto word = arguments.begin() + 1;
            for (; word != arguments.end() && word->find('=') != std::string::npos; ++word) {
                invocation.environment.push_back(*word);
            }
            if (word == arguments.end()) {
                break;
            }
            // The command's first word is the program that the runner's messages name.
            invocation.arguments.assign(word + 1, arguments.end());
            Outcome const outcome = run_program({*word}, invocation, {output}, time_limit);
            for (std::string const& write : outcome.err_writes) {
                std::cerr << write;
            }
            return outcome.exited ? outcome.status : 128 + outcome.signal;
        } catch (std::exception const& error) {
            std::cerr << "array-demo-run: " << error.what() << '\n';
            return 2;
        }
    }
    std::cerr << "array-demo-run: give --list, or an output that it lists and a command\n";
    return 2;
}
