// What platform.h asks of Windows: the program started with CreateProcess in a job object, and each
// pipe that it writes read by a thread of its own with blocking reads, from its start to its end.
// The pipes are named ones in message mode, so that every write of the program stays apart. A
// terminal is a pseudo console, whose input the program gets as its standard input.
#include "platform.h"
#include "process.h"

// Windows 10 1809, the first with pseudo consoles.
#define NTDDI_VERSION 0x0A000006
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::Channel;
using platform::Clock;
using platform::Handle;

// What one ReadFile asks for.
constexpr DWORD chunk = 4096;

// What is left of the time until limit, for a wait.
DWORD milliseconds_until(Clock::time_point limit)
{
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    // INFINITE is a value of DWORD's too: a wait never asks for it.
    return static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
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

HANDLE handle_of(Handle::Native handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// What a call made, once checked, so that a Handle holds none or a real handle: the calls that make
// handles fail with null or with INVALID_HANDLE_VALUE, as each has it.
Handle checked(HANDLE handle, char const* what)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        fail(what);
    }
    return Handle(reinterpret_cast<Handle::Native>(handle));
}

// Every handle meant for the program can be inherited, as the list of those that it inherits may
// name no others, and that list keeps them from any other program.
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
    auto const sort_key = [](std::string const& variable) {
        std::string name = variable.substr(0, variable.find('=', 1));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char character) {
            return static_cast<char>(std::toupper(character));
        });
        return name;
    };
    std::stable_sort(environment.begin(), environment.end(),
                     [&](std::string const& left, std::string const& right) {
                         return sort_key(left) < sort_key(right);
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
// tests, such as those of the pipes through which CTest reads their output, or those of another
// run, would otherwise stay open in it. The list may not hold null handles. Where a pseudo console
// is given, the process starts attached to it.
class InheritedHandles {
  public:
    explicit InheritedHandles(Handle::Native const (&standard)[3], HPCON console = nullptr)
    {
        for (Handle::Native const handle : standard) {
            if (handle != Handle::none) {
                handles_.push_back(handle_of(handle));
            }
        }
        DWORD const count = console != nullptr ? 2 : 1;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (InitializeProcThreadAttributeList(list_, count, 0, &size) == FALSE) {
            fail("InitializeProcThreadAttributeList");
        }
        if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr,
                                      nullptr) == FALSE ||
            (console != nullptr &&
             UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                       sizeof console, nullptr, nullptr) == FALSE)) {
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
    Handle job = checked(CreateJobObjectA(nullptr, nullptr), "CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(handle_of(job.get()), JobObjectExtendedLimitInformation, &limits,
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

// Reads the pipe until every handle to its writing end has been closed. Each message, one write of
// the program's, is taken in parts where it is longer than the buffer.
std::vector<std::string> read_to_end(Handle const& pipe)
{
    std::vector<std::string> writes;
    std::string message;
    char buffer[chunk];
    for (;;) {
        DWORD got = 0;
        bool const whole = ReadFile(handle_of(pipe.get()), buffer, chunk, &got, nullptr) != FALSE;
        DWORD const error = whole ? ERROR_SUCCESS : GetLastError();
        message.append(buffer, got);
        if (whole) {
            writes.push_back(std::move(message));
            message.clear();
        } else if (error == ERROR_BROKEN_PIPE) {
            return writes;
        } else if (error != ERROR_MORE_DATA) {
            throw std::runtime_error(error_text("cannot read a pipe", error));
        }
    }
}

// A terminal's pseudo console, with its input, which the run holds and never writes, so that it
// never ends, and a thread that reads what it shows, so that it never waits on a full pipe. Once
// closed, it shows nothing more, and the thread ends.
struct PseudoConsole {
    PseudoConsole() = default;
    PseudoConsole(PseudoConsole const&) = delete;
    PseudoConsole& operator=(PseudoConsole const&) = delete;
    ~PseudoConsole()
    {
        if (console != nullptr) {
            ClosePseudoConsole(console);
        }
        if (shown.valid()) {
            shown.wait();
        }
    }

    HPCON console = nullptr;
    Handle input;
    std::future<void> shown;
};

// A pipe whose ends the calls below hold; made inheritable, as only a list names what a process
// inherits.
Channel make_plain_pipe()
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &attributes, 0) == FALSE) {
        fail("CreatePipe");
    }
    return {checked(read_end, "CreatePipe"), checked(write_end, "CreatePipe")};
}

