#include "interpreter_messages.h"

namespace tolvare::messages {
namespace {

struct NameFailure {
  NameStatus status;
  std::string_view text;
};
constexpr NameFailure kNameFailures[] = {
    {NameStatus::kEmpty, kFileNotFound},
    {NameStatus::kBadName, "Invalid file name"},
    {NameStatus::kNoDrive, "Invalid drive name"},
    {NameStatus::kPathNotFound, "Path not found"},
    {NameStatus::kTwin, "File exists under two names"},
    {NameStatus::kNotOurs, kAccessDenied},
};

}  // namespace

std::string_view name_failure(NameStatus status) {
  for (const NameFailure& failure : kNameFailures) {
    if (failure.status == status) return failure.text;
  }
  return kFileNotFound;
}

}  // namespace tolvare::messages
