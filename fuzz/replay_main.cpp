// Replays fuzz inputs without libFuzzer: each argument is a file or a
// directory of files, each run once through the target.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Paths go from main through RunPath, which descends into directories, to RunFile, and the number
// of inputs run is summed on the way back. A target that aborts ends the whole replay before the
// count is printed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// An empty file still counts as 1: the target gets size 0 and a pointer that may be null.
static int RunFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

static int RunPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return RunFile(path);
  int count = 0;
  // Names are gathered first so that the directory is closed before the recursion opens others.
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Following "." or ".." would recurse without making progress.
      if (name != "." && name != "..") names.push_back(path + "/" + name);
    }
    closedir(d);
  }
  for (const auto& p : names) count += RunPath(p);
  return count;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) count += RunPath(argv[i]);
  printf("replayed %d inputs\n", count);
  // Unreadable paths add 0 and leave the exit status at 0, so only the printed count shows them.
  return 0;
}