// console_windows.cpp, started with its behaviour and standard input, attached to console where
// one is given; said reads what it writes.
struct ConsoleHelper {
    Handle process;
    Handle said;
};

ConsoleHelper start_console_helper(std::string const& behaviour, Handle const& input, HPCON console)
{
    Channel said = make_plain_pipe();
    Handle::Native const standard[3] = {input.get(), said.write_end.get(), Handle::none};
    InheritedHandles const inherited(standard, console);
    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handle_of(input.get());
    startup.StartupInfo.hStdOutput = handle_of(said.write_end.get());
    startup.lpAttributeList = inherited.get();
    std::string const program = ARRAY_DEMO_CONSOLE_HELPER;
    std::string line = command_line({program, behaviour});
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                       &started) == FALSE) {
        fail("cannot start the console helper");
    }
    Handle const thread = checked(started.hThread, "CreateProcess");
    return {checked(started.hProcess, "CreateProcess"), std::move(said.read_end)};
}

// The first line that the helper wrote, without its end, or nothing where it ended first.
std::optional<std::string> first_line(ConsoleHelper const& helper)
{
    std::string line;
    char character = 0;
    DWORD got = 0;
    while (ReadFile(handle_of(helper.said.get()), &character, 1, &got, nullptr) != FALSE &&
           got == 1) {
        if (character == '\n') {
            return line;
        }
        line += character;
    }
    return std::nullopt;
}

// How long the helper may take to end once it has written its line, and once stopped.
constexpr std::chrono::seconds helper_time_limit{5};

// Waits a while for the helper's end, which follows its line at once, and stops it where it has
// not ended.
void end_of(ConsoleHelper const& helper)
{
    HANDLE const process = handle_of(helper.process.get());
    if (WaitForSingleObject(process, milliseconds_until(Clock::now() + helper_time_limit)) !=
        WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, milliseconds_until(Clock::now() + helper_time_limit));
    }
}

} // namespace

namespace platform {

void Handle::reset(Native native)
{
    if (held()) {
        CloseHandle(handle_of(native_));
    }
    native_ = native;
}

// A named pipe, as only those take a mode, inbound to its first end, the server's. It is named
// after the process and a count.
Channel make_pipe()
{
    static std::atomic<unsigned> count{0};
    std::string const name = "\\\\.\\pipe\\array-demo-tests-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
    SECURITY_ATTRIBUTES attributes = inheritable();
    Channel pipe;
    pipe.read_end =
        checked(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                     PIPE_REJECT_REMOTE_CLIENTS,
                                 1, 0, 65536, 0, &attributes),
                "CreateNamedPipe");
    pipe.write_end =
        checked(CreateFileA(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr),
                "cannot open the writing end of a pipe");
    return pipe;
}

// Only a process attached to the console can open its input: the helper opens it, and the run
// takes a copy. The program, which gets that copy, need not be attached. A console's input has
// its new mode whether made.raw or not: only its output would differ.
MadeTerminal make_terminal(Terminal const& made)
{
    auto console = std::make_shared<PseudoConsole>();
    Channel input = make_plain_pipe();
    Channel shown = make_plain_pipe();
    HRESULT const result = CreatePseudoConsole(
        {static_cast<SHORT>(made.columns), static_cast<SHORT>(made.rows)},
        handle_of(input.read_end.get()), handle_of(shown.write_end.get()), 0, &console->console);
    if (FAILED(result)) {
        console->console = nullptr;
        throw std::runtime_error(
            error_text("CreatePseudoConsole", static_cast<DWORD>(HRESULT_CODE(result))));
    }
    // The console holds its own copies of its ends.
    console->input = std::move(input.write_end);
    console->shown = std::async(std::launch::async, [shown = std::move(shown.read_end)] {
        char buffer[chunk];
        DWORD got = 0;
        while (ReadFile(handle_of(shown.get()), buffer, chunk, &got, nullptr) != FALSE) {
        }
    });

    Channel hold = make_plain_pipe();
    ConsoleHelper const helper =
        start_console_helper("open-input", hold.read_end, console->console);
    std::optional<std::string> const value = first_line(helper);
    HANDLE copy = nullptr;
    bool const copied =
        value &&
        DuplicateHandle(handle_of(helper.process.get()),
                        reinterpret_cast<HANDLE>(std::strtoull(value->c_str(), nullptr, 10)),
                        GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) != FALSE;
    DWORD const error = GetLastError();
    // Its input ends, and so does it.
    hold.write_end.reset();
    end_of(helper);
    if (!copied) {
        throw std::runtime_error(value ? error_text("cannot copy the console's input", error)
                                       : "the console helper could not open the console's input");
    }
    MadeTerminal terminal_made;
    terminal_made.terminal = checked(copy, "DuplicateHandle");
    // Inheritable, for the helper that reads the modes.
    HANDLE modes = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &modes, 0, TRUE,
                        DUPLICATE_SAME_ACCESS) == FALSE) {
        fail("DuplicateHandle");
    }
    terminal_made.modes = checked(modes, "DuplicateHandle");
    terminal_made.console = std::move(console);
    return terminal_made;
}

