// Mail that is large where a server does not expect it: many parts, many
// header fields, huge values and lines, long boundaries, deep nesting, tokens
// at the scanner's bound. Each case parses to the result the parser promises,
// and a case four times the size takes about four times as long (a step that is
// quadratic in the size would take sixteen).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "LEXYY.h"
#include "reliability_support.h"

using namespace mimeburst;

namespace rel {
namespace {

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

const char kFrom[] = "From: Alice <alice@example.org>\n";

std::string ManyParts(size_t n) {
  std::string m = std::string(kFrom) + "Content-Type: multipart/mixed; boundary=\"p\"\n\n";
  for (size_t i = 0; i < n; ++i) m += "--p\n\npart " + std::to_string(i) + "\n";
  return m + "--p--\n";
}

// A field name for each number, in letters (a digit would end the name).
std::string Letters(size_t i) {
  std::string s;
  do {
    s += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return s;
}

std::string ManyFields(size_t n) {
  std::string m = kFrom;
  for (size_t i = 0; i < n; ++i) m += "X-Field-" + Letters(i) + ": value\n";
  return m + "\nbody\n";
}

// One Subject value of about n bytes, folded every 1000 characters.
std::string HugeValue(size_t n) {
  std::string m = std::string(kFrom) + "Subject: ";
  std::string chunk(999, 's');
  for (size_t done = 0; done < n; done += 1000) m += chunk + "\n ";
  return m + "end\n\nbody\n";
}

// A body that is one line of n bytes without a line end.
std::string LongLine(size_t n) {
  std::string m = std::string(kFrom) + "Content-Type: text/plain\n\n";
  for (size_t i = 0; i < n; ++i) m += static_cast<char>('a' + i % 26);
  return m;
}

std::string Boundary() {
  std::string b;
  for (int i = 0; i < 10000; ++i) b += static_cast<char>('a' + i % 26);
  return b;
}

std::string LongBoundary(size_t n) {
  const std::string b = Boundary();
  std::string m = std::string(kFrom) + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n";
  for (size_t i = 0; i < n; ++i) m += "--" + b + "\n\npart " + std::to_string(i) + "\n";
  return m + "--" + b + "--\n";
}

// Multipart parts nested n deep, each with a boundary of its own.
std::string Nested(size_t n) {
  std::string m = std::string(kFrom) + "Content-Type: multipart/mixed; boundary=\"b0\"\n\n";
  for (size_t i = 1; i <= n; ++i)
    m += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" +
         std::to_string(i) + "\"\n\n";
  m += "--b" + std::to_string(n) + "\nContent-Type: text/plain\n\ndeepest\n";
  for (size_t i = n + 1; i-- > 0;) m += "--b" + std::to_string(i) + "--\n";
  return m;
}

struct Case {
  const char* name;
  std::string (*make)(size_t);
  size_t size;        // the larger run; the smaller is a quarter of it
  size_t kibPerUnit;  // memory that each unit (a part) may hold in the note's objects
  // Checks the outcome of the larger run.
  std::function<void(Store&, const Outcome&, size_t)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<Case> {};

TEST_P(Limits, ParsesToTheRightResultInTimeProportionalToTheSize) {
  const Case& c = GetParam();
  // The parse is measured here, and every part and header byte it reads is
  // checked in the records: the store's limits on what one message may make
  // are lifted.
  MailStoreSetHeaderLimit(0);
  MailStoreSetPartLimit(0);
  const size_t small = c.size / 4;
  double tSmall = 1e9, tLarge = 0;
  {
    const std::string m = c.make(small);
    for (int i = 0; i < 2; ++i) {  // the faster of two, against start-up noise
      Store store;
      tSmall = std::min(tSmall, Seconds([&] { ParseMessage(store, m); }));
    }
  }
  Store store;
  const std::string m = c.make(c.size);
  const long rssBefore = MaxRssKiB();
  Outcome o;
  tLarge = Seconds([&] {
    NOTE* note = store.Import(m);
    ASSERT_NE(note, nullptr);
    o.noteFile = NoteFileOf(note);
    o.id = note->NOTEQueryId(Ev());
    o.result = MIMENOTEParse(note, o.noteFile.c_str(), 0);
    o.parts.push_back(std::to_string(note->VQOBJQueryChildCount(Ev())));
    krtFree(note);
  });
  const long grownMiB = (MaxRssKiB() - rssBefore) / 1024;
  c.check(store, o, c.size);
  EXPECT_LT(tLarge, 10 * tSmall + 0.5) << c.name << ": " << small << " took " << tSmall << " s, "
                                       << c.size << " took " << tLarge << " s";
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed memory
  // The input is held a few times over (the message, the note's copy of its
  // header, the part files); never a multiple of it per part or field.
  EXPECT_LT(grownMiB, 64 + static_cast<long>(m.size() >> 20) * 12 +
                          static_cast<long>(c.kibPerUnit * c.size / 1024))
      << c.name;
#else
  (void)grownMiB;
#endif
  EXPECT_TRUE(TakeTempFiles().empty());
  MailStoreSetHeaderLimit(kMailStoreDefaultHeaderLimit);
  MailStoreSetPartLimit(kMailStoreDefaultPartLimit);
}

// Without a part limit every part is stored, and the count is the real one
// past the 32767 of MIMEParse's short.
void CheckParts(Store&, const Outcome& o, size_t n) {
  EXPECT_EQ(o.result, static_cast<int32_t>(n));
  EXPECT_EQ(o.parts[0], std::to_string(n));
}

void CheckFields(Store& store, const Outcome& o, size_t n) {
  EXPECT_EQ(o.result, 1);
  NOTE* note = store.session()->MailStoreOpenNote(Ev(), o.id);
  ASSERT_NE(note, nullptr);
  const std::string unknown = Str(note->NPHEADERQueryField(Ev(), kFieldUnknown));
  size_t count = 0;
  for (size_t at = unknown.find("X-Field-"); at != std::string::npos;
       at = unknown.find("X-Field-", at + 1))
    ++count;
  EXPECT_EQ(count, n) << unknown.substr(0, 300);
  EXPECT_NE(unknown.find("X-Field-" + Letters(n - 1) + ": value"), std::string::npos);
  krtFree(note);
}

void CheckValue(Store& store, const Outcome& o, size_t n) {
  EXPECT_EQ(o.result, 1);
  NOTE* note = store.session()->MailStoreOpenNote(Ev(), o.id);
  ASSERT_NE(note, nullptr);
  const std::string subject = Str(note->NPHEADERQueryField(Ev(), kFieldSubject));
  EXPECT_GE(subject.size(), n - n / 500);
  EXPECT_EQ(subject.substr(subject.size() - 3), "end");
  krtFree(note);
}

void CheckLine(Store& store, const Outcome& o, size_t n) {
  EXPECT_EQ(o.result, 1);
  NOTE* note = store.session()->MailStoreOpenNote(Ev(), o.id);
  ASSERT_NE(note, nullptr);
  std::vector<std::string> parts = PartsOf(note);
  krtFree(note);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size(), std::string("text/plain:").size() + n);
}

// A boundary longer than a line of 998 characters allows is refused: no delimiter
// line of the body counts, and the whole body is one part.
void CheckBoundary(Store& store, const Outcome& o, size_t n) {
  EXPECT_EQ(o.result, 1);
  NOTE* note = store.session()->MailStoreOpenNote(Ev(), o.id);
  ASSERT_NE(note, nullptr);
  std::vector<std::string> parts = PartsOf(note);
  krtFree(note);
  ASSERT_EQ(parts.size(), 1u);
  const std::string m = LongBoundary(n);
  EXPECT_TRUE(parts[0] == "text/plain:" + m.substr(m.find("\n\n") + 2))
      << parts[0].size() << " bytes";
}

// Containers are entered while fewer than 32 boundaries are open; deeper
// multipart parts are leaves that end at their own boundary, empty here and
// dropped. The innermost part ends at the first close delimiter: it holds
// "deepest" alone. The close delimiters after it match the open boundaries
// only by prefix ("--b4000--" is a delimiter line of "b4"), so the lines that
// match none of them are the text of a few more parts.
void CheckNested(Store& store, const Outcome& o, size_t n) {
  NOTE* note = store.session()->MailStoreOpenNote(Ev(), o.id);
  ASSERT_NE(note, nullptr);
  std::vector<std::string> parts = PartsOf(note);
  krtFree(note);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(o.result, static_cast<short>(parts.size()));
  EXPECT_EQ(parts[0], "text/plain:deepest");
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& text = parts[i];
    ASSERT_EQ(text.compare(0, 11, "text/plain:"), 0);
    // Close delimiter lines of inner boundaries and line ends, nothing else.
    for (size_t at = 11; at < text.size();) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string line = text.substr(at, eol - at);
      at = eol + 1;
      if (line.empty()) continue;
      EXPECT_TRUE(line.size() > 4 && line.compare(0, 3, "--b") == 0 &&
                  line.compare(line.size() - 2, 2, "--") == 0 &&
                  std::stoul(line.substr(3, line.size() - 5)) <= n)
          << "part " << i << ": " << line;
    }
  }
}

// The sanitizer builds run the two slowest shapes at a fifth of the size: the
// normal build covers the full size, and the growth check is the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSlowScale = 5;
#else
constexpr size_t kSlowScale = 1;
#endif

const Case kCases[] = {
    // Every part stays an object of the note (header, index, handle).
    {"parts", &ManyParts, 100000 / kSlowScale, 4, &CheckParts},
    {"fields", &ManyFields, 100000, 0, &CheckFields},
    {"value", &HugeValue, (100u << 20) / kSlowScale, 0, &CheckValue},
    {"line", &LongLine, 10u << 20, 0, &CheckLine},
    {"boundary", &LongBoundary, 1000, 0, &CheckBoundary},
    {"nesting", &Nested, 4000, 0, &CheckNested},
};

INSTANTIATE_TEST_SUITE_P(Large, Limits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Past the store's part limit the parts are counted, not held: the note
// holds the limit's worth and records the real count, far past the 32767 of
// a short, and the memory grows with the parts held, not with those counted.
TEST(PartLimit, PartsPastTheLimitAreCountedNotHeld) {
  const size_t n = 200000 / kSlowScale;
  Store store;
  const std::string m = ManyParts(n);
  const long rssBefore = MaxRssKiB();
  NOTE* note = store.Import(m);
  ASSERT_NE(note, nullptr);
  const long id = note->NOTEQueryId(Ev());
  const std::string noteFile = NoteFileOf(note);
  EXPECT_EQ(MIMENOTEParse(note, noteFile.c_str(), 0), static_cast<int32_t>(n));
  EXPECT_EQ(note->NOTEQueryPartCount(Ev()), static_cast<long>(n));
  EXPECT_EQ(note->VQOBJQueryChildCount(Ev()), kMailStoreDefaultPartLimit);
  krtFree(note);
  const long grownMiB = (MaxRssKiB() - rssBefore) / 1024;
  NOTE* opened = store.session()->MailStoreOpenNote(Ev(), id);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->NOTEQueryPartCount(Ev()), static_cast<long>(n));
  EXPECT_EQ(opened->NOTEQueryWholeNoteFile(Ev()), 1);
  krtFree(opened);
  EXPECT_EQ(testsupport::ReadFile(noteFile), m);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grownMiB, 64 + kMailStoreDefaultPartLimit * 4 / 1024);
#else
  (void)grownMiB;
#endif
  EXPECT_TRUE(TakeTempFiles().empty());
}

