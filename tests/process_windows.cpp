// Starts the program with CreateProcess, its standard handles redirected to a temporary file or a
// pipe, and standard error to a message-mode pipe.
#include "process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one ReadFile asks for.
constexpr DWORD chunk = 4096;

// How long the system may take to end processes once told to: it ends them at once, but only
// starts that when asked.
constexpr std::chrono::seconds stop_time_limit{5};

// What GetLastError said, in words and as its number.
std::string error_text(std::string const& what, DWORD error)
{
    std::string text = what + ": ";
    char* message = nullptr;
    DWORD const length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    if (length > 0) {
        text.append(message, length);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
        }
        text += ' ';
    }
    LocalFree(message);
    return text + "(error " + std::to_string(error) + ")";
}

[[noreturn]] void fail(std::string const& what)
{
    throw std::runtime_error(error_text(what, GetLastError()));
}

// Closes a handle when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const { return handle_; }
    void reset(HANDLE handle = nullptr)
    {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// The handles meant for the program are inheritable, as the list of those that it inherits may name
// no others.
SECURITY_ATTRIBUTES inheritable()
{
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// A temporary file that the program can inherit; it disappears once the last handle is closed.
// The program shares the handle's file position, so the file is rewound after the test writes it
// and before the test reads it.
class TempFile {
  public:
    explicit TempFile(std::string const& content = {})
    {
        constexpr DWORD path_size = MAX_PATH + 1;
        char directory[path_size];
        char path[path_size];
        DWORD const length = GetTempPathA(path_size, directory);
        if (length == 0 || length > path_size) {
            fail("GetTempPath");
        }
        if (GetTempFileNameA(directory, "ad", 0, path) == 0) {
            fail("GetTempFileName");
        }
        SECURITY_ATTRIBUTES attributes = inheritable();
        file_.reset(CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr));
        if (file_.get() == INVALID_HANDLE_VALUE) {
            DWORD const error = GetLastError();
            DeleteFileA(path);
            throw std::runtime_error(error_text("cannot make a temporary file", error));
        }
        DWORD written = 0;
        if (!content.empty() &&
            (WriteFile(file_.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                       nullptr) == FALSE ||
             written != content.size())) {
            fail("cannot write a temporary file");
        }
        rewind();
    }

    [[nodiscard]] HANDLE get() const { return file_.get(); }
    [[nodiscard]] std::string content() const
    {
        rewind();
        std::string text;
        char buffer[chunk];
        DWORD got = 0;
        while (ReadFile(file_.get(), buffer, chunk, &got, nullptr) != FALSE && got > 0) {
            text.append(buffer, got);
        }
        return text;
    }

  private:
    void rewind() const
    {
        if (SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
            fail("cannot rewind a temporary file");
        }
    }

    Handle file_;
};

// The two ends of a pipe: the test reads read_end and the program writes to write_end.
struct Pipe {
    Handle read_end;
    Handle write_end;
};

void make_pipe(Pipe& pipe)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (CreatePipe(&read, &write, &attributes, 0) == FALSE) {
        fail("CreatePipe");
    }
    pipe.read_end.reset(read);
    pipe.write_end.reset(write);
    if (SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) == FALSE) {
        fail("SetHandleInformation");
    }
}

// A message-mode pipe keeps every write of the program apart as a message of its own. Anonymous
// pipes are byte streams, so this one is named, after the process and a count.
void make_message_pipe(Pipe& pipe)
{
    static std::atomic<unsigned> count{0};
    std::string const name = "\\\\.\\pipe\\array-demo-tests-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
    pipe.read_end.reset(CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        65536, 0, nullptr));
    if (pipe.read_end.get() == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipe");
    }
    SECURITY_ATTRIBUTES attributes = inheritable();
    pipe.write_end.reset(
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr));
    if (pipe.write_end.get() == INVALID_HANDLE_VALUE) {
        fail("cannot open " + name);
    }
}

// Reads a byte pipe to its end: until every handle to its writing end has been closed.
std::string read_all(HANDLE pipe)
{
    std::string text;
    char buffer[chunk];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, chunk, &got, nullptr) != FALSE) {
        text.append(buffer, got);
    }
    return text;
}

// Reads every message from a message-mode pipe until its writing end has been closed.
std::vector<std::string> read_messages(HANDLE pipe)
{
    std::vector<std::string> messages;
    std::string message;
    char buffer[chunk];
    for (;;) {
        DWORD got = 0;
        BOOL const whole = ReadFile(pipe, buffer, chunk, &got, nullptr);
        message.append(buffer, got);
        if (whole != FALSE) {
            messages.push_back(message);
            message.clear();
        } else if (GetLastError() != ERROR_MORE_DATA) {
            return messages;
        }
    }
}

