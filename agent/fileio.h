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

// Creates the file with `perm` or truncates it (keeping its permission and
// owner), writes `data` whole and closes it.
Error writeFile(const std::string& path, std::string_view data, mode_t perm);

}  // namespace tarvik
