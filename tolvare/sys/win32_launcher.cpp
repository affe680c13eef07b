#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "win32_calls.h"
#include "win32_launcher.h"

namespace tolvare {
namespace {

// The status a shell gives a program that SIGINT ended, for one that
// Ctrl-C or Ctrl-Break ended.
constexpr int kBreakStatus = 128 + 2;

BOOL WINAPI leave_breaks_to_the_child(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Keeps Ctrl-C and Ctrl-Break from ending this process while it lives; a
// handler (unlike ignoring them) is not passed on to the child.
class BreaksLeftToChild {
 public:
  BreaksLeftToChild() { SetConsoleCtrlHandler(leave_breaks_to_the_child, TRUE); }
  ~BreaksLeftToChild() { SetConsoleCtrlHandler(leave_breaks_to_the_child, FALSE); }
  BreaksLeftToChild(const BreaksLeftToChild&) = delete;
  BreaksLeftToChild& operator=(const BreaksLeftToChild&) = delete;
};

// The command line: the program quoted (no Windows name holds a quote),
// then every argument as it stands, so that the interpreter reads the line
// after /C exactly as it was composed.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line = L"\"" + win32::wide(argv[0]) + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + win32::wide(argv[i]);
  return line;
}

// The job that every child is put in: closed, as its one handle is when
// this process ends in any way, it ends every process in it, the child's
// own children too. Null where the system gives none (the tool runs in a
// job that allows no other): the children then run as they are.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

HANDLE inherited_standard_handle(DWORD which) {
  const HANDLE handle = win32::standard_handle(which);
  if (handle != nullptr) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

std::vector<std::string_view> Win32Launcher::environment() {
  environment_.clear();
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      environment_.push_back(win32::narrow(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  return {environment_.begin(), environment_.end()};
}

int Win32Launcher::start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) {
  if (argv.empty()) return EINVAL;
  const std::wstring program = win32::wide(argv[0]);
  std::wstring line = command_line(argv);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inherited_standard_handle(STD_INPUT_HANDLE);
  startup.hStdOutput = inherited_standard_handle(STD_OUTPUT_HANDLE);
  startup.hStdError = inherited_standard_handle(STD_ERROR_HANDLE);

  // Before the start, so that a Ctrl-C between the start and the wait
  // cannot end the run either.
  const BreaksLeftToChild breaks;
  PROCESS_INFORMATION child = {};
  // Started suspended, so that it is in the job before it can start
  // anything of its own.
  const HANDLE job = children_job();
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      job != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &child)) {
    return win32::last_errno();
  }
  if (job != nullptr) {
    AssignProcessToJobObject(job, child.hProcess);
    ResumeThread(child.hThread);
  }
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hProcess);
  end = ChildEnd{};
  end.exit_status = static_cast<int>(status);
  end.break_status = status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT) ? kBreakStatus : 0;
  return 0;
}

std::optional<std::string> Win32Launcher::own_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // In the seams' form, so that directory_of finds its directory.
  std::string path = win32::narrow(buffer);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool Win32Launcher::is_executable(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tolvare
