// Text values: the byte strings that every path, notice line and command line
// of a run is made of.
//
// A text value holds 0 to 32,767 bytes, copied unchanged (no code page
// translation). Every value lives until the run ends, so all of them together
// draw on one fixed budget of text space, kTextSpace bytes, which the run's
// TextSpace keeps; a value that would not fit in what is left raises run-time
// error 14 ("Out of string space"), and one longer than kMaxTextLength raises
// error 5 ("Illegal function call").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tolvare {

using Text = std::string;

inline constexpr std::size_t kMaxTextLength = 32767;
// Sixty-four KiB: far more than a run's settings, notice and command lines
// need, small enough that runaway input is refused rather than hoarded.
inline constexpr std::size_t kTextSpace = 65536;

// The text space of one run: what every text value it makes is charged
// to. Nothing is given back before the run (the object) ends.
class TextSpace {
 public:
  TextSpace() = default;
  TextSpace(const TextSpace&) = delete;
  TextSpace& operator=(const TextSpace&) = delete;

  // Makes a text value of `bytes`. Raises 5 when it is too long, 14 when it
  // does not fit in the text space that is left.
  Text make(std::string_view bytes);

  // Joins the pieces left to right with nothing between them; raises as
  // make does for the result.
  Text join(std::span<const std::string_view> pieces);
  Text join(std::initializer_list<std::string_view> pieces) {
    return join(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }

  // Bytes taken so far.
  std::size_t used() const { return used_; }

 private:
  void charge(std::size_t length);

  std::size_t used_ = 0;
};

}  // namespace tolvare
