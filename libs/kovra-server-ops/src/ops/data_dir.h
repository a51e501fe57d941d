// Where both programs keep their data.
#pragma once

#include <filesystem>

namespace kovra::ops {

// The data directory of both programs: KOVRA_SERVER_DATA_DIR when set and not empty; otherwise
// "Kovra" in the program-data folder (ProgramData, else /var/lib). Creates nothing.
std::filesystem::path resolve_data_dir();

}  // namespace kovra::ops
