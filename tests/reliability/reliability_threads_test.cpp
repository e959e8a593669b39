// Sixteen threads each parse their own notes into one store at once; each note
// comes out as a serial parse makes it, and the store holds every note once.
// Run under ThreadSanitizer by scripts/test.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace rel {
namespace {

// The order of the list matters: the test uses a message's index to match a threaded parse with
// its serial one, so both runs must share one returned vector. Without the corpus it holds just
// the five messages written here.
std::vector<std::string> Messages() {
  std::vector<std::string> out = {
      "From: a@example.org\nSubject: plain\n\nHello\n",
      "From: b@example.org\nTo: c@example.org, d@example.org\n"
      "Content-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--x\n"
      "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
      "AAECAwQFBgcICQ==\n--x\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9=\n au lait\n--x--\n",
      "From: e@example.org\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\n"
      "R0lGODlhAQABAAAAACw=\n",
      "Subject: no sender\n\nan invalid note\n",
      "From: f@example.org\r\nContent-Type: multipart/alternative; boundary=\"q r\"\r\n\r\n"
      "--q r\r\nContent-Type: text/plain\r\n\r\ntext\r\n--q r\r\nContent-Type: text/html\r\n"
      "\r\n<p>html</p>\r\n--q r--\r\n",
  };
  // Real mail, when the shared corpus is there, for variety.
  const std::string corpus = testsupport::CorpusDir();
  if (!corpus.empty()) {
    // A few messages from each of its folders.
    for (const std::string& dir : testsupport::ListDir(corpus)) {
      int taken = 0;
      for (const std::string& name : testsupport::ListDir(corpus + "/" + dir)) {
        std::string p = corpus + "/" + dir + "/" + name;
        struct stat st;
        // A file that is skipped does not count towards the three taken from its folder.
        if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 128 * 1024) continue;
        out.push_back(testsupport::ReadFile(p));
        if (++taken == 3) break;
      }
    }
  }
  return out;
}

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 2;
#else
// With the five built-in messages alone this makes 16 * 4 * 5 = 320 parses, and half that under
// ThreadSanitizer.
constexpr int kRounds = 4;
#endif

TEST(Threads, SixteenThreadsParseIntoOneStoreAsSerialParsesDo) {
  const std::vector<std::string> messages = Messages();
  const int32_t savedSeverity = LogQuerySeverity();
  LogSetSeverity(6);

  // Serial: each message once, in a store of its own.
  std::vector<Outcome> serial;
  {
    Store store;
    for (const std::string& m : messages) serial.push_back(ParseMessage(store, m));
  }

  Store shared;
  const std::string root = shared.root();
  constexpr int kThreads = 16;
  // Sized before any thread starts, so the outer vector never reallocates and each thread appends
  // to its own element without a lock.
  std::vector<std::vector<Outcome>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is copied, since it changes while the thread runs; what is taken by
    // reference outlives the join below.
    threads.emplace_back([&, t] {
      MailStoreSetCurrent(root.c_str());
      SSESSION* session = SSESSIONNewClass(0, 0)->SSESSIONQueryCurrent(Ev(), 0);
      // The count only rises, so a thread that looks late still sees the full sixteen. Store and
      // session are set up before it, which leaves the parses themselves to overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // all start at once
      for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < messages.size(); ++i) {
          // Each thread walks the messages from a different place.
          const std::string& m = messages[(i + static_cast<size_t>(t)) % messages.size()];
          // The thread number keeps the input files apart; a thread overwrites its own for each
          // message.
          std::string in = root + "/in-" + std::to_string(t) + ".eml";
          testsupport::WriteFile(in, m);
          Outcome o;
          NOTE* note = session->MailStoreImportNote(Ev(), in.c_str());
          if (note == nullptr) {
            // The same value ParseMessage gives, so an import that fails in both runs compares
            // equal.
            o.result = -1000;
          } else {
            o.noteFile = NoteFileOf(note);
            o.id = note->NOTEQueryId(Ev());
            o.result = MIMENOTEParse(note, o.noteFile.c_str(), 0);
            // Read before the note is freed, as the parts are reached through it.
            o.parts = PartsOf(note);
            krtFree(note);
          }
          // Pushed after a failed import too, because the checks work out the message from the
          // position in this vector.
          got[static_cast<size_t>(t)].push_back(std::move(o));
        }
      }
      krtFree(session);
      MailStoreCloseCatalogs();
      MailStoreSetCurrent(nullptr);
    });
  }
  for (auto& th : threads) th.join();
  LogSetSeverity(savedSeverity);

  std::vector<long> ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[static_cast<size_t>(t)].size(), messages.size() * kRounds);
    for (size_t k = 0; k < got[static_cast<size_t>(t)].size(); ++k) {
      const Outcome& o = got[static_cast<size_t>(t)][k];
      // Undoes the rotation above. With five messages, thread 7's entry 8 is step 3 of its second
      // round: (3 + 7) % 5 = message 0.
      const size_t i = (k % messages.size() + static_cast<size_t>(t)) % messages.size();
      EXPECT_EQ(o.result, serial[i].result) << "thread " << t << " message " << i;
      EXPECT_EQ(o.parts, serial[i].parts) << "thread " << t << " message " << i;
      ids.push_back(o.id);
    }
  }
  // Sorting puts equal ids side by side, where adjacent_find can see them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a store id was given twice";

  // What the store kept of each note matches too.
  for (int t = 0; t < kThreads; t += 5) {
    // A thread's first entry is message t % size, the place its walk began.
    const Outcome& o = got[static_cast<size_t>(t)][0];
    const size_t i = static_cast<size_t>(t) % messages.size();
    if (serial[i].result <= 0) continue;
    // Opened again by id, so the parts come from the store and not from the note the thread
    // parsed.
    NOTE* stored = shared.session()->MailStoreOpenNote(Ev(), o.id);
    ASSERT_NE(stored, nullptr) << "thread " << t;
    EXPECT_EQ(PartsOf(stored), serial[i].parts) << "thread " << t;
    krtFree(stored);
  }
  // Only after the join: TakeTempFiles deletes what it finds, which could be a file a running
  // parse still needs.
  EXPECT_TRUE(TakeTempFiles().empty());
}

}  // namespace
}  // namespace rel
