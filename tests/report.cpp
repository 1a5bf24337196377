/*
 * Starts the demo under the shared time limit and builds the texts its output is compared with.
 * The report is read from its file again on every call, then given the platform's line ends; the
 * diagnostic keeps a bare LF until a caller passes it through as_written.
 */
#include "report.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

Outcome run_demo(Invocation const& invocation, Destination const& destination)
{
    // ARRAY_DEMO_COMMAND gives its command, as a comma-separated list of string literals.
    return run_program({ARRAY_DEMO_COMMAND}, invocation, destination, run_time_limit);
}

std::string expected_report()
{
    // Binary mode keeps the file's bytes as they are, since as_written puts a CR before every LF,
    // even one that already has it.
    std::ifstream file(EXPECTED_REPORT_PATH, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " EXPECTED_REPORT_PATH);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string as_written(std::string const& text)
{
#ifdef _WIN32
    std::string output;
    for (char const character : text) {
        output += character == '\n' ? std::string("\r\n") : std::string(1, character);
    }
    return output;
#else
    return text;
#endif
}

std::string expected_output()
{
    return as_written(expected_report());
}

std::string diagnostic(int reason)
{
    std::string line = "array-demo: writing to standard output failed";
    // For 0, strerror would still return some text, so the line ends after "failed".
    if (reason != 0) {
        line += std::string(": ") + std::strerror(reason);
    }
    return line + "\n";
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    // Keeps an unterminated last line: "a\n\nb" gives "a\n", "\n", "b". Text that ends in LF adds
    // no empty string, and empty text gives no lines.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}
