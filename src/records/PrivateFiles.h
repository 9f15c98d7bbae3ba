#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestro {

// Makes the folder with its missing parents, none of them writable by group or others whatever
// the umask: the folder with `mode`, its parents 0755. Folders already there keep their mode.
// False when it is not a folder afterwards.
bool makeDir(const std::string& path, mode_t mode = 0755);

// Files that hold personal data (the settings with the device id, the logs) are the user's
// alone whatever the umask: folders 0700, files 0600. An existing one loses its group and other
// access only; a stricter mode stays as it is; one that another user owns is left as it is.
// Errors are left to the write that follows.

// Makes the folder (missing parents as makeDir() makes them) or narrows an existing one's mode.
// False when it is not there afterwards or belongs to another user.
bool makePrivateDir(const std::string& path);

// Makes an empty file where none is, or narrows an existing one's mode. False when it is not
// there afterwards or belongs to another user.
bool makePrivateFile(const std::string& path);

// Both: the file's own folder (not its parents) and the file.
bool makePrivateFileAndFolder(const std::string& path);

// Narrows the mode of a regular file that is there, like makePrivateFile(), but follows no
// symlink and makes no file where none is. False when no such file of this user's is there.
bool narrowPrivateFile(const std::string& path);

// Every file the client opens is opened without blocking and kept only when it is a regular file:
// a FIFO holds whoever opens it until a peer comes, a device may never answer.

// "a FIFO", "a folder", ...: what a path that is no regular file is, for messages.
std::string fileKind(mode_t mode);

// Opens `path` with `flags` (O_CREAT takes `mode`) as open(2) does, adding O_NONBLOCK (taken off
// again once open), O_NOCTTY and O_CLOEXEC. -1 when it cannot be opened or is no regular file,
// with why in `why` ("it is a FIFO, not a regular file", "it is a link, not a regular file" with
// O_NOFOLLOW, or the system's error text).
int openRegularFile(const std::string& path, int flags, std::string* why = nullptr,
                    mode_t mode = 0600);

// The whole of a regular file, and what fstat says of it in `info`; absent, with why in `why`,
// when it is none, cannot be read or holds more than `limit` bytes (read no further than that).
std::optional<std::string> readRegularFile(const std::string& path, std::string* why = nullptr,
                                           struct stat* info = nullptr,
                                           std::size_t limit = SIZE_MAX);

// What holds personal data in a folder that others may reach (the logs, their archive) is read and
// written only where it is this user's own: such a file is opened through no symlink, and the file
// and its folder are judged on what was opened (another user may have put either there first).

// Opens the folder `path` (a link to a folder is followed) when it is this user's, never blocking
// on what is no folder. -1 otherwise, with why in `why` ("it belongs to another user", or the
// system's error text).
int openOwnFolder(const std::string& path, std::string* why = nullptr);

// Opens `name` in the open folder `folder` like openRegularFile(), without following a link in its
// place, when it is this user's; one that is there loses group and other access. With O_CREAT a
// new file is 0600. -1 otherwise, with why in `why`.
int openOwnFileAt(int folder, const std::string& name, int flags, std::string* why = nullptr);

// readRegularFile() of a file of this user's in a folder of this user's, no link followed.
std::optional<std::string> readOwnFile(const std::string& path, std::string* why = nullptr,
                                       struct stat* info = nullptr);

}  // namespace kestro