std::vector<std::string> MessagesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream index(dir + "/INDEX.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line))
    if (line.find('\t') != 0) out.push_back(dir + "/" + line.substr(0, line.find('\t')));
  return out;
}

// Reading past a part counts it as reading it does: over real mail, a limit of
// one part gives the count of no limit.
void ExpectTheSameCountPastTheLimit(const std::string& dir) {
  std::vector<std::string> files = MessagesOf(dir);
  ASSERT_FALSE(files.empty()) << dir;
  testsupport::LogCapture quiet(6);
  std::vector<std::string> differ;
  int pastTheLimit = 0;
  Store stores[2];
  for (const std::string& path : files) {
    const std::string m = testsupport::ReadFile(path);
    int32_t counts[2] = {0, 0};
    MailStoreSetPartLimit(0);
    counts[0] = ParseMessage(stores[0], m).result;
    if (counts[0] <= 1) continue;  // nothing past a limit of one
    ++pastTheLimit;
    MailStoreSetPartLimit(1);
    counts[1] = ParseMessage(stores[1], m).result;
    if (counts[0] != counts[1])
      differ.push_back(path + ": " + std::to_string(counts[0]) + " parts, " +
                       std::to_string(counts[1]) + " past a limit of 1");
  }
  MailStoreSetPartLimit(kMailStoreDefaultPartLimit);
  EXPECT_GT(pastTheLimit, 0);
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << files.size() << ":\n" << Join(differ);
  EXPECT_TRUE(TakeTempFiles().empty());
}

