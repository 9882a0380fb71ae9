// The one log of both programs: standard error, each line
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no level or prefix.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarvik {

// The full line for `message` at local time `when`, line end added when missing.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line with a single write(2), so lines from several threads never
// interleave.
void logLine(std::string_view message);

// Writes one line, then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Tests point the log at another descriptor; the programs leave it on 2.
void setLogFd(int fd);

}  // namespace tarvik
