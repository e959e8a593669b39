// Every file of a store is its owner's alone, whatever the umask: directories
// 0700, files 0600 (the SQLite index database with its -wal and -shm, note
// files, part files), each made so when it is created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "persist_support.h"

namespace persisttest {
namespace {

const char kMessage[] =
    "From: Alice <alice@example.org>\n"
    "Subject: Private\n"
    "Content-Type: multipart/mixed; boundary=\"abc\"\n"
    "\n"
    "--abc\n"
    "Content-Type: text/plain\n"
    "\n"
    "Hello\n"
    "--abc\n"
    "Content-Type: application/pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--abc--\n";

// The mode of every path under `dir` (itself included), relative to it.
void Modes(const std::string& dir, const std::string& rel, std::map<std::string, mode_t>* out) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return;
  (*out)[rel.empty() ? "." : rel] = st.st_mode;
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& n : testsupport::ListDir(dir))
    Modes(dir + "/" + n, rel.empty() ? n : rel + "/" + n, out);
}

std::string Octal(mode_t m) {
  char text[16];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(m & 0777));
  return text;
}

// Sets the process's umask while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

class PersistPrivate : public ::testing::TestWithParam<mode_t> {};

TEST_P(PersistPrivate, EveryDirectoryIs0700AndEveryFile0600) {
  Umask mask(GetParam());
  Store store;
  NOTE* note = store.Burst(kMessage);
  ASSERT_NE(note, nullptr);
  // A part that a caller made with the umask's mode joins the store as a
  // private copy.
  AddPart(note, {"text", "plain", "8bit", "added", {}, ""});
  ASSERT_EQ(note->VQOBJSave(Ev()), 0);
  krtFree(note);

  std::map<std::string, mode_t> modes;
  Modes(store.root(), "", &modes);
  // The SQLite index is open in WAL mode; a PostgreSQL index leaves no file
  // of its own in the store.
  for (const char* db : {"store.db", "store.db-wal", "store.db-shm"})
    ASSERT_EQ(modes.count(db), store.shared() ? 0u : 1u) << db;
  ASSERT_EQ(store.Files().size(), 4u) << "the note file and three part files";
  for (auto& [path, mode] : modes) {
    SCOPED_TRACE(path);
    if (S_ISDIR(mode)) {
      EXPECT_EQ(Octal(mode), "700");
    } else {
      EXPECT_TRUE(S_ISREG(mode));
      EXPECT_EQ(Octal(mode), "600");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, PersistPrivate, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const ::testing::TestParamInfo<mode_t>& p) {
                           return "Umask" + Octal(p.param);
                         });

}  // namespace
}  // namespace persisttest