TEST(PartLimit, OurMessagesCountTheSamePastTheLimit) {
  ExpectTheSameCountPastTheLimit(testsupport::FixtureMailDir());
}

TEST(PartLimit, CorpusMessagesCountTheSamePastTheLimit) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectTheSameCountPastTheLimit(corpus);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they reserve vast maps
// The address space of this process, in bytes.
size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 7, "VmSize:") == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// Under a cap on its memory, a parse that needs more fails with its reason and
// leaves no file behind, and the next parse succeeds: nothing ends the
// process. Run in a child, whose cap leaves the test alone.
TEST(MemoryCap, AParseShortOfMemoryFailsAndTheNextSucceeds) {
  Store store;
  const std::string many = ManyParts(150000);
  const std::string small = std::string(kFrom) + "Subject: small\n\nhello\n";
  // Where memory runs out differs with the cap: a few of them.
  for (size_t mib : {24u, 48u, 72u, 96u, 120u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      MailStoreSetPartLimit(0);
      rlimit cap{};
      cap.rlim_cur = cap.rlim_max = AddressSpace() + (mib << 20);
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
      testsupport::LogCapture quiet(6);
      NOTE* note = store.Import(many);
      if (note == nullptr) _exit(11);
      const std::string file = NoteFileOf(note);
      (void)MIMENOTEParse(note, file.c_str(), 0);
      const bool failed = note->NOTEQueryIncomplete(Ev()) != 0 || note->NOTEQueryParsed(Ev()) != 0;
      krtFree(note);
      if (!failed) _exit(12);  // the cap is too high to show anything
      if (!TakeTempFiles().empty()) _exit(13);
      Outcome o = ParseMessage(store, small);
      if (o.result != 1 || o.parts != std::vector<std::string>{"text/plain:hello\n"}) _exit(14);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
#endif

// Tokens at the scanner's bound, with the bound lowered so that the case stays
// small: below the bound and well past it, the whole note is read (the matcher
// never looks further than the bound), so the body reaches its part whole.
TEST(ScannerBound, TokensBelowAndPastTheBoundLoseNothing) {
  const int32_t saved = yy_query_max_token_size();
  const int32_t bound = 64 * 1024;
  yy_set_max_token_size(bound);
  struct Shape {
    const char* name;
    std::string (*make)(size_t);
  };
  const Shape shapes[] = {
      {"blanks",
       [](size_t n) { return std::string(kFrom) + "\nstart\n" + std::string(n, ' ') + "\nend"; }},
      {"field-name characters",
       [](size_t n) { return std::string(kFrom) + "\nstart\n" + std::string(n, 'F') + ":\nend"; }},
      {"hyphen line",
       [](size_t n) { return std::string(kFrom) + "\nstart\n--" + std::string(n, 'b') + "\nend"; }},
  };
  for (const Shape& s : shapes) {
    for (size_t n : {static_cast<size_t>(bound) - 64, static_cast<size_t>(bound) * 3}) {
      Store store;
      const std::string m = s.make(n);
      testsupport::LogCapture log(5);
      Outcome o = ParseMessage(store, m);
      EXPECT_EQ(o.result, 1) << s.name << " " << n;
      EXPECT_FALSE(log.HasPrefix("LexYY")) << s.name << " " << n << "\n" << log.Dump();
      ASSERT_EQ(o.parts.size(), 1u) << s.name;
      EXPECT_TRUE(o.parts[0] == "text/plain:" + m.substr(m.find("\n\n") + 2))
          << s.name << " " << n << ": part of " << o.parts[0].size() << " bytes";
      EXPECT_TRUE(TakeTempFiles().empty()) << s.name << " " << n;
    }
  }
  // In a header, a line of name characters past the bound is not a field.
  Store store;
  Outcome o = ParseMessage(store, std::string(kFrom) + std::string(bound * 3, 'F') + ":\n\nend");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.parts, std::vector<std::string>{"text/plain:end"});
  yy_set_max_token_size(saved);
}

}  // namespace
}  // namespace rel
