// A reserve of heap memory held from a program's start, so that running out
// of memory can still be reported.
//
// Throwing std::bad_alloc needs a little heap of its own for the exception
// object; the C++ runtime keeps an emergency pool for that, but under a
// tight limit the pool itself may never have been had, and the throw then
// ends the program in std::terminate. hold() takes a reserve and installs a
// new-handler that gives it back the first time memory runs out, before
// bad_alloc is thrown, so that the throw and the report after it find room.
// All three programs share it; it touches nothing but the heap.
#pragma once

namespace tolvare {

// False when even the reserve cannot be had: the program is out of memory
// before it has begun, and must say so without allocating.
bool hold_memory_reserve();

}  // namespace tolvare
