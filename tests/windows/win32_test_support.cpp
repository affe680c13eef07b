// The test helpers of tests/support/subprocess.h on Windows: the scratch
// directory's start, and programs run through CreateProcess with pipes for
// the three standard handles (scratch_files.cpp has the rest).

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ascii.h"
#include "subprocess.h"
#include "win32_calls.h"

namespace tolvare::testing {
namespace {

// One argument as the C runtime's parser reads it back: quoted when it
// holds a blank or a quote, backslashes doubled before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose end `child_end` (the read end, or else the write end) the
// child inherits.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inherited, 0)) throw std::runtime_error("pipe");
  SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

void drain(HANDLE from, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
  CloseHandle(from);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      entries.push_back(win32::narrow(e));
    }
    FreeEnvironmentStringsW(block);
  }
  return entries;
}

}  // namespace

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (unsigned n = GetTickCount() ^ GetCurrentProcessId();; ++n) {
    const std::filesystem::path candidate = base / ("tolvare-test-" + std::to_string(n));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.generic_string();
      return;
    }
  }
}

bool file_exists(const std::string& path) {
  return GetFileAttributesW(win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::wstring line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += L' ';
    line += quoted(win32::wide(argument));
  }
  std::wstring block;
  if (options.env) {
    for (const std::string& entry : *options.env) block += win32::wide(entry) + L'\0';
    block += L'\0';
  }
  const std::wstring directory = win32::wide(options.cwd);

  Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
  if (options.output_reader_gone) {
    CloseHandle(out.read);
    out.read = nullptr;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION child = {};
  const bool started =
      CreateProcessW(win32::wide(argv.at(0)).c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, options.env ? block.data() : nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup, &child);
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  if (!started) {
    CloseHandle(in.write);
    if (out.read) CloseHandle(out.read);
    CloseHandle(err.read);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  ProcessResult result;
  std::thread feeding([&] {
    DWORD written = 0;
    if (!options.input.empty()) {
      WriteFile(in.write, options.input.data(), static_cast<DWORD>(options.input.size()), &written,
                nullptr);
    }
    CloseHandle(in.write);
  });
  std::thread reading_out([&] {
    if (out.read) drain(out.read, result.out);
  });
  drain(err.read, result.err);
  reading_out.join();
  feeding.join();

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  result.status = static_cast<int>(status);
  return result;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& entry : environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool drop = false;
    // Windows takes environment names whatever their case.
    for (const std::string& unwanted : names) drop = drop || same_ignoring_case(name, unwanted);
    if (!drop) kept.push_back(entry);
  }
  return kept;
}

}  // namespace tolvare::testing
