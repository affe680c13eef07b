// Text as a console or a log shows it: valid UTF-8 with no control
// character, so that no name or setting can send an escape sequence to a
// terminal, break a message's line or garble cron's mail.
//
// Each control character (C0, DEL, C1) becomes an underscore, as in a
// stored entry name, and a byte that is not UTF-8 is shown as its CP437
// character, as DOS readers show a stored name. Every message of the three
// programs that holds a name, a setting or a command's words is shown so.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tolvare {

std::string printable(std::string_view text);

// The same into `buffer`, without the heap, for a message of a run whose
// memory may have run out; cut short where the buffer is full (never in a
// character). Gives the length written.
std::size_t printable(std::string_view text, std::span<char> buffer);

}  // namespace tolvare
