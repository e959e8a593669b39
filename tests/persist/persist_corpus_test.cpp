// Every message that has parts, of the shared corpus and of our own fixture
// set: saved, read back from its records, and parsed again from its burst note
// file to the same parts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "persist_support.h"

namespace persisttest {
namespace {

// The paths come from the first column of INDEX.tsv, relative to `dir`. An index that cannot be
// opened gives an empty list, which the caller's assertion turns into a failure.
std::vector<std::string> CorpusFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream index(dir + "/INDEX.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line)) {
    // With no tab, `find` gives npos and the whole line is the path; a row "a/b.eml<TAB>12" gives
    // "a/b.eml".
    std::string path = line.substr(0, line.find('\t'));
    if (!path.empty()) out.push_back(dir + "/" + path);
  }
  return out;
}

// What differs between the first parse and the parse of the burst note; empty
// when nothing does.
std::string Compare(NOTE* first, NOTE* again, int32_t count, int32_t countAgain) {
  std::ostringstream os;
  if (count != countAgain) os << "parts " << count << " then " << countAgain << "; ";
  std::vector<PartView> a = PartsOf(first), b = PartsOf(again);
  // The loop below indexes `b` by positions of `a`, so lists of unequal length must end the
  // comparison here.
  if (a.size() != b.size()) return os.str() + "part objects differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FileQueryEqualNames(a[i].file.c_str(), b[i].file.c_str()) != 1)
      os << "part " << i << " file " << a[i].file << " / " << b[i].file << "; ";
    if (a[i].bytes != b[i].bytes) os << "part " << i << " bytes differ; ";
    for (long f : {kFieldType, kFieldSubtype, kFieldContentId, kFieldDescription, kFieldEncoding})
      if (a[i].fields[f] != b[i].fields[f])
        os << "part " << i << " field " << f << " " << a[i].fields[f] << " / " << b[i].fields[f]
           << "; ";
    if (a[i].params != b[i].params) os << "part " << i << " params; ";
    if (a[i].decoded != b[i].decoded) os << "part " << i << " decoded " << b[i].decoded << "; ";
  }
  return os.str();
}

// Problems are gathered per message instead of asserted, so one bad message does not hide those
// after it.
void ExpectRoundTripsThroughBurstNotes(const std::string& dir) {
  std::vector<std::string> files = CorpusFiles(dir);
  ASSERT_FALSE(files.empty());
  LogSetSeverity(6);  // the corpus is full of mail that the parse warns about
  Store store;
  int withParts = 0;
  std::vector<std::string> failures;
  for (const std::string& path : files) {
    std::string bytes = ReadFile(path);
    int32_t count = 0;
    // Starting at -1 makes a save result that was never filled in count as a failure below.
    long rc = -1;
    NOTE* first = store.Burst(bytes, &count, &rc);
    if (first == nullptr) {
      failures.push_back(path + ": not imported");
      continue;
    }
    std::string problem;
    if (rc != 0) problem += "save rc " + std::to_string(rc) + "; ";
    // The records are read into a second object while `first` is still alive, as both descriptions
    // are needed for the comparison.
    NOTE* stored = store.Open(first->NOTEQueryId(Ev()));
    if (stored == nullptr || Describe(stored) != Describe(first)) problem += "records differ; ";
    krtFree(stored);
    // A message without parts is checked through its records only.
    if (count > 0) {
      ++withParts;
      std::string noteFile = Store::NoteFile(first);
      NOTE* again = Store::Reopen(first->NOTEQueryId(Ev()), noteFile);
      int32_t countAgain = MIMENOTEParse(again, noteFile.c_str(), 0);
      problem += Compare(first, again, count, countAgain);
      // Each part found by the second parse must also be locatable alone: a fresh probe is given a
      // handle made from the part's file name, and its header is looked up through the note's
      // handle.
      for (auto& p : PartsOf(again)) {
        NPDATA* probe = dynamic_cast<NPDATA*>(SNPDATANewClass(0, 0)->krtNewInstance(Ev()));
        probe->VQOBJSetHandle(
            Ev(), again->VQOBJQueryHandle(Ev())->HANDLECreatePart(Ev(), p.file.c_str(), 0));
        if (MIMEParseNotePart(again->VQOBJQueryHandle(Ev()), probe) != 0)
          problem += "part header not found; ";
        krtFree(probe);
      }
      krtFree(again);
    }
    if (!problem.empty()) failures.push_back(path + ": " + problem);
    krtFree(first);
  }
  LogSetSeverity(5);
  ::testing::Test::RecordProperty("messages_with_parts", withParts);
  // Without this, a run in which no message had parts would pass having compared none.
  EXPECT_GT(withParts, 0);
  std::string report;
  // At most 30 failures of 400 characters each are printed; the message below still gives the full
  // count.
  for (std::size_t i = 0; i < failures.size() && i < 30; ++i)
    report += failures[i].substr(0, 400) + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << files.size() << " messages:\n"
                                << report;
}

TEST(PersistCorpus, EveryMessageOfOursWithPartsRoundTripsThroughItsBurstNote) {
  ExpectRoundTripsThroughBurstNotes(testsupport::FixtureMailDir());
}

TEST(PersistCorpus, EveryMessageWithPartsRoundTripsThroughItsBurstNote) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectRoundTripsThroughBurstNotes(corpus);
}

}  // namespace
}  // namespace persisttest
