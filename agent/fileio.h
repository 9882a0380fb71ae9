// Whole-file reading and writing with the system's file error texts:
// the operation, the path and the system's reason ("open /etc/wireguard/x.key:
// no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// The system's reason for `err` in lower case ("no such file or directory").
std::string errnoText(int err);

Error fileError(std::string_view op, std::string_view path, int err);

// `err` is ENOENT when the read failed because the file is not there.
Error readFile(const std::string& path, std::string& out, int* err = nullptr);

// Creates the file with `perm` or truncates it (keeping its permission and
// owner), writes `data` whole and closes it.
Error writeFile(const std::string& path, std::string_view data, mode_t perm);

// Writes `data` in full to an open descriptor; returns 0 or an errno value.
int writeAll(int fd, std::string_view data);

}  // namespace tarvik
