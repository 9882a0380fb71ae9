// The one log of both programs: standard error, each line
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no level or prefix.
//
// A line is written on the caller's thread unless the program starts the
// writer thread: the coordinator does, as it logs under its one lock and a
// standard error nobody drains must cost lines, never a stalled request.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarvik {

// The full line for `message` at local time `when`, line end added when missing.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line stamped now. On the caller's thread, under the log's own
// mutex, so lines from several threads never interleave (a single write(2)
// alone promises that only for pipes, up to PIPE_BUF); or, once
// startLogWriter has run, by handing it to the writer thread without waiting
// for the descriptor.
void logLine(std::string_view message);

// Writes one line, then ends the process at once with exit status 1. With the
// writer thread, the lines handed to it first and then this one, waiting at
// most a couple of seconds for a standard error that does not take them.
[[noreturn]] void fatal(std::string_view message);

// From now on one thread of the log's own writes the lines, whole and in the
// order they were handed over. Past a bound of bytes not yet written, lines
// are dropped; the next line written is preceded by one that counts them.
// Later calls do nothing.
void startLogWriter();

// Lines dropped so far, in the whole process; never lowered.
uint64_t logLinesDropped();

// Tests only: writes every line handed over, ends the writer thread and goes
// back to writing on the caller's thread, so one test's choice of mode does
// not reach the next.
void stopLogWriter();

// Waits until the lines handed to the writer thread so far are written, at
// most a few seconds; returns at once without it.
void flushLog();

// Tests point the log at another descriptor; the programs leave it on 2. The
// lines handed over before the call go to the old one first (see flushLog).
void setLogFd(int fd);

}  // namespace tarvik
