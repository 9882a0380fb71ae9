// Whole-file reading and writing with the system's file error texts:
// the operation, the path and the system's reason ("open /etc/wireguard/x.key:
// no such file or directory"). Each error carries the errno value behind it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fdio.h"

namespace tarvik {

Error fileError(std::string_view op, std::string_view path, int err);

// The error's code() is ENOENT when the file is not there.
Error readFile(const std::string& path, std::string& out);

// Replaces the file's contents with `data`, whole or not at all: written to a
// new temporary file beside it, flushed to disk, then renamed over it. An
// existing regular file of one name keeps its permission and owner; a new
// file, or one that takes the place of anything else at `path` (a symbolic
// link is replaced, not followed; a hard link loses this name), gets `perm`
// and the caller's owner. Errors name `path` whichever step fails, and the
// temporary file is gone after any.
Error writeFile(const std::string& path, std::string_view data, mode_t perm);

// Flushes the directory that holds `path` ("." for a bare name), so that a
// name just linked or renamed into it survives a power cut. Best effort: the
// file is in place either way, and a directory that cannot be opened or
// synced (some file systems refuse) only leaves the name less sure to last.
void syncDirOf(const std::string& path);

}  // namespace tarvik
