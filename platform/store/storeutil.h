// Small helpers of the store's own sources (not part of its interface).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "noteutil.h"

namespace mimeburst {

// Memory that runs out inside a standard container is the one failure it can
// give. Built with exceptions, the routine that uses the container catches it
// (STORE_TRY { ... } STORE_CATCH_BAD_ALLOC { ... }); built without them, the
// allocation ends the process as operator new does, and the handler is dead.
#if defined(__cpp_exceptions)
#define STORE_TRY try
#define STORE_CATCH_BAD_ALLOC catch (const std::bad_alloc&)
#else
#define STORE_TRY if (true)
#define STORE_CATCH_BAD_ALLOC else
#endif

namespace storeutil {

// The copies of texts and the paths as the note objects make them (the
// note layer's own helpers, below the store).
using noteutil::Dup;
using noteutil::Normalize;
using noteutil::Replace;

// A store's root as the store keeps it: '/' separators, no '/' at its end,
// and absolute, so that the store's paths stay valid whatever the process's
// working directory becomes later.
inline std::string StoreRoot(const char* root) {
  std::string r = Normalize(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (!r.empty() && r[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      if (r.compare(0, 2, "./") == 0) r.erase(0, 2);
      if (r == ".") {
        r = cwd;
      } else {
        r = std::string(cwd) + "/" + r;
      }
    }
  }
  return r;
}

// The directory part of a '/' path: "." for a bare name, "/" for a name in the
// root.
inline std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the directory's entries durable (a rename or a new file in it), as
// far as the file system allows; a failure is not reported, since the data
// itself is already synced.
inline void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// The same, for a caller that a failed sync must stop: 0 or an errno value.
inline int SyncDirChecked(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// Ids are never given twice: a new note takes the id after the highest note
// file, and removing the note of the highest id would hand that id out again.
// So the removal first raises a floor kept in ROOT/highest-id (a decimal
// number), and the next id is above it too.
constexpr const char* kIdFloorFile = "/highest-id";

// The positive decimal number that a small file of the store holds, 0 when
// the file is missing or holds none.
inline long ReadNumberFile(const std::string& path) noexcept {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long value = std::strtol(text, nullptr, 10);
  return value > 0 ? value : 0;
}

// The floor of a store, 0 when it has none.
inline long ReadIdFloor(const std::string& root) noexcept {
  return ReadNumberFile(root + kIdFloorFile);
}

// Raises the floor to `id` (durably: written aside, synced, renamed in). 0,
// or an errno value.
inline int RaiseIdFloor(const std::string& root, long id) noexcept {
  if (ReadIdFloor(root) >= id) return 0;
  const std::string path = root + kIdFloorFile;
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", id);
  bool ok = n > 0 && write(fd, text, static_cast<std::size_t>(n)) == n && fsync(fd) == 0;
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    (void)unlink(temp.c_str());
    return err;
  }
  SyncDir(root);
  return 0;
}

}  // namespace storeutil

}  // namespace mimeburst
