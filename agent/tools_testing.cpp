/*
 * Swaps the process-wide PATH for a temporary bin/ while a toolDir lives, so commands looked up by
 * name run the scripts tool() writes. Those scripts can log to a file under root that read() loads
 * back. Overlapping instances must be destroyed in reverse order, or PATH ends up naming a deleted
 * directory.
 */
#include "agent/tools_testing.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik::testing {

namespace fs = std::filesystem;

toolDir::toolDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/agent_test.XXXXXX";
  root = ::mkdtemp(tmpl);
  wgDir = root + "/wg";
  bin = root + "/bin";
  fs::create_directories(wgDir);
  fs::create_directories(bin);
  const char* old = std::getenv("PATH");
  oldPath_ = old ? old : "";
  // PATH holds only bin/, so the real WireGuard tools can never be reached;
  // the few utilities the fake scripts use are linked in.
  for (const char* util : {"cat", "cp", "stat", "sleep", "mkdir", "ls"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      std::string from = std::string(dir) + util;
      if (fs::exists(from)) {
        fs::create_symlink(from, bin + "/" + util);
        // Stop at the first match: linking the same name twice would throw.
        break;
      }
    }
  }
  ::setenv("PATH", bin.c_str(), 1);
}

toolDir::~toolDir() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  // Removes the symlinks themselves, not the system utilities they point to.
  fs::remove_all(root);
}

void toolDir::tool(const std::string& name, const std::string& body) {
  std::string path = bin + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nLOG=" << root << "/calls.log\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

void toolDir::removeTool(const std::string& name) {
  fs::remove(bin + "/" + name);
}

std::string toolDir::read(const std::string& relPath) const {
  std::ifstream f(root + "/" + relPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool toolDir::exists(const std::string& relPath) const {
  // The link is not followed, so a dangling symlink counts as existing, while mode() gives -1 for
  // it.
  return fs::exists(fs::symlink_status(root + "/" + relPath));
}

int toolDir::mode(const std::string& relPath) const {
  struct stat st;
  if (::stat((root + "/" + relPath).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string logMessages(const std::string& logText) {
  // A log line starts "YYYY/MM/DD HH:MM:SS "; the lines of a multi-line
  // message after its first do not.
  std::string out;
  std::istringstream in(logText);
  std::string line;
  while (std::getline(in, line)) {
    // The size test comes first because it guards the indexing; digits are not checked.
    bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                   line[13] == ':' && line[16] == ':' && line[19] == ' ';
    out += stamped ? line.substr(20) : line;
    // Added even when the input's last line had no newline: "a" gives "a\n".
    out += '\n';
  }
  return out;
}

}  // namespace tarvik::testing
