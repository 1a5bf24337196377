// Starts the program with CreateProcess in a job object, its standard input a temporary file or a
// pipe that never ends, its output a temporary file or a pipe, and standard error a pipe. The pipes
// that the program writes are in message mode, and each has a thread of its own that reads it with
// blocking reads: stopping the job closes every writing end, so that each read ends and each
// thread can be joined.
#include "child.h"
#include "process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = Child::Clock;

// What one ReadFile asks for.
constexpr DWORD chunk = 4096;

// How long the system may take to finish ending the processes of a job: it starts at once, but
// returns before it has finished.
constexpr std::chrono::seconds stop_time_limit{5};

// What is left of the time until limit, for a wait.
DWORD milliseconds_until(Clock::time_point limit)
{
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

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

[[noreturn]] void fail(char const* what)
{
    throw std::runtime_error(error_text(what, GetLastError()));
}

// Closes a handle when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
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

// The program shares the handle's file position, so a temporary file is rewound after the tests
// write it and before they read it.
void rewind(HANDLE file)
{
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        fail("cannot rewind a temporary file");
    }
}

// A temporary file that the program can inherit, holding content; it disappears once the last
// handle is closed.
Handle temporary_file(std::string const& content = {})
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
    Handle file(CreateFileA(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        DWORD const error = GetLastError();
        DeleteFileA(path);
        throw std::runtime_error(error_text("cannot make a temporary file", error));
    }
    DWORD written = 0;
    if (!content.empty() &&
        (WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) == FALSE ||
         written != content.size())) {
        fail("cannot write a temporary file");
    }
    rewind(file.get());
    return file;
}

std::string content_of(HANDLE file)
{
    rewind(file);
    std::string text;
    char buffer[chunk];
    DWORD got = 0;
    while (ReadFile(file, buffer, chunk, &got, nullptr) != FALSE && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

// The two ends of a pipe: the tests read read_end and the program writes to write_end.
struct Pipe {
    Handle read_end;
    Handle write_end;
};

// A pipe that the program reads and the tests hold open and never write: an input that never ends.
Pipe endless_input()
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, nullptr, 0) == FALSE) {
        fail("CreatePipe");
    }
    Pipe pipe;
    pipe.read_end.reset(read_end);
    pipe.write_end.reset(write_end);
    if (SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == FALSE) {
        fail("SetHandleInformation");
    }
    return pipe;
}

// A named pipe, as only those take a mode: in message mode, every write of the program stays apart
// as a message of its own. It is named after the process and a count.
Pipe make_pipe(DWORD mode)
{
    static std::atomic<unsigned> count{0};
    std::string const name = "\\\\.\\pipe\\array-demo-tests-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
    Pipe pipe;
    pipe.read_end.reset(
        CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         mode | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (pipe.read_end.get() == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipe");
    }
    SECURITY_ATTRIBUTES attributes = inheritable();
    pipe.write_end.reset(
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr));
    if (pipe.write_end.get() == INVALID_HANDLE_VALUE) {
        fail("cannot open the writing end of a pipe");
    }
    return pipe;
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
    auto const upper_name = [](std::string const& variable) {
        std::string name = variable.substr(0, variable.find('=', 1));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char character) {
            return static_cast<char>(std::toupper(character));
        });
        return name;
    };
    std::stable_sort(environment.begin(), environment.end(),
                     [&](std::string const& left, std::string const& right) {
                         return upper_name(left) < upper_name(right);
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
            DWORD const error = GetLastError();
            DeleteProcThreadAttributeList(list_);
            throw std::runtime_error(error_text("UpdateProcThreadAttribute", error));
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

// A job object that holds the program and every process that it starts, as they cannot leave it.
// Should the tests end before they stop it, the system stops its processes as it closes the job's
// last handle.
Handle make_job()
{
    Handle job(CreateJobObjectA(nullptr, nullptr));
    if (job.get() == nullptr) {
        fail("CreateJobObject");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == FALSE) {
        fail("SetInformationJobObject");
    }
    return job;
}

// How many processes of the job have yet to end, or nothing where the system cannot say.
std::optional<DWORD> active_processes(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, nullptr) == FALSE) {
        return std::nullopt;
    }
    return accounting.ActiveProcesses;
}

// An unhandled exception, such as an access violation, ends a process with its NTSTATUS code,
// whose two top bits mark an error.
bool ended_by_exception(DWORD code)
{
    return (code & 0xC0000000U) == 0xC0000000U;
}

