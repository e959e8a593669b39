// The parse without a store: a message from memory, a file descriptor (a
// file and a pipe) and a file into the same note tree, the part files in the
// caller's directory or the temporary one, the parts handed on as streams,
// the options' limits, a failing source, and a subclass's own handlers.
// Linked with the MIME library alone: no store is there to fall back on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const char kMessage[] =
    "From: Ann Example <ann@example.org>\n"
    "To: bob@example.net\n"
    "Subject: =?utf-8?q?Caf=C3=A9?= report\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "preamble\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Caf=C3=A9 at ten=\n"
    " sharp\n"
    "--b1\n"
    "Content-Type: application/octet-stream; name=\"00000001.2.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment; filename=\"00000001.2.bin\"\n"
    "\n"
    "AAECAwQ=\n"
    "--b1--\n";

// One part as the note holds it.
struct Part {
  std::string type;
  std::string file;
  std::string bytes;
};

struct Parsed {
  int32_t count = 0;
  std::string subject;
  std::string from;
  std::vector<Part> parts;
  long incomplete = 0;
};

Parsed Walk(Environment* ev, NOTE* note, int32_t count) {
  Parsed r;
  r.count = count;
  if (const char* s = note->NOTEQueryDecodedSubject(ev)) r.subject = s;
  if (auto* a = dynamic_cast<VQADDR*>(note->NPHEADERQueryFirstItem(ev, kListFrom))) {
    char* text = a->VQADDRQueryText(ev);
    r.from = text != nullptr ? text : "";
    std::free(text);
  }
  for (long i = 0; i < note->VQOBJQueryChildCount(ev); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data = index ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (data == nullptr) continue;
    Part p;
    p.type = std::string(data->NPHEADERQueryField(ev, kFieldType)) + "/" +
             data->NPHEADERQueryField(ev, kFieldSubtype);
    const char* file = data->NPDATAQueryFile(ev, nullptr, nullptr);
    p.file = file != nullptr ? file : "";
    p.bytes = ReadFile(p.file);
    r.parts.push_back(p);
  }
  r.incomplete = note->NOTEQueryIncomplete(ev);
  return r;
}

// A parse of a fresh note through a plain MIME object.
class MimeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    note = new NOTE;
    mime = MIMENewClass(0, 0)->MIMECreate(ev, note);
  }
  void TearDown() override {
    krtFree(mime);
    krtFree(note);
  }
  void Fresh() {
    TearDown();
    SetUp();
  }

  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = nullptr;
  MIME* mime = nullptr;
  TempDir dir;
};

TEST_F(MimeSourceTest, NoStoreIsLinked) {
  // Nothing keeps notes: a save of one is a no-op that says so with 0.
  EXPECT_EQ(NOTEQueryKeeper(), nullptr);
  EXPECT_EQ(note->VQOBJSave(ev), 0);
}

TEST_F(MimeSourceTest, EveryInputGivesTheSameTree) {
  WriteFile(dir / "in.eml", kMessage);
  const std::string message = kMessage;
  struct Row {
    const char* name;
    std::function<int32_t(MIME*, const MIMEParseOptions*)> parse;
  };
  const Row rows[] = {
      {"memory",
       [&](MIME* m, const MIMEParseOptions* o) {
         return MIMEParseMemory(m, message.data(), message.size(), o);
       }},
      {"file",
       [&](MIME* m, const MIMEParseOptions* o) {
         return MIMEParseFile(m, (dir / "in.eml").c_str(), o);
       }},
      {"descriptor of a file, read from its position",
       [&](MIME* m, const MIMEParseOptions* o) {
         int fd = open((dir / "in.eml").c_str(), O_RDONLY);
         EXPECT_GE(fd, 0);
         int32_t n = MIMEParseFd(m, fd, o);
         EXPECT_EQ(close(fd), 0);  // still the caller's
         return n;
       }},
      {"pipe, which cannot seek",
       [&](MIME* m, const MIMEParseOptions* o) {
         int fds[2];
         EXPECT_EQ(pipe(fds), 0);
         std::thread writer([&] {
           for (size_t at = 0; at < message.size();) {
             ssize_t n = write(fds[1], message.data() + at, message.size() - at);
             if (n <= 0) break;
             at += static_cast<size_t>(n);
           }
           close(fds[1]);
         });
         int32_t n = MIMEParseFd(m, fds[0], o);
         writer.join();
         close(fds[0]);
         return n;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    std::string parts = dir / (std::string("parts-") + std::to_string(&row - rows));
    mkdir(parts.c_str(), 0700);
    MIMEParseOptions o;
    o.partDirectory = parts.c_str();
    Parsed r = Walk(ev, note, row.parse(mime, &o));
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.subject, "Café report");
    EXPECT_EQ(r.from, "\"Ann Example\" <ann@example.org>");
    EXPECT_EQ(r.incomplete, 0);
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].type, "text/plain");
    EXPECT_EQ(r.parts[0].bytes, "Café at ten sharp");
    // A filename that would name a stored part of a store's note is only a
    // name here: the part is read from the message and decoded.
    EXPECT_EQ(r.parts[1].type, "application/octet-stream");
    EXPECT_EQ(r.parts[1].bytes, std::string("\0\1\2\3\4", 5));
    for (const Part& p : r.parts) EXPECT_EQ(p.file.rfind(parts + "/", 0), 0u) << p.file;
    EXPECT_EQ(ListDir(parts).size(), 2u);
  }
  // The caller's part files outlive the note.
  krtFree(note);
  note = nullptr;
  EXPECT_EQ(ListDir(dir / "parts-0").size(), 2u);
}

