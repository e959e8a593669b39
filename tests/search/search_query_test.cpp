// The query language over a small store of our own messages: a table of
// queries and the notes each must find, on whichever index the run gives the
// store (SQLite, or PostgreSQL for the pg. tests); queries that cannot be
// read, with the place they go wrong; and a reindex that gives the search
// index back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexdb.h"
#include "mimeburst/mime/MIMEREBUILD.h"
#include "mimeburst/store/search.h"
#include "persist_support.h"
#include "recorddump.h"

namespace {

using persisttest::Ev;

// 2026-03-05 12:00:00 UTC: the moment relative dates count back from.
constexpr long long kNow = 1772712000;

// Six notes, ids 1 to 6 in this order.
const char* const kMessages[] = {
    // 1: a PDF invoice, the word in the subject and the body.
    "From: \"Maria Lindqvist\" <maria@example.org>\nTo: bob@example.net\n"
    "Cc: Carol <carol@example.com>\nSubject: Invoice March\n"
    "Date: Thu, 15 Jan 2026 09:00:00 +0000\nMessage-ID: <inv-1@example.org>\n"
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b1\n\n"
    "--b1\nContent-Type: text/plain; charset=us-ascii\n\n"
    "Please find the invoice attached. Total due: 420 EUR.\n"
    "--b1\nContent-Type: application/pdf; name=\"invoice-0315.pdf\"\n"
    "Content-Disposition: attachment; filename=\"invoice-0315.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b1--\n",
    // 2: the reply.
    "From: bob@example.net\nTo: Maria <maria@example.org>\nSubject: Re: Invoice March\n"
    "Date: Fri, 16 Jan 2026 10:30:00 +0000\nMessage-ID: <re-1@example.net>\n"
    "In-Reply-To: <inv-1@example.org>\nReferences: <inv-1@example.org>\n\n"
    "Paid today, thanks.\n",
    // 3: encoded words in the subject and a name, an HTML body in Latin-1.
    "From: =?utf-8?q?J=C3=BCrgen?= <jurgen@example.de>\nTo: team@example.org\n"
    "Subject: =?iso-8859-1?q?Caf=E9_meeting?=\nDate: Tue, 10 Feb 2026 08:00:00 +0100\n"
    "MIME-Version: 1.0\nContent-Type: text/html; charset=iso-8859-1\n\n"
    "<p>Lunch at the <b>caf\xe9</b> on Friday</p><script>secretword()</script>\n",
    // 4: Japanese in iso-2022-jp, and a picture.
    "From: taro@example.jp\nTo: team@example.org\n"
    "Subject: =?iso-2022-jp?B?GyRCJF4kXyRgJGEkYhsoQg==?=\n"
    "Date: Sun, 1 Mar 2026 12:00:00 +0900\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=b4\n\n"
    "--b4\nContent-Type: text/plain; charset=iso-2022-jp\n\n"
    "\x1b$B$3$s$K$A$O\x1b(B \x1b$B@$3&\x1b(B\n"
    "--b4\nContent-Type: IMAGE/JPEG; name=photo.JPG\nContent-Transfer-Encoding: base64\n\n"
    "/9j/4AAQSkZJRgABAQ==\n--b4--\n",
    // 5: no date, a large body and a spreadsheet.
    nullptr,
    // 6: a body in a charset that cannot be converted.
    "From: eve@example.org\nSubject: unknown charset\nDate: Wed, 4 Mar 2026 00:00:00 +0000\n"
    "Content-Type: text/plain; charset=x-unknown\n\nzebra crossing \xe9t\xe9\n",
};

std::string ReportMessage() {
  std::string body;
  while (body.size() < 4000) body += "the quarterly report is late; draft numbers follow. ";
  return "From: dave@example.org\nSubject: Quarterly report\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=b5\n\n"
         "--b5\nContent-Type: text/plain\n\n" +
         body +
         "\n--b5\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
         " name=report.xlsx\nContent-Transfer-Encoding: base64\n\nUEsDBBQ=\n--b5--\n";
}

class SearchQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSetSeverity(6);
    for (const char* m : kMessages) {
      NOTE* note = store_.Burst(m != nullptr ? m : ReportMessage());
      ASSERT_NE(note, nullptr);
      krtFree(note);
    }
  }

  // The ids the query finds, in the order of `sort`; {-1} when it fails.
  std::vector<long> Find(const std::string& text, int sort = kSearchById, long limit = 0) {
    StoreQueryError error;
    StoreQuery* query = MailStoreParseQuery(text.c_str(), kNow, &error);
    if (query == nullptr) {
      ADD_FAILURE() << text << ": " << error.position << ": " << error.message;
      return {-1};
    }
    StoreSearch search;
    search.query = query;
    search.sort = sort;
    search.limit = limit;
    std::vector<long> ids;
    const long n = MailStoreSearchNotes(
        Ev(), store_.session(), &search,
        [](const StoreNoteSummary* note, void* context) {
          static_cast<std::vector<long>*>(context)->push_back(note->id);
        },
        &ids);
    const long count = MailStoreCountNotes(Ev(), store_.session(), &search);
    MailStoreFreeQuery(query);
    if (n < 0) return {-1};
    EXPECT_EQ(count, n) << text;
    return ids;
  }

  struct Case {
    const char* query;
    std::vector<long> ids;
  };

  void ExpectTable() {
    const Case cases[] = {
        // Words and phrases, in the subject and the body.
        {"invoice", {1, 2}},
        {"INVOICE", {1, 2}},
        {"\"invoice attached\"", {1}},
        {"\"attached invoice\"", {}},
        {"invo*", {1, 2}},
        {"paid", {2}},
        {"lunch friday", {3}},
        {"secretword", {}},  // a script is no text of the page
        {"café", {3}},       // a decoded subject, and a body in Latin-1
        {"CAFÉ", {3}},
        {"cafe", {}},
        {"まみむめも", {4}},  // a subject in iso-2022-jp
        {"まみ*", {4}},
        {"こんにちは", {4}},  // a body in iso-2022-jp
        {"zebra", {6}},       // an unknown charset, read as far as it goes
        {"numbers", {5}},
        // Fields.
        {"from:maria", {1}},
        {"from:lindqvist", {1}},
        {"from:maria@example.org", {1}},
        {"from:jürgen", {3}},
        {"to:maria", {2}},
        {"to:team", {3, 4}},
        {"cc:carol", {1}},
        {"subject:invoice -subject:re", {1}},
        {"body:paid", {2}},
        {"subject:paid", {}},
        {"filename:*.pdf", {1}},
        {"filename:invoice-????.pdf", {1}},
        {"filename:photo.jpg", {4}},
        {"filename:report", {}},  // a glob of the whole name
        {"mime:image/*", {4}},
        {"mime:IMAGE/jpeg", {4}},
        {"mime:image", {4}},
        {"mime:application/pdf", {1}},
        {"has:attachment", {1, 4, 5}},
        {"id:inv-1@example.org", {1}},
        {"id:<re-1@example.net>", {2}},
        {"id:nobody@example.org", {}},
        // Dates (UTC), sizes (the bytes imported).
        {"date:2026-01-01..2026-01-31", {1, 2}},
        {"date:2026-01-16", {2}},
        {"date:2026-02", {3}},
        {"date:2026", {1, 2, 3, 4, 6}},
        {"date:..2026-01-15", {1}},
        {"date:2026-02-10..", {3, 4, 6}},
        {"date:7d..", {4, 6}},
        {"date:1m..", {3, 4, 6}},
        {"date:..1m", {1, 2}},
        {"size:>2K", {5}},
        {"size:1K..2K", {}},
        {"size:<=1K", {1, 2, 3, 4, 6}},
        // Operators.
        {"invoice OR café", {1, 2, 3}},
        {"(invoice OR café) from:maria", {1}},
        {"invoice AND NOT from:bob", {1}},
        {"NOT invoice", {3, 4, 5, 6}},
        {"-invoice -café -zebra", {4, 5}},
        {"has:attachment -(mime:image/* OR filename:*.pdf)", {5}},
        // No text of a query reaches the SQL or the engine's own syntax.
        {"\"'; DROP TABLE notes; --\"", {}},
        {"\"body:paid\"", {}},
        {"\"NEAR(paid today)\"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Find(c.query), c.ids) << c.query;
  }

  persisttest::Store store_;
};

TEST_F(SearchQuery, QueriesFindTheirNotes) {
  ExpectTable();
  // Orders, limits and counts.
  EXPECT_EQ(Find("invoice OR café", kSearchNewest), (std::vector<long>{3, 2, 1}));
  EXPECT_EQ(Find("invoice OR café", kSearchOldest), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(Find("has:attachment", kSearchNewest), (std::vector<long>{4, 1, 5}));  // undated last
  EXPECT_EQ(Find("invoice", kSearchNewest, 1), (std::vector<long>{2}));
  // The note with both words first.
  EXPECT_EQ(Find("paid OR invoice", kSearchRelevance), (std::vector<long>{2, 1}));
  EXPECT_EQ(Find("zebra OR has:attachment", kSearchRelevance).front(), 6);
}

TEST_F(SearchQuery, QueriesThatCannotBeReadSayWhere) {
  const struct {
    const char* query;
    long position;
    const char* message;
  } bad[] = {
      {"", 1, "the query is empty"},
      {"invoice (", 9, "a '(' that is never closed"},
      {"(a OR b", 1, "a '(' that is never closed"},
      {"a OR", 3, "OR needs a term after it"},
      {"AND a", 1, "AND needs a term before it"},
      {"NOT", 1, "NOT needs a term after it"},
      {"x) y", 2, "a ')' without its '('"},
      {"ü)", 2, "a ')' without its '('"},  // characters, not bytes
      {"()", 2, "nothing between '(' and ')'"},
      {"say \"hello", 5, "a quote that is never closed"},
      {"from:", 1, "from: needs a value after it"},
      {"-- x", 2, "'-' holds no letter or digit"},
      {"date:2026-02-30", 6, "there is no day '2026-02-30'"},
      {"date:tomorrow", 6, "date: takes YYYY-MM-DD"},
      {"date:2026-03..2026-01", 6, "ends before it starts"},
      {"size:>big", 6, "size: takes"},
      {"has:pictures", 5, "has: takes 'attachment'"},
  };
  for (const auto& b : bad) {
    StoreQueryError error;
    StoreQuery* query = MailStoreParseQuery(b.query, kNow, &error);
    EXPECT_EQ(query, nullptr) << b.query;
    MailStoreFreeQuery(query);
    EXPECT_EQ(error.position, b.position) << b.query << ": " << error.message;
    EXPECT_NE(std::string(error.message).find(b.message), std::string::npos)
        << b.query << ": " << error.message;
  }
  // Nesting as deep as a reader likes, up to a limit, never the stack's.
  EXPECT_EQ(Find(std::string(50, '(') + "invoice" + std::string(50, ')')),
            (std::vector<long>{1, 2}));
  StoreQueryError error;
  EXPECT_EQ(MailStoreParseQuery((std::string(100000, '(') + "x").c_str(), kNow, &error), nullptr);
  EXPECT_NE(std::string(error.message).find("nests too deep"), std::string::npos);
}

// The search rows are records like any other: a reindex drops them with the
// rest and gives them back from the note files, and the queries find what
// they found.
TEST_F(SearchQuery, AReindexGivesTheSearchIndexBack) {
  testsupport::IndexDb db(store_.root(), store_.conninfo());
  const testsupport::RecordDump before = testsupport::DumpRecords(db);
  ASSERT_TRUE(before.ok()) << before.error;
  ASSERT_EQ(db.Int("SELECT count(*) FROM search_text"), 6);
  ASSERT_TRUE(db.Exec("DELETE FROM search_text"));
  EXPECT_EQ(Find("invoice"), std::vector<long>{});
  MailStoreRecovery report;
  ASSERT_EQ(MailStoreReindex(Ev(), store_.session(), &MIMENOTERebuildNote, nullptr, &report), 0);
  const testsupport::RecordDiff diff =
      testsupport::CompareRecords(before, testsupport::DumpRecords(db));
  EXPECT_EQ(diff.same, 6) << diff.Report();
  ExpectTable();
}

// The SQLite index's full-text index takes the saved notes in batches: a
// search brings it up to date first, and a note removed before it was
// indexed, or after, leaves it whole.
TEST_F(SearchQuery, TheFullTextIndexCatchesUpAndStaysWhole) {
  testsupport::IndexDb db(store_.root(), store_.conninfo());
  EXPECT_GT(db.Int("SELECT count(*) FROM search_pending"), 0);
  EXPECT_EQ(Find("invoice"), (std::vector<long>{1, 2}));
  EXPECT_EQ(db.Int("SELECT count(*) FROM search_pending"), 0);
  NOTE* added = store_.Burst("From: erin@example.org\nSubject: another invoice\n\nzeppelin\n");
  ASSERT_NE(added, nullptr);
  const long id = added->NOTEQueryId(Ev());
  krtFree(added);
  EXPECT_EQ(db.Int("SELECT count(*) FROM search_pending"), 1);
  ASSERT_EQ(MailStoreRemoveNote(Ev(), store_.session(), id), 0);  // not indexed yet
  ASSERT_EQ(MailStoreRemoveNote(Ev(), store_.session(), 2), 0);   // indexed
  EXPECT_EQ(db.Int("SELECT count(*) FROM search_pending"), 0);
  EXPECT_TRUE(db.Exec("INSERT INTO search(search, rank) VALUES('integrity-check', 1)"))
      << db.error();
  EXPECT_EQ(Find("invoice"), std::vector<long>{1});
  EXPECT_EQ(Find("zeppelin"), std::vector<long>{});
}

}  // namespace
