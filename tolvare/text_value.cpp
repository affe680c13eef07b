/*
 * Charges each text value's length against the run's budget before the value is built.
 */
#include "text_value.h"

#include "run_error.h"

namespace tolvare {

void TextSpace::charge(std::size_t length) {
  if (length > kMaxTextLength) raise_error(kIllegalFunctionCall);
  // Cannot wrap, as used_ never exceeds kTextSpace. With 65,000 used, 536 bytes still fit and 537
  // raise.
  if (length > kTextSpace - used_) raise_error(kOutOfStringSpace);
  used_ += length;
}

Text TextSpace::make(std::string_view bytes) {
  charge(bytes.size());
  return Text(bytes);
}

Text TextSpace::join(std::span<const std::string_view> pieces) {
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  charge(length);
  Text result;
  result.reserve(length);
  for (std::string_view piece : pieces) result.append(piece);
  return result;
}

}  // namespace tolvare
