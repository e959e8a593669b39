#include "inputs.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "mbox.h"

namespace mimeburst {

namespace {

using DirId = std::pair<dev_t, ino_t>;

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsMaildir(const std::string& dir) {
  return IsDir(Join(dir, "cur")) && IsDir(Join(dir, "new"));
}

// True for the cur/ or new/ of a maildir, however the path names it.
bool IsMaildirMessages(const std::string& dir) {
  char real[PATH_MAX];
  if (realpath(dir.empty() ? "." : dir.c_str(), real) == nullptr) return false;
  std::string path = real;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string name = path.substr(slash + 1);
  if (name != "cur" && name != "new") return false;
  return IsMaildir(slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The directory a file given by name is in.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A file, or the messages of an mbox file. `walked`: the file was found in a
// directory, where only what looks like mail is taken (the rest goes to
// `skipped`); a file given by name is taken whatever it holds. `maildir`: the
// file is in a maildir's cur/ or new/, one message however it starts.
void AddFile(const std::string& path, bool walked, bool maildir, std::vector<Input>& out,
             std::vector<std::string>* skipped) {
  switch (FirstLineKind(path)) {
    case LineKind::kMboxFrom:
      if (maildir) {
        // A delivery agent that writes mbox files may leave its From line at
        // the top; a later From line is the message's own text (a bounce
        // quoting the original, say).
        Input in{path, std::string()};
        in.dropFromLine = true;
        out.push_back(in);
        return;
      }
      ScanMbox(path, out);
      return;
    case LineKind::kOther:
      if (walked) {
        if (skipped) skipped->push_back(path);
        return;
      }
      break;
    case LineKind::kHeaderField:
    case LineKind::kUnreadable:  // reported when it is read
      break;
  }
  out.push_back({path, std::string()});
}

// `messages`: `dir` is a maildir's cur/ or new/.
void Walk(const std::string& dir, bool messages, std::set<DirId>& seen, std::vector<Input>& out,
          std::vector<std::string>* skipped) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    out.push_back({dir, strerror(errno)});
    return;
  }
  // A symbolic link back up the tree would otherwise be walked for ever.
  if (!seen.insert({st.st_dev, st.st_ino}).second) return;

  DIR* d = opendir(dir.c_str());
  if (!d) {
    out.push_back({dir, std::string("cannot read directory: ") + strerror(errno)});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  int readErr = errno;
  closedir(d);
  if (readErr != 0) {
    out.push_back({dir, std::string("cannot read directory: ") + strerror(readErr)});
    return;
  }
  std::sort(names.begin(), names.end());

  bool maildir = IsMaildir(dir);
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    std::string path = Join(dir, name);
    bool sub = IsDir(path);
    if (maildir) {
      // Only messages: cur/, new/ and the ".Folder" maildirs below.
      if (!sub) continue;
      if (name != "cur" && name != "new" && !(name[0] == '.' && IsMaildir(path))) continue;
    } else if (name[0] == '.') {
      continue;
    }
    if (sub) {
      Walk(path, maildir && (name == "cur" || name == "new"), seen, out, skipped);
      continue;
    }
    struct stat fst;
    if (stat(path.c_str(), &fst) != 0) {
      out.push_back({path, strerror(errno)});
      continue;
    }
    if (!S_ISREG(fst.st_mode)) {
      out.push_back({path, NotARegularFile(fst.st_mode)});  // never opened
      continue;
    }
    AddFile(path, true, messages, out, skipped);
  }
}

}  // namespace

std::string NotARegularFile(mode_t mode) {
  if (S_ISREG(mode)) return std::string();
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown kind";
  return std::string("not a regular file (") + kind + "); skipped";
}

std::string InputName(const Input& in) {
  std::string name = "'" + in.path + "'";
  if (in.mboxIndex > 0) name += ", message " + std::to_string(in.mboxIndex);
  return name;
}

std::string SkippedSummary(size_t count) {
  return "mimeburst: skipped " + std::to_string(count) + (count == 1 ? " file" : " files") +
         " that did not look like mail (--log-level 4 names them)";
}

std::vector<Input> ExpandInputs(const std::vector<std::string>& paths,
                                std::vector<std::string>* skipped) {
  std::vector<Input> out;
  bool standardInput = false;
  for (const std::string& p : paths) {
    if (p == kStandardInput) {
      out.push_back({p, standardInput ? "standard input is given more than once" : ""});
      standardInput = true;
      continue;
    }
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      out.push_back({p, strerror(errno)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::set<DirId> seen;
      Walk(p, IsMaildirMessages(p), seen, out, skipped);
    } else if (S_ISREG(st.st_mode)) {
      AddFile(p, false, IsMaildirMessages(DirOf(p)), out, skipped);
    } else {
      out.push_back({p, NotARegularFile(st.st_mode)});
    }
  }
  return out;
}

}  // namespace mimeburst
