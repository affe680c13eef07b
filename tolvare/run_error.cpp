#include "run_error.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "dos_names.h"

namespace tolvare {
namespace {

struct NumberedText {
  int number;
  std::string_view text;
};

constexpr std::array kErrorTexts = {
    NumberedText{5, "Illegal function call"},
    NumberedText{7, "Out of memory"},
    NumberedText{14, "Out of string space"},
    NumberedText{24, "Device timeout"},
    NumberedText{25, "Device fault"},
    NumberedText{27, "Out of paper"},
    NumberedText{52, "Bad file name or number"},
    NumberedText{53, "File not found"},
    NumberedText{54, "Bad file mode"},
    NumberedText{55, "File already open"},
    NumberedText{57, "Device I/O error"},
    NumberedText{58, "File already exists"},
    NumberedText{61, "Disk full"},
    NumberedText{62, "Input past end of file"},
    NumberedText{64, "Bad file name"},
    NumberedText{67, "Too many files"},
    NumberedText{68, "Device unavailable"},
    NumberedText{70, "Permission denied"},
    NumberedText{71, "Disk not ready"},
    NumberedText{72, "Disk-media error"},
    NumberedText{75, "Path/File access error"},
    NumberedText{76, "Path not found"},
};

struct FatalText {
  Fatal fatal;
  std::string_view text;
};

constexpr std::array kFatalTexts = {
    FatalText{Fatal::kRequiresDos, "Requires DOS 2.10 or later"},
    FatalText{Fatal::kMemoryArena, "DOS memory-arena error"},
    FatalText{Fatal::kFarHeapCorrupt, "Far heap corrupt"},
};

constexpr std::string_view kUnprintable = "Unprintable error";
constexpr std::string_view kModuleField = "TOLVARE ";  // always eight characters
constexpr std::string_view kLineEnd = "\r\n";

Location g_location;

}  // namespace

const char* RunError::what() const noexcept {
  return (fatal_ ? fatal_text(which_) : error_text(number_)).data();
}

void raise_error(int number, std::string cause) {
  throw RunError(number, g_location, std::move(cause));
}

void raise_fatal(Fatal fatal) { throw RunError(fatal); }

void raise_refusal(const Refusal& refusal) {
  raise_error(static_cast<int>(status_of(refusal)), refusal_cause(refusal));
}

void raise_break(int status, std::string cause) {
  throw RunError::broken(status, g_location, std::move(cause));
}

std::string_view error_text(int number) {
  for (const NumberedText& entry : kErrorTexts) {
    if (entry.number == number) return entry.text;
  }
  return kUnprintable;
}

std::string_view fatal_text(Fatal fatal) {
  for (const FatalText& entry : kFatalTexts) {
    if (entry.fatal == fatal) return entry.text;
  }
  return kUnprintable;
}

std::string_view report_bytes(const RunError& error, std::span<char, 160> buffer) {
  if (error.is_break()) return {};
  int length = 0;
  if (error.is_fatal()) {
    const std::string_view text = fatal_text(error.fatal());
    length = std::snprintf(buffer.data(), buffer.size(), "%s%.*s%s", kLineEnd.data(),
                           static_cast<int>(text.size()), text.data(), kLineEnd.data());
  } else {
    const std::string_view text = error_text(error.number());
    length =
        std::snprintf(buffer.data(), buffer.size(), "%s%.*s in module %s at address %04X:%04X%s",
                      kLineEnd.data(), static_cast<int>(text.size()), text.data(),
                      kModuleField.data(), static_cast<unsigned>(error.where().segment),
                      static_cast<unsigned>(error.where().offset), kLineEnd.data());
  }
  return {buffer.data(), static_cast<std::size_t>(std::clamp(length, 0, 159))};
}

std::string report_bytes(const RunError& error) {
  std::array<char, 160> buffer;
  return std::string(report_bytes(error, buffer));
}

void mark_location(Location where) { g_location = where; }

Location current_location() { return g_location; }

}  // namespace tolvare
