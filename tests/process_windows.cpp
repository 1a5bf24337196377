// Starts the program with CreateProcess in a job object, its standard handles redirected to a
// temporary file or a pipe, and standard error to a message-mode pipe, and reads the pipes with
// overlapped reads in the same wait as for the program's end.
#include "process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one ReadFile asks for.
constexpr DWORD chunk = 4096;

// How long the system may take to finish ending the processes of a job, or a cancelled read: it
// starts at once, but returns before it has finished.
constexpr std::chrono::seconds stop_time_limit{5};

// How long the pipes may take to end once the program has: what it wrote is in them by then, so
// only a process that it started and that holds them open keeps them from ending at once.
constexpr std::chrono::seconds pipe_end_limit{2};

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

// A named pipe, as those of CreatePipe take no overlapped reads, in the mode given: in message
// mode, every write of the program stays apart as a message of its own. It is named after the
// process and a count.
void make_pipe(Pipe& pipe, DWORD mode)
{
    static std::atomic<unsigned> count{0};
    std::string const name = "\\\\.\\pipe\\array-demo-tests-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
    pipe.read_end.reset(CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        mode | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (pipe.read_end.get() == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipe");
    }
    // Opened for plain blocking writes, as the program makes them.
    SECURITY_ATTRIBUTES attributes = inheritable();
    pipe.write_end.reset(
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr));
    if (pipe.write_end.get() == INVALID_HANDLE_VALUE) {
        fail("cannot open " + name);
    }
}