// A pipe of the program's, and what the thread that reads it has taken.
struct Reading {
    Handle pipe; // the reading end
    std::thread reader;
    // Guarded by Child::State::mutex.
    std::vector<std::string> messages;
    bool open = false;           // the reader has yet to reach the pipe's end
    DWORD error = ERROR_SUCCESS; // why a read failed, other than at the pipe's end
};

} // namespace

struct Child::State {
    State() = default;
    State(State const&) = delete;
    State& operator=(State const&) = delete;
    // Stops every process of the job, waits until they have ended, and then joins the readers, as
    // the pipes have then ended. Here rather than in ~Child, so that it runs too where Child's
    // constructor throws midway.
    ~State();

    void start_reading(Handle pipe, Reading& reading);
    void read(Reading& reading);
    // Throws where a read has failed; called with mutex held.
    void check_reads() const;

    Handle job;
    Handle process;
    Handle input;
    Handle input_writer; // where the input never ends: held open, and never written
    Handle out_file;     // where the output is a file
    // Set by the readers whenever they have taken a message or reached their pipe's end.
    Handle arrived;
    std::mutex mutex;
    Reading out;
    Reading err;
};

Child::State::~State()
{
    if (job.get() != nullptr) {
        TerminateJobObject(job.get(), 1);
        Clock::time_point const limit = Clock::now() + stop_time_limit;
        for (;;) {
            std::optional<DWORD> const active = active_processes(job.get());
            if (!active || *active == 0 || Clock::now() >= limit) {
                break;
            }
            Sleep(1);
        }
    }
    for (Reading* const reading : {&out, &err}) {
        if (reading->reader.joinable()) {
            reading->reader.join();
        }
    }
}

void Child::State::start_reading(Handle pipe, Reading& reading)
{
    reading.pipe = std::move(pipe);
    reading.open = true;
    reading.reader = std::thread([this, &reading] { read(reading); });
}

// Reads until every handle to the pipe's writing end has been closed. Each message, one write of
// the program's, is taken in parts where it is longer than the buffer.
void Child::State::read(Reading& reading)
{
    char buffer[chunk];
    std::string message;
    for (;;) {
        DWORD got = 0;
        bool const whole = ReadFile(reading.pipe.get(), buffer, chunk, &got, nullptr) != FALSE;
        DWORD const error = whole ? ERROR_SUCCESS : GetLastError();
        message.append(buffer, got);
        if (!whole && error == ERROR_MORE_DATA) {
            continue;
        }
        std::lock_guard<std::mutex> const lock(mutex);
        if (!whole) {
            // The pipe ends where its last writing handle has been closed; any other error is one.
            reading.open = false;
            reading.error = error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
            SetEvent(arrived.get());
            return;
        }
        reading.messages.push_back(std::move(message));
        message.clear();
        SetEvent(arrived.get());
    }
}

void Child::State::check_reads() const
{
    DWORD const error = out.error != ERROR_SUCCESS ? out.error : err.error;
    if (error != ERROR_SUCCESS) {
        throw std::runtime_error(error_text("cannot read a pipe", error));
    }
}

