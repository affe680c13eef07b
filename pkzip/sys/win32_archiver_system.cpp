#include "win32_archiver_system.h"

#include "win32_calls.h"

namespace tolvare {

NameLookup& Win32ArchiverSystem::names() { return win32::name_lookup(); }

}  // namespace tolvare
