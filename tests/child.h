// The program that run_program starts, as each platform starts it, waits for it, reads what it
// writes and stops it. The run itself, its deadline and its checks are process.cpp's, written once.
#ifndef ARRAY_DEMO_TESTS_CHILD_H
#define ARRAY_DEMO_TESTS_CHILD_H

#include "process.h"

#include <chrono>
#include <memory>

class Child {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts the first of the invocation's arguments, given all of them and exactly its
    // environment, in a process group (on Windows, a job) of its own, its standard input reading
    // the invocation's input, or never ending, and its standard output going where destination
    // says. Throws
    // std::runtime_error where it cannot.
    Child(Invocation const& invocation, Destination const& destination);
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // Stops every process of the group or job, the program included, and then reaps the program.
    ~Child();

    // Waits until limit at the latest for the program's end or for something to read, and reads
    // what has arrived. false where neither came. Once the program has ended, POSIX systems read
    // only what is there already, and do not wait.
    bool wait(Clock::time_point limit);

    [[nodiscard]] bool ended() const;
    // Whether the output, where it is a pipe or a terminal, and standard error have yet to reach
    // their ends: once the program has ended, only what it started can hold them open.
    [[nodiscard]] bool output_open() const;
    [[nodiscard]] bool error_open() const;
    // Whether, once the program has ended, a process of its group or job has yet to end. A process
    // that has ended and waits to be reaped does not count. false where running_processes_seen is
    // false; throws where the system fails to say.
    [[nodiscard]] bool others_running() const;
    // How the program ended and what it wrote, once it has ended.
    [[nodiscard]] Outcome outcome() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

#endif