// Quotes an argument as CommandLineToArgvW and the C runtimes split it: backslashes are literal
// except before a quote. So those before a quote in the argument are doubled, and one more escapes
// the quote; those before the closing quote are doubled.
std::string quoted(std::string const& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char const character : argument) {
        if (character == '\\') {
            ++backslashes;
        } else {
            if (character == '"') {
                text.append(backslashes + 1, '\\');
            }
            backslashes = 0;
        }
        text += character;
    }
    text.append(backslashes, '\\');
    return text + "\"";
}

std::string command_line(std::vector<std::string> const& arguments)
{
    std::string line;
    for (std::string const& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        line += quoted(argument);
    }
    return line;
}

// NAME=value strings, each ended by a NUL and the whole by one more, sorted by name, ignoring case,
// as Windows sorts its own.
std::string environment_block(std::vector<std::string> environment)
{
    auto const name_of = [](std::string const& variable) {
        std::string name = variable.substr(0, variable.find('=', 1));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char character) {
            return static_cast<char>(std::toupper(character));
        });
        return name;
    };
    std::stable_sort(environment.begin(), environment.end(),
                     [&](std::string const& left, std::string const& right) {
                         return name_of(left) < name_of(right);
                     });
    std::string block;
    for (std::string const& variable : environment) {
        block += variable;
        block += '\0';
    }
    // An empty block still needs its two NULs.
    block.append(environment.empty() ? 2 : 1, '\0');
    return block;
}

// A list of the handles that the program inherits, and no others: every inheritable handle of the
// tests, such as those of the pipes through which CTest reads their output, would otherwise stay
// open in it. Null handles are left out, as the list may not hold them.
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> const& handles)
    {
        std::copy_if(handles.begin(), handles.end(), std::back_inserter(handles_),
                     [](HANDLE handle) { return handle != nullptr; });
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) == FALSE) {
            fail("InitializeProcThreadAttributeList");
        }
        list_ = list;
        if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr,
                                      nullptr) == FALSE) {
            DeleteProcThreadAttributeList(list_);
            fail("UpdateProcThreadAttribute");
        }
    }
    InheritedHandles(InheritedHandles const&) = delete;
    InheritedHandles& operator=(InheritedHandles const&) = delete;
    ~InheritedHandles() { DeleteProcThreadAttributeList(list_); }

    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<HANDLE> handles_; // read by CreateProcess, so kept as long as the list
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// What is left of the time until limit, for a wait.
DWORD milliseconds_until(Clock::time_point limit)
{
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A job object, which holds the program and every process that it starts, as they cannot leave it.
// When this goes out of scope they are all stopped; should the tests end first, the system stops
// them as it closes the job's last handle.
class Job {
  public:
    Job() : job_(CreateJobObjectA(nullptr, nullptr))
    {
        if (job_.get() == nullptr) {
            fail("CreateJobObject");
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits) == FALSE) {
            fail("SetInformationJobObject");
        }
    }
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;
    ~Job() { stop(); }

    // Puts a process in the job; one that cannot be is stopped.
    void assign(HANDLE process) const
    {
        if (AssignProcessToJobObject(job_.get(), process) == FALSE) {
            DWORD const error = GetLastError();
            TerminateProcess(process, 1);
            WaitForSingleObject(process, milliseconds_until(Clock::now() + stop_time_limit));
            throw std::runtime_error(error_text("AssignProcessToJobObject", error));
        }
    }

    // Ends every process of the job, and waits until none is left. The system says so only through
    // a completion port, so the count is polled.
    void stop() const
    {
        TerminateJobObject(job_.get(), 1);
        Clock::time_point const limit = Clock::now() + stop_time_limit;
        DWORD active = 0;
        while (count_active(active) && active > 0 && Clock::now() < limit) {
            Sleep(1);
        }
    }

  private:
    bool count_active(DWORD& active) const
    {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        bool const counted =
            QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                      sizeof accounting, nullptr) != FALSE;
        active = accounting.ActiveProcesses;
        return counted;
    }

    Handle job_;
};

