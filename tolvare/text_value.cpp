#include "text_value.h"

#include "run_error.h"

namespace tolvare {
namespace {

std::size_t g_used = 0;

void charge(std::size_t length) {
  if (length > kMaxTextLength) raise_error(kIllegalFunctionCall);
  if (length > kTextSpace - g_used) raise_error(kOutOfStringSpace);
  g_used += length;
}

}  // namespace

Text make_text(std::string_view bytes) {
  charge(bytes.size());
  return Text(bytes);
}

Text join(std::span<const std::string_view> pieces) {
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  charge(length);
  Text result;
  result.reserve(length);
  for (std::string_view piece : pieces) result.append(piece);
  return result;
}

std::size_t text_space_used() { return g_used; }

void reset_text_space_for_testing() { g_used = 0; }

}  // namespace tolvare
