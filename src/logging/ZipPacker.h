#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro {

// Packs the files into a new zip archive at `destination` (emptying the file there), one
// deflated entry per file named by its last path component, with its modification time. Only
// this user's own files are read and written, none through a link, and the archive only in a
// folder of this user's. Gives the error text on failure; a partly written archive is removed.
std::optional<std::string> zipFiles(const std::vector<std::string>& files,
                                    const std::string& destination);

}  // namespace kestro