Child::Child(Invocation const& invocation, Destination const& destination)
    : state_(std::make_unique<State>())
{
    State& state = *state_;
    state.job = make_job();
    state.arrived.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (state.arrived.get() == nullptr) {
        fail("CreateEvent");
    }
    if (invocation.endless_input) {
        Pipe input = endless_input();
        state.input = std::move(input.read_end);
        state.input_writer = std::move(input.write_end);
    } else {
        state.input = temporary_file(invocation.input);
    }
    Pipe out_pipe;
    HANDLE out_handle = nullptr; // none at all where the output is closed
    switch (destination.output) {
    case Output::file:
        state.out_file = temporary_file();
        out_handle = state.out_file.get();
        break;
    case Output::pipe:
    case Output::readerless_pipe:
        out_pipe = make_pipe(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
        out_handle = out_pipe.write_end.get();
        if (destination.output == Output::readerless_pipe) {
            out_pipe.read_end.reset();
        }
        break;
    case Output::closed: break;
    // run_program refuses these, as unsupported() says.
    case Output::full_device:
    case Output::limited_file:
    case Output::terminal: break;
    }
    Pipe err_pipe = make_pipe(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);

    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = state.input.get();
    startup.StartupInfo.hStdOutput = out_handle;
    startup.StartupInfo.hStdError = err_pipe.write_end.get();
    InheritedHandles const inherited({startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                      startup.StartupInfo.hStdError});
    startup.lpAttributeList = inherited.get();
    std::string const& program = invocation.arguments.front();
    std::string line = command_line(invocation.arguments);
    std::string block = environment_block(invocation.environment);
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, block.data(), nullptr,
                       &startup.StartupInfo, &started) == FALSE) {
        DWORD const error = GetLastError();
        throw std::runtime_error(error_text("cannot start " + program, error));
    }
    state.process.reset(started.hProcess);
    Handle const program_thread(started.hThread);
    // In the job before it runs, so that it starts nothing outside it. Outside the job, stopping
    // the job would not stop it.
    if (AssignProcessToJobObject(state.job.get(), state.process.get()) == FALSE) {
        DWORD const error = GetLastError();
        TerminateProcess(state.process.get(), 1);
        WaitForSingleObject(state.process.get(),
                            milliseconds_until(Clock::now() + stop_time_limit));
        throw std::runtime_error(error_text("AssignProcessToJobObject", error));
    }
    if (ResumeThread(program_thread.get()) == static_cast<DWORD>(-1)) {
        fail("ResumeThread");
    }
    // Only the program's copies of the writing ends remain, so that the pipes end with it.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    if (out_pipe.read_end.get() != nullptr) {
        state.start_reading(std::move(out_pipe.read_end), state.out);
    }
    state.start_reading(std::move(err_pipe.read_end), state.err);
}

Child::~Child() = default;

bool Child::wait(Clock::time_point limit)
{
    // Once the limit has passed, even a program that writes without end is not waited for again.
    DWORD const left = milliseconds_until(limit);
    if (left == 0) {
        return false;
    }
    // An ended program's handle stays signalled, so then only the readers are awaited.
    std::vector<HANDLE> awaited = {state_->arrived.get()};
    if (!ended()) {
        awaited.push_back(state_->process.get());
    }
    DWORD const waited =
        WaitForMultipleObjects(static_cast<DWORD>(awaited.size()), awaited.data(), FALSE, left);
    if (waited == WAIT_TIMEOUT) {
        return false;
    }
    if (waited - WAIT_OBJECT_0 >= awaited.size()) {
        fail("WaitForMultipleObjects");
    }
    std::lock_guard<std::mutex> const lock(state_->mutex);
    state_->check_reads();
    return true;
}

bool Child::ended() const
{
    return WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0;
}

bool Child::output_open() const
{
    std::lock_guard<std::mutex> const lock(state_->mutex);
    return state_->out.open;
}

bool Child::error_open() const
{
    std::lock_guard<std::mutex> const lock(state_->mutex);
    return state_->err.open;
}

bool Child::others_running() const
{
    // The program counts among the job's processes until it has ended. Asked first, so that where
    // it ends meanwhile, the count can only seem too low, never too high.
    bool const program_ended = ended();
    std::optional<DWORD> const active = active_processes(state_->job.get());
    if (!active) {
        fail("QueryInformationJobObject");
    }
    return *active > (program_ended ? 0U : 1U);
}

Outcome Child::outcome() const
{
    DWORD code = 0;
    if (GetExitCodeProcess(state_->process.get(), &code) == FALSE) {
        fail("cannot read the program's exit code");
    }
    Outcome outcome;
    outcome.exited = !ended_by_exception(code);
    outcome.status = outcome.exited ? static_cast<int>(code) : -1;
    if (state_->out_file.get() != nullptr) {
        outcome.out = content_of(state_->out_file.get());
    }
    std::lock_guard<std::mutex> const lock(state_->mutex);
    state_->check_reads();
    outcome.out_writes = state_->out.messages;
    for (std::string const& write : outcome.out_writes) {
        outcome.out += write;
    }
    outcome.err_writes = state_->err.messages;
    return outcome;
}

char const* unsupported(Destination const& destination)
{
    switch (destination.output) {
    case Output::full_device: return "Windows has no /dev/full";
    case Output::limited_file: return "Windows has no per-process file size limit";
    case Output::terminal:
        return "a Windows console redraws what the program writes, so there is nothing to compare "
               "byte for byte";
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

bool process_ended(long process_id)
{
    Handle const process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process_id)));
    if (process.get() == nullptr) {
        // No process has that id; any other failure says nothing of whether it has ended.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}
