// The texts the command interpreter shows, written once.
#pragma once

#include <string_view>

#include "dos_names.h"

namespace tolvare::messages {

inline constexpr std::string_view kBadCommand = "Bad command or file name";
inline constexpr std::string_view kSyntaxError = "Syntax error";
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kParameterMissing = "Required parameter missing";
inline constexpr std::string_view kTooManyParameters = "Too many parameters";
inline constexpr std::string_view kAllFilesWarning = "All files in directory will be deleted!";
inline constexpr std::string_view kAreYouSure = "Are you sure (Y/N)?";
// The answer shown after the question when no terminal can be asked.
inline constexpr std::string_view kUnaskedAnswer = "N";
inline constexpr std::string_view kAccessDenied = "Access denied";
inline constexpr std::string_view kEchoIsOn = "ECHO is on";
inline constexpr std::string_view kEchoIsOff = "ECHO is off";
inline constexpr std::string_view kUsage = "usage: tolvare-command [/C line]";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Why a DOS-style name could not be resolved.
std::string_view name_failure(NameStatus status);

}  // namespace tolvare::messages
