#include "agent/keys.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/fileio.h"
#include "common/fdio.h"
#include "common/process.h"
#include "common/trim.h"

namespace tarvik {

namespace {

// Puts `data` at `keyPath` unless a key file is there already, in which case
// `existing` receives that file's content. The key is written to a private
// temporary file beside it and on disk before it is linked into place, so an
// agent killed half way, or a power cut, never leaves an empty or partial key
// file that every later start would trip over; and linking, unlike renaming,
// cannot replace a key another agent stored meanwhile. Errors name `keyPath`,
// as the temporary file is our own business; only a failed link names both,
// the temporary file first, in the order link(2) takes them.
Error storeNewKey(const std::string& keyPath, const std::string& data, std::string& existing,
                  bool& foundExisting) {
  foundExisting = false;
  std::string tmpl = keyPath + ".new-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fileError("open", keyPath, errno);
  const std::string& tmp = tmpl;
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fileError(op, keyPath, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (Error err = writeAll(fd, data)) return fail("write", err.code());
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fileError("close", keyPath, e);
  }

  int rc = ::link(tmp.c_str(), keyPath.c_str());
  if (rc != 0 && errno != EEXIST) {
    // A file system without hard links still offers an exclusive rename.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, keyPath.c_str(), RENAME_NOREPLACE);
  }
  int e = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (e == EEXIST) {
    foundExisting = true;
    return readFile(keyPath, existing);
  }
  if (e != 0) return Error("link " + tmp + " " + keyPath + ": " + errnoText(e), e);
  syncDirOf(keyPath);
  return Error();
}

}  // namespace

Error loadOrCreateKeys(const std::string& dir, const std::string& iface, keyPair& out) {
  std::string keyPath = dir + "/" + iface + ".key";
  std::string content;
  std::string priv;
  if (Error readErr = readFile(keyPath, content)) {
    // Only a missing file (or directory) means a new identity; a key file
    // that is there but unreadable must not be replaced behind our back.
    if (readErr.code() != ENOENT) return readErr;
    std::string generated;
    if (Error err = runProcess({.program = "wg", .args = {"genkey"}}, generated))
      return err.wrap("wg genkey: ");
    priv = std::string(trimSpace(generated));
    std::string existing;
    bool foundExisting = false;
    if (Error err = storeNewKey(keyPath, priv + "\n", existing, foundExisting)) return err;
    if (foundExisting) priv = std::string(trimSpace(existing));
  } else {
    priv = std::string(trimSpace(content));
  }

  std::string derived;
  if (Error err = runProcess({.program = "wg", .args = {"pubkey"}, .input = priv + "\n"}, derived))
    return err.wrap("wg pubkey: ");
  out.priv = std::move(priv);
  out.pub = std::string(trimSpace(derived));
  return Error();
}

}  // namespace tarvik
