#include "services/text_files.h"

namespace tolvare {

void TextFiles::close_all() {}

}  // namespace tolvare
