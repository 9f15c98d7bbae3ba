#pragma once

#include <string>

namespace kestro {

// The user's documents folder as Qt finds it: XDG_DOCUMENTS_DIR of the config folder's
// user-dirs.dirs (the config folder as userConfigFolder() has it), else ~/Documents; its path
// cleaned, so that a home of "/" gives "/Documents", not "//Documents". The file is read as the
// client's own files are: only a regular file, opened without blocking, of at most 64 KiB; any
// other is not read, with why in `why` ("<path> is not read (it is a FIFO, not a regular file)"),
// and the folder is ~/Documents.
std::string documentsFolder(std::string* why = nullptr);

}  // namespace kestro
