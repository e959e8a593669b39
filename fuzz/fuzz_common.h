// Shared set-up of the fuzz targets: one store in a private temporary
// directory per process, the log silenced, and cleanup of the files a run left.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mimeburst/base/base.h"
#include "mimeburst/store/store.h"

using namespace mimeburst;

namespace fuzzutil {

inline void RemoveTree(const std::string& path, bool keepTop) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        RemoveTree(path + "/" + n, false);
      }
      closedir(d);
    }
    if (!keepTop) rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The store directory of this process, made on first call; the log is off.
inline const std::string& StoreDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/mimefuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string s = d ? d : "/tmp";
    LogSetSeverity(6);
    return s;
  }();
  MailStoreSetCurrent(dir.c_str());
  return dir;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

// Removes what a run left: the note files and the process's temporary files.
inline void Cleanup() {
  RemoveTree(StoreDir() + "/notes", true);
  if (const char* t = FileQueryTempDir()) RemoveTree(t, true);
}

// Aborts when file handles leak: a fuzz finding.
inline void CheckNoOpenFiles() {
  if (FileQueryOpenCount() != 0) {
    fprintf(stderr, "open file handles left: %d\n", FileQueryOpenCount());
    abort();
  }
}

}  // namespace fuzzutil
