// Test helpers: a temporary directory that stands in for /etc/wireguard and
// holds fake `wg` and `wg-quick` scripts, made the whole of PATH.
#pragma once

#include <string>

namespace tarvik::testing {

struct toolDir {
  toolDir();
  ~toolDir();
  toolDir(const toolDir&) = delete;
  toolDir& operator=(const toolDir&) = delete;

  // Writes an executable shell script `name` into bin/ with `body` after
  // "#!/bin/sh"; $LOG in the body is the calls log.
  void tool(const std::string& name, const std::string& body);
  void removeTool(const std::string& name);

  std::string read(const std::string& relPath) const;  // empty when missing
  bool exists(const std::string& relPath) const;
  int mode(const std::string& relPath) const;  // permission bits, -1 when missing
  std::string calls() const { return read("calls.log"); }

  std::string root;   // the temporary directory
  std::string wgDir;  // root/wg, the stand-in for /etc/wireguard
  std::string bin;    // root/bin, all of PATH

 private:
  std::string oldPath_;
};

// The messages of a log text: each line without its date and time.
std::string logMessages(const std::string& logText);

}  // namespace tarvik::testing