// The started program, in a job of its own, and the threads that read its pipes. However the run
// ends, no process of the job is left running and no reader outlives it: when this goes out of
// scope, every process of the job is stopped, and then the readers, whose pipes end with them, are
// joined.
class Program {
  public:
    // Takes a process that was started suspended, so that it starts nothing outside the job.
    Program(PROCESS_INFORMATION const& process, Job const& job)
        : process_(process.hProcess), thread_(process.hThread), job_(job)
    {
        job_.assign(process_.get());
        if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) {
            fail("ResumeThread");
        }
    }
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;
    ~Program()
    {
        stop();
        join();
    }

    [[nodiscard]] HANDLE get() const { return process_.get(); }

    // Runs read in a thread of its own, so that the program never waits for room in a pipe and the
    // test never waits for a pipe past the deadline.
    template <typename Read> void read_in_thread(Read read)
    {
        readers_.emplace_back(std::move(read));
    }

    // Waits until the program has ended; false where the deadline passes first.
    bool wait_by(Clock::time_point deadline)
    {
        DWORD const waited = WaitForSingleObject(process_.get(), milliseconds_until(deadline));
        if (waited == WAIT_TIMEOUT) {
            return false;
        }
        if (waited != WAIT_OBJECT_0) {
            fail("WaitForSingleObject");
        }
        return true;
    }

    // Ends the program and all that it started. The program's exit code is then never read.
    void stop() const { job_.stop(); }

    // Waits for the readers, which end once the program has.
    void join()
    {
        for (std::thread& reader : readers_) {
            if (reader.joinable()) {
                reader.join();
            }
        }
    }

  private:
    Handle process_;
    Handle thread_;
    Job const& job_;
    std::vector<std::thread> readers_;
};

// An unhandled exception, such as an access violation, ends a process with its NTSTATUS code,
// whose two top bits mark an error.
bool ended_by_exception(DWORD code)
{
    return (code & 0xC0000000U) == 0xC0000000U;
}

} // namespace

char const* unsupported(Destination const& destination)
{
    switch (destination.output) {
    case Output::full_device: return "Windows has no /dev/full";
    case Output::limited_file: return "Windows has no per-process file size limit";
    case Output::readerless_pipe:
        if (!destination.signals_ignored) {
            return "Windows has no SIGPIPE: the write fails";
        }
        break;
    case Output::file:
    case Output::pipe:
    case Output::closed: break;
    }
    return nullptr;
}

Outcome run_demo(Invocation const& invocation, Destination const& destination)
{
    if (char const* const why = unsupported(destination)) {
        throw std::runtime_error(why);
    }
    Output const output = destination.output;
    std::vector<std::string> arguments = {ARRAY_DEMO_COMMAND};
    std::string const program = arguments.front();
    arguments.insert(arguments.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::string line = command_line(arguments);
    std::string environment = environment_block(program_environment(invocation.environment));

    TempFile input(invocation.input);
    TempFile out;
    Pipe out_pipe;
    Pipe err;
    make_message_pipe(err);

    HANDLE out_handle = out.get();
    switch (output) {
    case Output::file: break;
    case Output::pipe:
    case Output::readerless_pipe:
        make_pipe(out_pipe);
        out_handle = out_pipe.write_end.get();
        if (output == Output::readerless_pipe) {
            out_pipe.read_end.reset();
        }
        break;
    case Output::closed: out_handle = nullptr; break; // no handle at all
    case Output::full_device:
    case Output::limited_file: break;
    }

    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out_handle;
    startup.StartupInfo.hStdError = err.write_end.get();
    InheritedHandles const inherited({startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                      startup.StartupInfo.hStdError});
    startup.lpAttributeList = inherited.get();
    // Declared before running, so that it outlives the readers of running, which write into it
    // until they are joined.
    Outcome outcome;
    Job const job;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, environment.data(), nullptr,
                       &startup.StartupInfo, &process) == FALSE) {
        throw std::runtime_error(error_text("cannot start " + program, GetLastError()));
    }
    Program running(process, job);
    Clock::time_point const deadline = Clock::now() + run_time_limit;
    // Only the program's copies of these remain, so that the readers see end-of-file.
    out_pipe.write_end.reset();
    err.write_end.reset();

    running.read_in_thread([&] { outcome.err_writes = read_messages(err.read_end.get()); });
    if (output == Output::pipe) {
        running.read_in_thread([&] { outcome.out = read_all(out_pipe.read_end.get()); });
    }
    if (!running.wait_by(deadline)) {
        running.stop();
        throw std::runtime_error(program + " did not end within " +
                                 std::to_string(run_time_limit.count()) +
                                 " seconds and was stopped");
    }
    running.join();
    DWORD code = 0;
    if (GetExitCodeProcess(running.get(), &code) == FALSE) {
        fail("cannot read the exit code of " + program);
    }
    outcome.exited = !ended_by_exception(code);
    outcome.status = outcome.exited ? static_cast<int>(code) : -1;
    if (output == Output::file) {
        outcome.out = out.content();
    }
    return outcome;
}
