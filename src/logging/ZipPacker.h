#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro {

// Packs the files into a new zip archive at `destination` (replacing any file there), one
// deflated entry per file named by its last path component, with its modification time.
// Gives the error text on failure; a partly written archive is removed.
std::optional<std::string> zipFiles(const std::vector<std::string>& files,
                                    const std::string& destination);

}  // namespace kestro