// Reads a pipe until every handle to its writing end has been closed, one overlapped read at a
// time, whose event the caller waits for with the program's end, and so never waits for a pipe
// alone. A read takes a message of a message-mode pipe, in parts where it is longer than the
// buffer, or what has reached a byte pipe.
class Reader {
  public:
    explicit Reader(HANDLE pipe) : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        if (event_.get() == nullptr) {
            fail("CreateEvent");
        }
        overlapped_.hEvent = event_.get();
        start();
    }
    Reader(Reader const&) = delete;
    Reader& operator=(Reader const&) = delete;
    // The system writes into the buffer until the read has ended, so a read that does not end once
    // cancelled leaves nothing safe to do.
    ~Reader()
    {
        if (!ended_) {
            CancelIoEx(pipe_, &overlapped_);
            if (WaitForSingleObject(event_.get(),
                                    milliseconds_until(Clock::now() + stop_time_limit)) !=
                WAIT_OBJECT_0) {
                std::abort();
            }
        }
    }

    [[nodiscard]] HANDLE event() const { return event_.get(); }
    [[nodiscard]] bool ended() const { return ended_; }
    [[nodiscard]] std::vector<std::string> const& messages() const { return messages_; }

    // Takes what the read got, once its event is set, and starts the next one.
    void take()
    {
        DWORD got = 0;
        bool const whole = GetOverlappedResult(pipe_, &overlapped_, &got, FALSE) != FALSE;
        DWORD const error = whole ? ERROR_SUCCESS : GetLastError();
        if (!whole && error != ERROR_MORE_DATA) {
            end(error);
            return;
        }
        message_.append(buffer_, got);
        if (whole) {
            messages_.push_back(message_);
            message_.clear();
        }
        start();
    }

  private:
    // A read that ends at once still sets the event, so take() sees every result.
    void start()
    {
        if (ReadFile(pipe_, buffer_, chunk, nullptr, &overlapped_) == FALSE) {
            DWORD const error = GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
                end(error);
            }
        }
    }

    // The pipe ends where its last writing handle has been closed; any other error is one.
    void end(DWORD error)
    {
        ended_ = true;
        if (error != ERROR_BROKEN_PIPE) {
            throw std::runtime_error(error_text("cannot read a pipe", error));
        }
    }

    HANDLE pipe_;
    Handle event_;
    OVERLAPPED overlapped_ = {};
    char buffer_[chunk] = {};
    std::string message_;
    std::vector<std::string> messages_;
    bool ended_ = false;
};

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

    // Ends every process of the job, and waits, polling their count, until none is left.
    void stop() const
    {
        TerminateJobObject(job_.get(), 1);
        Clock::time_point const limit = Clock::now() + stop_time_limit;
        DWORD active = 0;
        while (count_active(active) && active > 0 && Clock::now() < limit) {
            Sleep(1);
        }
    }

    [[nodiscard]] DWORD active_processes() const
    {
        DWORD active = 0;
        if (!count_active(active)) {
            fail("QueryInformationJobObject");
        }
        return active;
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

Outcome run_program(std::vector<std::string> command, Invocation const& invocation,
                    Destination const& destination, std::chrono::seconds time_limit)
{
    if (char const* const why = unsupported(destination)) {
        throw std::runtime_error(why);
    }
    Output const output = destination.output;
    std::vector<std::string> arguments = std::move(command);
    std::string const program = arguments.front();
    arguments.insert(arguments.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::string line = command_line(arguments);
    std::string environment = environment_block(program_environment(invocation.environment));

    TempFile input(invocation.input);
    TempFile out;
    Pipe out_pipe;
    Pipe err;
    make_pipe(err, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);

    HANDLE out_handle = out.get();
    switch (output) {
    case Output::file: break;
    case Output::pipe:
    case Output::readerless_pipe:
        make_pipe(out_pipe, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
        out_handle = out_pipe.write_end.get();
        if (output == Output::readerless_pipe) {
            out_pipe.read_end.reset();
        }
        break;
    case Output::closed: out_handle = nullptr; break; // no handle at all
    case Output::full_device:
    case Output::limited_file: break;
    }
    // Declared before the job, so that their reads are cancelled only once it has been stopped.
    Reader err_reader(err.read_end.get());
    std::optional<Reader> out_reader;
    if (output == Output::pipe) {
        out_reader.emplace(out_pipe.read_end.get());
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
    Job const job;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, environment.data(), nullptr,
                       &startup.StartupInfo, &process) == FALSE) {
        throw std::runtime_error(error_text("cannot start " + program, GetLastError()));
    }
    Handle const running(process.hProcess);
    Handle const thread(process.hThread);
    // In the job before it runs, so that it starts nothing outside it.
    job.assign(running.get());
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        fail("ResumeThread");
    }
    // Only the program's copies of these remain, so that the pipes end with it.
    out_pipe.write_end.reset();
    err.write_end.reset();

    // One wait for the program's end and for the reads of its pipes, until all have ended.
    std::vector<Reader*> readers = {&err_reader};
    if (out_reader) {
        readers.push_back(&*out_reader);
    }
    bool ended = false;
    Clock::time_point limit = Clock::now() + time_limit;
    for (;;) {
        std::vector<HANDLE> awaited;
        std::vector<Reader*> takers; // nullptr for the program
        if (!ended) {
            awaited.push_back(running.get());
            takers.push_back(nullptr);
        }
        for (Reader* const reader : readers) {
            if (!reader->ended()) {
                awaited.push_back(reader->event());
                takers.push_back(reader);
            }
        }
        if (awaited.empty()) {
            break;
        }
        DWORD const left = milliseconds_until(limit);
        DWORD const waited = left == 0 ? WAIT_TIMEOUT
                                       : WaitForMultipleObjects(static_cast<DWORD>(awaited.size()),
                                                                awaited.data(), FALSE, left);
        if (waited == WAIT_TIMEOUT && !ended) {
            throw std::runtime_error(program + " did not end within " +
                                     std::to_string(time_limit.count()) +
                                     " seconds and was stopped");
        }
        if (waited == WAIT_TIMEOUT) {
            char const* const held = out_reader && !out_reader->ended() ? "output" : "error";
            throw std::runtime_error(program +
                                     " ended, but what it started still held its standard " + held +
                                     " open, and was stopped");
        }
        if (waited - WAIT_OBJECT_0 >= awaited.size()) {
            fail("WaitForMultipleObjects");
        }
        if (Reader* const taker = takers[waited - WAIT_OBJECT_0]) {
            taker->take();
        } else {
            ended = true;
            limit = Clock::now() + pipe_end_limit;
        }
    }
    if (job.active_processes() > 0) {
        throw std::runtime_error(program +
                                 " ended, but what it started was still running, and was stopped");
    }

    DWORD code = 0;
    if (GetExitCodeProcess(running.get(), &code) == FALSE) {
        fail("cannot read the exit code of " + program);
    }
    Outcome outcome;
    outcome.exited = !ended_by_exception(code);
    outcome.status = outcome.exited ? static_cast<int>(code) : -1;
    outcome.err_writes = err_reader.messages();
    if (out_reader) {
        for (std::string const& part : out_reader->messages()) {
            outcome.out += part;
        }
    } else if (output == Output::file) {
        outcome.out = out.content();
    }
    return outcome;
}
