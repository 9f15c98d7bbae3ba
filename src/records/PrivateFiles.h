#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace kestro {

// Makes the folder with its missing parents, none of them writable by group or others whatever
// the umask: the folder with `mode`, its parents 0755. Folders already there keep their mode.
// False when it is not a folder afterwards.
bool makeDir(const std::string& path, mode_t mode = 0755);

// Files that hold personal data (the settings with the device id, the logs) are the user's
// alone whatever the umask: folders 0700, files 0600. An existing one loses its group and other
// access only; a stricter mode stays as it is. Errors are left to the write that follows.

// Makes the folder (missing parents as makeDir() makes them) or narrows an existing one's mode.
// False when it is not there afterwards.
bool makePrivateDir(const std::string& path);

// Makes an empty file where none is, or narrows an existing one's mode. False when it is not
// there afterwards.
bool makePrivateFile(const std::string& path);

// Both: the file's own folder (not its parents) and the file.
bool makePrivateFileAndFolder(const std::string& path);

// Narrows the mode of a regular file that is there, like makePrivateFile(), but follows no
// symlink and makes no file where none is. False when no such file is there.
bool narrowPrivateFile(const std::string& path);

// Every file the client opens is opened without blocking and kept only when it is a regular file:
// a FIFO holds whoever opens it until a peer comes, a device may never answer.

// "a FIFO", "a folder", ...: what a path that is no regular file is, for messages.
std::string fileKind(mode_t mode);

// Opens `path` with `flags` (O_CREAT takes `mode`) as open(2) does, adding O_NONBLOCK (taken off
// again once open), O_NOCTTY and O_CLOEXEC. -1 when it cannot be opened or is no regular file,
// with why in `why` ("it is a FIFO, not a regular file", or the system's error text).
int openRegularFile(const std::string& path, int flags, std::string* why = nullptr,
                    mode_t mode = 0600);

// The whole of a regular file, and what fstat says of it in `info`; absent, with why in `why`,
// when it is none or cannot be read.
std::optional<std::string> readRegularFile(const std::string& path, std::string* why = nullptr,
                                           struct stat* info = nullptr);

}  // namespace kestro
