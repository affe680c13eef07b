#include "platform/dos_names.h"

namespace tolvare {

// Placeholder: the resolver lands with the text files.
ResolvedName resolve_dos_name(std::string_view name, LastComponent) {
  ResolvedName resolved;
  resolved.path = std::string(name);
  return resolved;
}

bool dos_match(std::string_view pattern, std::string_view name) { return pattern == name; }

}  // namespace tolvare