// The run's own calls may answer with the mode that the call before them read, as Wine 8's do: a
// helper of its own, new each time, reads it.
std::string modes_of(Handle const& reader)
{
    ConsoleHelper const helper = start_console_helper("input-mode", reader, nullptr);
    std::optional<std::string> const mode = first_line(helper);
    end_of(helper);
    if (!mode) {
        throw std::runtime_error("the console helper could not read the console's input mode");
    }
    return *mode;
}

Handle copy_of(Handle const& handle)
{
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle_of(handle.get()), GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == FALSE) {
        fail("DuplicateHandle");
    }
    return checked(copy, "DuplicateHandle");
}

// It disappears once the last handle is closed, the program's too.
Handle make_temporary_file(std::string const& content)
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
    HANDLE const file = CreateFileA(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD const error = GetLastError();
        DeleteFileA(path);
        throw std::runtime_error(error_text("cannot make a temporary file", error));
    }
    Handle held = checked(file, "CreateFile");
    DWORD written = 0;
    if (!content.empty() && (WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                       &written, nullptr) == FALSE ||
                             written != content.size())) {
        fail("cannot write a temporary file");
    }
    rewind(file);
    return held;
}

std::string content_of(Handle const& file)
{
    rewind(handle_of(file.get()));
    std::string text;
    char buffer[chunk];
    DWORD got = 0;
    while (ReadFile(handle_of(file.get()), buffer, chunk, &got, nullptr) != FALSE && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

Handle open_full_device()
{
    throw std::runtime_error(why_lacking(Lack::full_device));
}

char const* why_lacking(Lack lack)
{
    switch (lack) {
    case Lack::full_device: return "Windows has no /dev/full";
    case Lack::terminal: break;
    case Lack::terminal_output:
        return "a Windows console redraws what the program writes, so there is nothing to compare "
               "byte for byte";
    case Lack::size_limit: return "Windows has no per-process file size limit";
    case Lack::signals: return "Windows has no SIGPIPE or SIGXFSZ: the write fails";
    case Lack::inheritance: return "Windows passes on neither descriptors nor a signal mask";
    case Lack::locale: return "Windows's C runtime takes no locale from the environment";
    // Its message-mode pipes keep writes apart, and a job counts its processes.
    case Lack::write_bounds:
    case Lack::process_listing: break;
    }
    return nullptr;
}

// The system closes an ended program's handles a moment after its process handle is signalled.
std::chrono::milliseconds closing_time()
{
    return std::chrono::seconds(2);
}

std::vector<std::string> loader_path_variables()
{
    return {"PATH"};
}

bool is_variable(std::string const& variable, std::string const& name)
{
    return variable.size() > name.size() && variable[name.size()] == '=' &&
           _strnicmp(variable.c_str(), name.c_str(), name.size()) == 0;
}

struct Child::State {
    // Closed last, it ends whatever of the job still runs, as where the constructor throws.
    Handle job;
    Handle process;
    // Each pipe's reader, which owns its pipe: what it took, or why a read failed. Joined first, as
    // the futures go, once the pipes have reached their ends.
    std::vector<std::shared_future<std::vector<std::string>>> readers;
};

// Signals, a file size limit and core dumps mean nothing on Windows, and a console's input is a
// standard handle like any other.
Child::Child(Start const& start, std::vector<Handle> pipes) : state_(std::make_unique<State>())
{
    State& state = *state_;
    state.job = make_job();

    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // None becomes null: no handle at all.
    auto const standard = [&](int which) {
        return start.standard[which] == Handle::none ? nullptr : handle_of(start.standard[which]);
    };
    startup.StartupInfo.hStdInput = standard(0);
    startup.StartupInfo.hStdOutput = standard(1);
    startup.StartupInfo.hStdError = standard(2);
    InheritedHandles const inherited(start.standard);
    startup.lpAttributeList = inherited.get();
    std::string const& program = start.arguments.front();
    std::string line = command_line(start.arguments);
    std::string block = environment_block(start.environment);
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, block.data(), nullptr,
                       &startup.StartupInfo, &started) == FALSE) {
        DWORD const error = GetLastError();
        throw std::runtime_error(error_text("cannot start " + program, error));
    }
    state.process = checked(started.hProcess, "CreateProcess");
    Handle const program_thread = checked(started.hThread, "CreateProcess");
    // In the job before it runs, so that it starts nothing outside it. Outside the job, stopping
    // the job would not stop it.
    if (AssignProcessToJobObject(handle_of(state.job.get()), started.hProcess) == FALSE) {
        DWORD const error = GetLastError();
        // It never ran, and no reader waits on it.
        TerminateProcess(started.hProcess, 1);
        throw std::runtime_error(error_text("AssignProcessToJobObject", error));
    }
    if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        fail("ResumeThread");
    }
    // Only once the program runs, and with room made first: the caller holds the writing ends until
    // this returns, so a reader started before a failure here would never end, nor ~State with it.
    state.readers.reserve(pipes.size());
    for (Handle& pipe : pipes) {
        state.readers.push_back(std::async(std::launch::async, [pipe = std::move(pipe)] {
                                    return read_to_end(pipe);
                                }).share());
    }
}

