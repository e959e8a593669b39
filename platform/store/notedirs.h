// Where the files of a note lie in ROOT/notes (not part of the store's
// interface).
//
// A note file and its part files lie together in one of the hundred
// directories of ROOT/notes named by the last two digits of the note's id:
// notes/42/00000042.msg, notes/42/00000042.1.txt, notes/07/00001207.msg.
// Notes with successive ids (those that the threads and processes of a burst
// make at the same time) so go to different directories, whose locks the
// kernel takes for every name made or removed, and no directory holds more
// than about a hundredth of the store's names. A store made before the
// directories lies in ROOT/notes itself: its notes are read and saved where
// they are, and only its new notes go to the directories.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "storeutil.h"

namespace mimeburst {

namespace notedirs {

constexpr const char* kNotesName = "notes";  // ROOT/notes
constexpr long kDirs = 100;                  // notes/00 to notes/99

// "42": the name of the directory of ROOT/notes for the note `id`.
inline std::string DirName(long id) {
  char text[8];
  std::snprintf(text, sizeof text, "%02ld", (id < 0 ? -id : id) % kDirs);
  return text;
}

// True for the name of one of those directories ("00" to "99").
inline bool IsDirName(const char* name) noexcept {
  return name != nullptr && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
         name[2] == '\0';
}

// The directory of the files of a new note `id` in `notesDir` (ROOT/notes).
inline std::string NewNoteDir(const std::string& notesDir, long id) {
  return notesDir + "/" + DirName(id);
}

// The directory that the files of note `id` lie in: `notesDir` itself for a
// note of an older store, whose note file (or the note file that a save kept
// aside, <id>.msg.prev) lies there, else its directory. Two looks at the
// file system: for the work on a note whose place its records do not give.
inline std::string NoteDirOf(const std::string& notesDir, long id) {
  char base[40];
  std::snprintf(base, sizeof base, "/%08ld.msg", id);
  struct stat st;
  const std::string flat = notesDir + base;
  if (lstat(flat.c_str(), &st) == 0 || lstat((flat + ".prev").c_str(), &st) == 0) return notesDir;
  return NewNoteDir(notesDir, id);
}

// The notes directory (ROOT/notes) of `dir`, the directory that the note
// file of note `id` lies in: `dir` itself when it is named "notes", its
// parent when `dir` is the note's directory in it; "" when it is neither.
inline std::string NotesDirOf(const std::string& dir, long id) {
  const std::size_t slash = dir.rfind('/');
  const std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (base == kNotesName) return dir;
  if (slash == std::string::npos || base != DirName(id)) return std::string();
  const std::string parent = dir.substr(0, slash);
  const std::size_t up = parent.rfind('/');
  return (up == std::string::npos ? parent : parent.substr(up + 1)) == kNotesName ? parent
                                                                                  : std::string();
}

// Calls fn(sub, name) for each name in `notesDir` (sub "") and then for each
// name in each of its note directories (sub "42"), in the order of their
// names; the note directories themselves, "." and ".." are not passed. One
// read of each directory. Stops at the first call that returns true and
// returns whether one did.
template <class Fn>
bool ForEachName(const std::string& notesDir, Fn&& fn) {
  DIR* d = opendir(notesDir.c_str());
  if (d == nullptr) return false;
  bool dirs[kDirs] = {};
  const std::string top;
  bool stop = false;
  while (!stop) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (IsDirName(e->d_name) && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      dirs[(e->d_name[0] - '0') * 10 + (e->d_name[1] - '0')] = true;
      continue;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    stop = fn(top, e->d_name);
  }
  closedir(d);
  for (long n = 0; n < kDirs && !stop; ++n) {
    if (!dirs[n]) continue;
    const std::string sub = DirName(n);
    DIR* s = opendir((notesDir + "/" + sub).c_str());  // fails for a file of such a name
    if (s == nullptr) continue;
    while (!stop) {
      const dirent* e = readdir(s);
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      stop = fn(sub, e->d_name);
    }
    closedir(s);
  }
  return stop;
}

// Makes the note directory `dir` of a notes directory (0700) when it is
// missing, and makes its name durable: the notes directory is synced, by the
// process that made it and by one whose mkdir met it made meanwhile (whose
// maker may not have synced it yet). 0 or an errno value.
inline int MakeNoteDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return errno;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return storeutil::SyncDirChecked(storeutil::DirOf(dir));
}

}  // namespace notedirs

}  // namespace mimeburst
