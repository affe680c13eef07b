#include "app/settings.h"

namespace tolvare {

// Placeholder until the text files land.
Settings read_settings(Services&) { return Settings{}; }

}  // namespace tolvare
