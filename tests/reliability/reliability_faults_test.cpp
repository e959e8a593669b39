// Failures of what the library stands on: for every kind of platform fault and
// every point at which it can strike, a whole parse (with the save at its end)
// ends in order, leaves no file open and no temporary file behind, and loses
// nothing: a later parse without faults gives the same parts as one that never
// met a fault, and a note stored before keeps its files byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace rel {
namespace {

std::string Base64Of(const std::string& raw) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<uint8_t>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<uint8_t>(raw[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < raw.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? k[v & 63] : '=';
    if ((col += 4) == 76) {
      out += '\n';
      col = 0;
    }
  }
  return out + "\n";
}

// Binary content long enough that the note takes several reads of the scanner
// and the part several writes.
std::string Payload() {
  std::string raw;
  for (int i = 0; i < 12000; ++i) raw += static_cast<char>((i * 7 + i / 251) & 0xff);
  return raw;
}

std::string Multipart() {
  return "From: Alice <alice@example.org>\n"
         "To: bob@example.org\n"
         "Subject: Faults\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\n"
         "\n"
         "--b1\n"
         "Content-Type: text/plain\n"
         "\n"
         "Hello there\n"
         "--b1\n"
         "Content-Type: application/pdf\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" +
         Base64Of(Payload()) +
         "--b1\n"
         "Content-Type: text/plain\n"
         "Content-Transfer-Encoding: quoted-printable\n"
         "\n"
         "caf=C3=A9 =3D ok=\n"
         " soft\n"
         "--b1--\n";
}

std::string SinglePart() {
  return "From: Carol <carol@example.org>\n"
         "Subject: One part\n"
         "Content-Type: image/png\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" +
         Base64Of(Payload());
}

struct Kind {
  const char* name;
  int32_t PlatformFaults::*field;
};

const Kind kKinds[] = {
    {"store read", &PlatformFaults::failStoreReadNth},
    {"store open", &PlatformFaults::failStoreOpenNth},
    {"file open", &PlatformFaults::failFileOpenNth},
    {"file write", &PlatformFaults::failFileWriteNth},
    {"file close", &PlatformFaults::failFileCloseNth},
    {"store copy", &PlatformFaults::failStoreCopyNth},
    {"temp dir", &PlatformFaults::failTempDir},
};

PlatformFaults Plan(const Kind& k, int32_t n) {
  PlatformFaults f;
  f.*k.field = n;
  return f;
}

size_t Complaints(const testsupport::LogCapture& log) {
  return log.Texts(4).size() + log.Texts(5).size();
}

// Files of a note in the store: the note file and its part files, nothing else
// (no temporary file of a rewrite or a copy).
std::string StrayNoteFiles(const Store& store) {
  static const std::regex kNoteFile(R"(\d\d/\d{8}(\.\d+)?\.[A-Za-z0-9]+)");
  std::string out;
  for (const std::string& name : Names(store.Files()))
    if (!std::regex_match(name, kNoteFile) || name.find(".tmp") != std::string::npos)
      out += " stray file " + name + ";";
  return out;
}

struct Message {
  const char* name;
  std::string (*text)();
};
const Message kMessages[] = {{"multipart", &Multipart}, {"single part", &SinglePart}};
void PrintTo(const Message& m, std::ostream* os) { *os << m.name; }

class Faults : public ::testing::TestWithParam<Message> {
 protected:
  void SetUp() override {
    Store control;
    testsupport::LogCapture log(4);
    expected_ = ParseMessage(control, GetParam().text());
    baseComplaints_ = Complaints(log);
    ASSERT_GT(expected_.result, 0);
    ASSERT_FALSE(expected_.parts.empty());
  }
  Outcome expected_;
  size_t baseComplaints_ = 0;
};

TEST_P(Faults, EveryFaultOnAFreshNoteEndsInOrderAndLosesNothing) {
  const std::string message = GetParam().text();
  for (const Kind& k : kKinds) {
    int clean = 0;
    for (int32_t n = 1; n <= 400 && clean < 4; ++n) {
      const std::string where = std::string(k.name) + " #" + std::to_string(n);
      const int fds = testsupport::OpenFdCount();
      Store store;
      NOTE* note = store.Import(message);
      ASSERT_NE(note, nullptr);
      const std::string file = NoteFileOf(note);
      const long id = note->NOTEQueryId(Ev());
      const int handles = FileQueryOpenCount();

      int32_t result;
      std::vector<std::string> parts;
      size_t complaints;
      std::string dump;
      {
        // REL_DUMP=1 adds the whole log of the faulted parse to a failure.
        testsupport::LogCapture log(getenv("REL_DUMP") != nullptr ? 3 : 4);
        PlatformFaults plan = Plan(k, n);
        PlatformSetFaults(&plan);
        result = MIMENOTEParse(note, file.c_str(), 0);
        PlatformSetFaults(nullptr);
        parts = PartsOf(note);
        complaints = Complaints(log);
        if (getenv("REL_DUMP") != nullptr) dump = log.Dump();
      }
      krtFree(note);

      std::string problems;
      if (result < -1 || result > expected_.result)
        problems += " result " + std::to_string(result) + ";";
      if (FileQueryOpenCount() != handles) problems += " file handle left open;";
      const auto temps = TakeTempFiles();
      if (!temps.empty()) problems += " temporary files left: " + Join(temps) + ";";
      problems += StrayNoteFiles(store);
      if (!testsupport::FileExists(file)) problems += " note file lost;";

      // What was stored survives: parsing the note file again without faults
      // gives the parts of a parse that never failed, and so does the parse
      // after that (of the note as that parse left it).
      for (int round = 1; round <= 2; ++round) {
        NOTE* again = store.Reopen(id, file);
        ASSERT_NE(again, nullptr);
        int32_t againResult = MIMENOTEParse(again, file.c_str(), 0);
        std::vector<std::string> againParts = PartsOf(again);
        krtFree(again);
        const std::string which = round == 1 ? " parse" : " second parse";
        if (againResult != expected_.result)
          problems += which + " after the fault gives " + std::to_string(againResult) + ";";
        if (againParts != expected_.parts)
          problems += which + " after the fault gives other parts: " + Join(againParts) + ";";
      }
      Store::CloseCatalogs();
      if (testsupport::OpenFdCount() != fds) problems += " descriptor left open;";
      if (!problems.empty()) {
        ADD_FAILURE() << where << ":" << problems << "\n" << dump;
        break;  // one report per kind
      }

      const bool unharmed =
          result == expected_.result && parts == expected_.parts && complaints == baseComplaints_;
      clean = unharmed ? clean + 1 : 0;
      if (k.field == &PlatformFaults::failTempDir) break;  // a switch, not a count
    }
  }
}

TEST_P(Faults, EveryFaultOnAStoredNoteLeavesItsFilesAsTheyWere) {
  Store store;
  Outcome first = ParseMessage(store, GetParam().text());
  ASSERT_EQ(first.parts, expected_.parts);
  const auto before = store.Files();
  ASSERT_GT(before.size(), 1u) << "the note was not burst";

  for (const Kind& k : kKinds) {
    int clean = 0;
    for (int32_t n = 1; n <= 400 && clean < 4; ++n) {
      const std::string where = std::string(k.name) + " #" + std::to_string(n);
      Store::CloseCatalogs();
      const int fds = testsupport::OpenFdCount();
      NOTE* note = store.Reopen(first.id, first.noteFile);
      ASSERT_NE(note, nullptr);
      const int handles = FileQueryOpenCount();
      int32_t result;
      std::vector<std::string> parts;
      size_t complaints;
      {
        testsupport::LogCapture log(4);
        PlatformFaults plan = Plan(k, n);
        PlatformSetFaults(&plan);
        result = MIMENOTEParse(note, first.noteFile.c_str(), 0);
        PlatformSetFaults(nullptr);
        parts = PartsOf(note);
        complaints = Complaints(log);
      }
      krtFree(note);
      std::string problems;
      if (result < -1) problems += " result " + std::to_string(result) + ";";
      if (FileQueryOpenCount() != handles) problems += " file handle left open;";
      Store::CloseCatalogs();
      if (testsupport::OpenFdCount() != fds) problems += " descriptor left open;";
      const auto temps = TakeTempFiles();
      if (!temps.empty()) problems += " temporary files left: " + Join(temps) + ";";
      const auto after = store.Files();
      if (Names(after) != Names(before))
        problems += " files now: " + Join(Names(after)) + ";";
      else if (after != before)
        problems += " a stored file changed;";
      if (!problems.empty()) {
        ADD_FAILURE() << where << ":" << problems;
        break;
      }

      const bool unharmed =
          result == expected_.result && parts == expected_.parts && complaints == baseComplaints_;
      clean = unharmed ? clean + 1 : 0;
      if (k.field == &PlatformFaults::failTempDir) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, Faults, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<Message>& p) {
                           std::string s = p.param.name;
                           for (char& c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

// The first fault of each kind is reported with the message of the step that
// met it, and the parse still gives a result. A fault that leaves a part short
// keeps the note from being saved.
TEST(FaultMessages, TheFirstFaultOfEachKindIsLoggedByTheStepThatMetIt) {
  const char* kNotSaved =
      "MIMEParseMultiPartBody: note not read or written completely; not saving it";
  struct Case {
    Kind kind;
    int32_t n;
    const char* logged;  // prefix of a message at level 4 or 5; null: no step meets it
    const char* also;    // another message, or null
    int32_t result;      // -2: any result
  };
  const Case cases[] = {
      {kKinds[0], 1, "LexYY  MailStoreRead in scanner failed", kNotSaved, -2},
      {kKinds[1], 1, "MIMEBeginParse: can't open note file ",
       "MIMEParse: can't initialize parse for file ", 0},
      {kKinds[2], 2, "MIMEParseMultiPartBody: can't open body part file ", kNotSaved,
       3},  // #1: the note
      {kKinds[3], 1, "MIMEParseMultiPartBody: final body part buffer fwrite failed", kNotSaved, 3},
      {kKinds[4], 1, "MIMEParseMultiPartBody: can't close body part file ", kNotSaved, 3},
      // A fresh note's parts are decoded while they are copied from it, so
      // neither its parse nor its save copies a file.
      {kKinds[5], 1, nullptr, nullptr, 3},
      {kKinds[6], 1, "MIMEParseMultiPartBody: can't make a body part file name; part dropped",
       kNotSaved, 0},
  };
  for (const Case& c : cases) {
    Store store;
    const std::string message = Multipart();
    NOTE* note = store.Import(message);
    ASSERT_NE(note, nullptr);
    const std::string file = NoteFileOf(note);
    testsupport::LogCapture log(4);
    PlatformFaults plan = Plan(c.kind, c.n);
    PlatformSetFaults(&plan);
    int32_t result = MIMENOTEParse(note, file.c_str(), 0);
    PlatformSetFaults(nullptr);
    krtFree(note);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.HasPrefix(c.logged)) << c.kind.name << "\n" << log.Dump();
    } else {
      EXPECT_FALSE(log.HasPrefix(kNotSaved)) << c.kind.name << "\n" << log.Dump();
    }
    if (c.also != nullptr) {
      EXPECT_TRUE(log.HasPrefix(c.also)) << c.kind.name << "\n" << log.Dump();
    }
    if (c.result != -2) {
      EXPECT_EQ(result, c.result) << c.kind.name;
    }
    if (c.also == kNotSaved) {
      EXPECT_EQ(testsupport::ReadFile(file), message) << c.kind.name << ": the note file changed";
    }
  }
}

// A note that is not saved says why: the refusal is followed by the first
// cause of the incomplete parse, which a later fault does not replace.
TEST(FaultMessages, TheRefusalToSaveNamesTheFirstCause) {
  struct Case {
    const char* name;
    int32_t PlatformFaults::*first;
    int32_t PlatformFaults::*second;  // or null
    const char* cause;
  };
  const Case cases[] = {
      {"store read", &PlatformFaults::failStoreReadNth, nullptr, "a read of the note file failed"},
      {"file close", &PlatformFaults::failFileCloseNth, nullptr, "a part file could not be closed"},
      // The first part's last write fails, then its close.
      {"file write, then close", &PlatformFaults::failFileWriteNth,
       &PlatformFaults::failFileCloseNth, "a write to a part file failed"},
  };
  for (const Case& c : cases) {
    Store store;
    NOTE* note = store.Import(Multipart());
    ASSERT_NE(note, nullptr);
    const std::string file = NoteFileOf(note);
    testsupport::LogCapture log(4);
    PlatformFaults plan;
    plan.*c.first = 1;
    if (c.second != nullptr) plan.*c.second = 1;
    PlatformSetFaults(&plan);
    (void)MIMENOTEParse(note, file.c_str(), 0);
    PlatformSetFaults(nullptr);
    krtFree(note);
    (void)TakeTempFiles();
    EXPECT_TRUE(
        log.Has("MIMEParseMultiPartBody: note not read or written completely; not saving it", 5))
        << c.name << "\n"
        << log.Dump();
    EXPECT_TRUE(log.Has(std::string("MIMEParseMultiPartBody: first cause: ") + c.cause, 5))
        << c.name << "\n"
        << log.Dump();
  }
}

}  // namespace
}  // namespace rel