TEST_F(MimeSourceTest, TemporaryPartFilesGoWithTheNote) {
  const std::string message = kMessage;
  Parsed r = Walk(ev, note, MIMEParseMemory(mime, message.data(), message.size(), nullptr));
  ASSERT_EQ(r.parts.size(), 2u);
  for (const Part& p : r.parts) EXPECT_TRUE(FileExists(p.file)) << p.file;
  krtFree(mime);
  mime = nullptr;
  krtFree(note);
  note = nullptr;
  for (const Part& p : r.parts) EXPECT_FALSE(FileExists(p.file)) << p.file;
}

TEST_F(MimeSourceTest, EachPartIsHandedOnAsAStream) {
  struct Seen {
    std::vector<std::string> sections;
    std::vector<std::string> bytes;
  } seen;
  MIMEParseOptions o;
  o.context = &seen;
  o.onPart = [](Environment* e, NPDATA* part, MIMEPartStream* in, void* context) -> long {
    auto* s = static_cast<Seen*>(context);
    s->sections.push_back(part->NPDATAQuerySection(e));
    std::string got;
    char buffer[3];  // small reads: the stream goes on where it stopped
    for (long n; (n = in->MIMEPartStreamRead(buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
    s->bytes.push_back(got);
    return 0;
  };
  const std::string message = kMessage;
  EXPECT_EQ(MIMEParseMemory(mime, message.data(), message.size(), &o), 2);
  EXPECT_EQ(seen.sections, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.bytes,
            (std::vector<std::string>{"Café at ten sharp", std::string("\0\1\2\3\4", 5)}));
}

TEST_F(MimeSourceTest, OptionsLimitThePartsAndTheHeader) {
  const std::string message = kMessage;
  MIMEParseOptions o;
  o.partLimit = 1;
  Parsed r = Walk(ev, note, MIMEParseMemory(mime, message.data(), message.size(), &o));
  EXPECT_EQ(r.count, 2);  // counted past the limit, not kept
  EXPECT_EQ(r.parts.size(), 1u);

  Fresh();
  o = MIMEParseOptions();
  o.headerLimit = 40;
  MIMEParseMemory(mime, message.data(), message.size(), &o);
  // The header held stops near the limit; the message's is over 150 bytes.
  EXPECT_LT(note->NPHEADERQueryFieldLength(ev, kFieldFullHeader), 50);
  EXPECT_EQ(note->NOTEQueryWholeNoteFile(ev), 1);
}

TEST_F(MimeSourceTest, BadInputIsSaidAndLeavesNothing) {
  const std::string noFrom = "Subject: no sender\n\nbody\n";
  EXPECT_EQ(MIMEParseMemory(mime, noFrom.data(), noFrom.size(), nullptr), -1);
  Fresh();
  EXPECT_EQ(MIMEParseFile(mime, (dir / "missing.eml").c_str(), nullptr), 0);
  EXPECT_EQ(MIMEParseFd(mime, -1, nullptr), 0);
  EXPECT_EQ(MIMEParseFromSource(mime, nullptr, nullptr), 0);
  EXPECT_EQ(FileQueryOpenCount(), 0);
}

// A source whose reads fail after the header: the parse is incomplete, says
// so, and keeps no part file.
class FailingSource : public MIMEMemorySource {
 public:
  FailingSource(const std::string& m, size_t failAt)
      : MIMEMemorySource(m.data(), m.size()), failAt_(failAt) {}
  long MIMESourceRead(char* buffer, long max) noexcept override {
    if (max > 16) max = 16;
    if (read_ >= failAt_) return -1;
    long n = MIMEMemorySource::MIMESourceRead(buffer, max);
    read_ += static_cast<size_t>(n);
    return n;
  }
  long MIMESourceRewind() noexcept override {
    read_ = 0;
    return MIMEMemorySource::MIMESourceRewind();
  }
  long MIMESourceClose() noexcept override {
    ++closed;
    return 0;
  }
  int closed = 0;

 private:
  size_t failAt_;
  size_t read_ = 0;
};

TEST_F(MimeSourceTest, AFailedReadMakesTheParseIncomplete) {
  const std::string message = kMessage;
  std::string parts = dir / "parts";
  mkdir(parts.c_str(), 0700);
  MIMEParseOptions o;
  o.partDirectory = parts.c_str();
  FailingSource source(message, message.find("AAEC"));
  testsupport::LogCapture log(5);
  MIMEParseFromSource(mime, &source, &o);
  EXPECT_EQ(note->NOTEQueryIncomplete(ev), 1);
  EXPECT_EQ(source.closed, 1);
  EXPECT_TRUE(log.HasPrefix("MIMEParseMultiPartBody: note not read or written completely"));
  EXPECT_EQ(ListDir(parts).size(), 0u);
}

// A subclass sees the fields through its own handlers, as in a store's parse.
class Watcher : public MIME {
 public:
  long MIMEProcessSubject(Environment* e, const char* value) noexcept override {
    subjects.push_back(value);
    return MIME::MIMEProcessSubject(e, value);
  }
  // The note stays the test's: MIMEInitialize would free it.
  void Forget() { note = nullptr; }
  std::vector<std::string> subjects;
};

TEST_F(MimeSourceTest, ASubclassSeesTheFieldsThroughItsHandlers) {
  auto* w = new Watcher;
  w->MIMEInitialize(ev, note);
  const std::string message = kMessage;
  EXPECT_EQ(MIMEParseMemory(w, message.data(), message.size(), nullptr), 2);
  EXPECT_EQ(w->subjects, (std::vector<std::string>{" =?utf-8?q?Caf=C3=A9?= report"}));
  EXPECT_EQ(Walk(ev, note, 2).subject, "Café report");
  w->Forget();
  krtFree(w);
}

}  // namespace
