// Every message of the shared corpus of real mail, and of our own fixture set,
// parses in order: a result of -1 or more, no file left open, and no temporary
// file that is not the data of a part recorded for the note.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

#include "prse_support.h"

namespace prse {
namespace {

void Walk(const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : testsupport::ListDir(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Walk(path, out);
    else if (S_ISREG(st.st_mode) && name != "INDEX.tsv" && name != "SOURCES.md")
      out->push_back(path);
  }
}

class PrseCorpus : public StoreTest {
 protected:
  void ExpectEveryMessageParsesInOrder(const std::string& corpus);
};

void PrseCorpus::ExpectEveryMessageParsesInOrder(const std::string& corpus) {
  // INDEX.tsv lists the messages; without it every file is taken.
  std::vector<std::string> files;
  std::istringstream listing(testsupport::ReadFile(corpus + "/INDEX.tsv"));
  std::string line;
  std::getline(listing, line);  // column names
  while (std::getline(listing, line))
    if (!line.empty()) files.push_back(corpus + "/" + line.substr(0, line.find('\t')));
  if (files.empty()) Walk(corpus, &files);
  ASSERT_FALSE(files.empty());

  const char* tempDir = FileQueryTempDir();
  ASSERT_NE(tempDir, nullptr);
  int fds = -1;
  int32_t handles = FileQueryOpenCount();
  long invalid = 0, parts = 0;
  std::vector<std::string> failures;
  M_MIME* cls = MIMENewClass(0, 0);
  for (const std::string& path : files) {
    NOTE* note = Import(testsupport::ReadFile(path));
    if (note == nullptr) {
      failures.push_back(path + ": import failed");
      continue;
    }
    std::string noteFile = NoteFileOf(note);
    MIME* m = cls->MIMECreate(Ev(), note);
    short result;
    std::vector<testsupport::LogLine> severe;
    {
      testsupport::LogCapture log(5);
      result = MIMEParse(m, noteFile.c_str(), 0);
      for (auto& l : log.Lines())
        if (l.source == "MIMEPRSE") severe.push_back(l);
    }
    if (result < -1) failures.push_back(path + ": result " + std::to_string(result));
    for (auto& l : severe) failures.push_back(path + ": level 5: " + l.text);
    invalid += result == -1;
    if (result > 0) parts += result;
    if (FileQueryOpenCount() != handles)
      failures.push_back(path + ": a file was left open (handles " +
                         std::to_string(FileQueryOpenCount()) + " for " + std::to_string(handles) +
                         ")");

    // Every file in the temporary directory must be the data of a part of this note.
    std::vector<std::string> partFiles;
    for (long i = 0; i < note->VQOBJQueryChildCount(Ev()); ++i) {
      VQOBJ* index = note->VQOBJQueryChild(Ev(), i);
      auto* d =
          index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(Ev())) : nullptr;
      long size = 0;
      const char* f = d != nullptr ? d->NPDATAQueryFile(Ev(), &size, nullptr) : nullptr;
      if (f != nullptr) partFiles.push_back(f);
    }
    for (const std::string& name : testsupport::ListDir(tempDir)) {
      std::string full = std::string(tempDir) + "/" + name;
      bool recorded = std::any_of(partFiles.begin(), partFiles.end(), [&](const std::string& f) {
        return FileQueryEqualNames(f.c_str(), full.c_str()) == 1;
      });
      if (!recorded) failures.push_back(path + ": stray temporary file " + name);
      FileDelete(full.c_str());  // the next note starts from an empty directory
    }
    krtFree(m);
    krtFree(note);
    // The store keeps its database open from the first save on, and the
    // writers' lock of the store while an imported note is not saved yet;
    // once the note is gone no descriptor may stay behind.
    if (fds < 0) fds = testsupport::OpenFdCount();
    if (testsupport::OpenFdCount() != fds)
      failures.push_back(path + ": a descriptor was left open (" +
                         std::to_string(testsupport::OpenFdCount()) + " for " +
                         std::to_string(fds) + ")");
  }
  std::cout << files.size() << " messages, " << invalid << " invalid, " << parts << " parts\n";
  std::string report;
  for (size_t i = 0; i < failures.size() && i < 50; ++i) report += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " problems:\n" << report;
}

TEST_F(PrseCorpus, EveryMessageOfOursParsesInOrder) {
  ExpectEveryMessageParsesInOrder(testsupport::FixtureMailDir());
}

TEST_F(PrseCorpus, EveryMessageParsesInOrder) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectEveryMessageParsesInOrder(corpus);
}

}  // namespace
}  // namespace prse
