// SHA-256 of a file's bytes: the key under which the stream cache keeps a
// file's deflate stream. Nothing is trusted because of it (every cached
// stream is inflated and compared before use); it only has to make two
// different files meet under one key too rarely ever to matter.
#pragma once

#include <array>
#include <span>
#include <string>

namespace tolvare {

using ContentKey = std::array<unsigned char, 32>;

ContentKey sha256(std::span<const unsigned char> bytes);

// The key as 64 lower-case hex digits.
std::string to_hex(const ContentKey& key);

}  // namespace tolvare