Child::~Child() = default;

bool Child::wait_for_end(Clock::time_point limit)
{
    DWORD const waited =
        WaitForSingleObject(handle_of(state_->process.get()), milliseconds_until(limit));
    if (waited == WAIT_FAILED) {
        fail("cannot wait for the program's end");
    }
    return waited == WAIT_OBJECT_0;
}

void Child::stop() noexcept
{
    // The job's processes end a moment after it returns.
    TerminateJobObject(handle_of(state_->job.get()), 1);
}

bool Child::reap(Clock::time_point limit) noexcept
{
    // Its handle keeps what is left of it until ~State closes it.
    return WaitForSingleObject(handle_of(state_->process.get()), milliseconds_until(limit)) ==
           WAIT_OBJECT_0;
}

bool Child::wait_for_pipes(Clock::time_point limit)
{
    auto const& readers = state_->readers;
    if (!std::all_of(readers.begin(), readers.end(), [&](auto const& reader) {
            return reader.wait_until(limit) == std::future_status::ready;
        })) {
        return false;
    }
    // Throws where a read failed.
    for (auto const& reader : readers) {
        reader.get();
    }
    return true;
}

bool Child::open(std::size_t pipe) const
{
    return state_->readers.at(pipe).wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

std::vector<std::string> Child::writes(std::size_t pipe) const
{
    return state_->readers.at(pipe).get();
}

bool Child::others_running() const
{
    // The program has ended, so it no longer counts among the job's processes.
    std::optional<DWORD> const active = active_processes(handle_of(state_->job.get()));
    if (!active) {
        fail("QueryInformationJobObject");
    }
    return *active > 0;
}

Ending Child::ending() const
{
    DWORD code = 0;
    if (GetExitCodeProcess(handle_of(state_->process.get()), &code) == FALSE) {
        fail("cannot read the program's exit code");
    }
    Ending ending;
    ending.exited = !ended_by_exception(code);
    ending.status = ending.exited ? static_cast<int>(code) : -1;
    return ending;
}

} // namespace platform
