/*
 * Names resolve through the one lookup that the POSIX calls share.
 */
#include "posix_archiver_system.h"

#include "posix_calls.h"

namespace tolvare {

NameLookup& PosixArchiverSystem::names() { return posix::name_lookup(); }

}  // namespace tolvare
