// Dates as real mail writes them, and the text written back.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "mimeburst/base/base.h"
#include "testsupport.h"

using namespace mimeburst;

namespace {

// Reads a date and writes it back, so a table row can compare plain text. The results in angle
// brackets stand for a refused date and for a missing output, and cannot be mistaken for a written
// date.
std::string Reprint(const char* text) {
  DATETIME dt;
  if (DateTimeFromRFC822(text, &dt) != 0) {
    // A refusal has to show in the record as well as in the return value, for callers that look
    // only at isSet later.
    EXPECT_EQ(dt.isSet, 0);
    return "<unset>";
  }
  EXPECT_EQ(dt.isSet, 1);
  char* out = nullptr;
  EXPECT_EQ(DateTimeToRFC822(&dt, &out, 0), 0);
  // A std::string must not be built from a null pointer, so a writer that left no text gives a
  // visible word instead.
  std::string s = out ? out : "<null>";
  free(out);
  return s;
}

// The output has one fixed form: two-digit day, four-digit year, seconds and a numeric zone. The
// day name is worked out from the date and not copied: "Fri, 28 Apr 2019" comes back as "Sun, 28
// Apr 2019".
TEST(BaseDate, FormsOfRealMail) {
  struct Row {
    const char* name;
    const char* in;
    // The date as written back, or "<unset>" where the input must be refused.
    const char* out;
  };
  // Years below four digits are completed: 91 gives 1991, 04 gives 2004, and 103 counts from 1900
  // and gives 2003. 12:29:13 AM becomes 00:29:13 and 1:17 PM becomes 13:17. A missing or unknown
  // zone name such as XYZT reads as +0000, but a malformed one such as H0500 refuses the whole
  // date, as does a value out of range: 29 Feb passes in 2000 and not in 2001.
  const Row rows[] = {
      {"standard", "Thu, 31 Dec 2026 04:00:00 +0000", "Thu, 31 Dec 2026 04:00:00 +0000"},
      {"one-digit day, zone comment", "Fri, 6 Apr 2001 09:23:06 -0800 (GMT-0800)",
       "Fri, 06 Apr 2001 09:23:06 -0800"},
      {"doubled blank", "Mon,  8 Dec 2008 11:04:57 +0900 (JST)", "Mon, 08 Dec 2008 11:04:57 +0900"},
      {"two-digit year, named zone", "Fri, 24 May 91 10:40:25 EDT",
       "Fri, 24 May 1991 10:40:25 -0400"},
      {"two-digit year after 2000", "Mon, 09 Feb 04 23:17:44 GMT",
       "Mon, 09 Feb 2004 23:17:44 +0000"},
      {"three-digit year", "Wed, 1 Jan 103 00:00:00 +0000", "Wed, 01 Jan 2003 00:00:00 +0000"},
      {"no day name", "21 Nov 97 09:55:06 GMT", "Fri, 21 Nov 1997 09:55:06 +0000"},
      {"no seconds, zone glued", "01 Jan 2001 00:01+0000", "Mon, 01 Jan 2001 00:01:00 +0000"},
      {"three-digit zone", "Mon, 21 Aug 95 13:30:57 -600", "Mon, 21 Aug 1995 13:30:57 -0600"},
      {"asctime", "Fri May 24 10:35:57 EDT 1991", "Fri, 24 May 1991 10:35:57 -0400"},
      {"month words and AM/PM", "May 8, 2005 1:17 PM", "Sun, 08 May 2005 13:17:00 +0000"},
      {"midnight AM", "18 Feb 01 12:29:13 AM", "Sun, 18 Feb 2001 00:29:13 +0000"},
      {"no zone", "Fri, 7 Dec 2001 07:01:03", "Fri, 07 Dec 2001 07:01:03 +0000"},
      {"-0000", "12 Jun 2013 02:21:53 -0000", "Wed, 12 Jun 2013 02:21:53 +0000"},
      {"military zone", "Sun, 1 Mar 1998 10:00:00 Z", "Sun, 01 Mar 1998 10:00:00 +0000"},
      {"unknown zone name", "Sun, 1 Mar 1998 10:00:00 XYZT", "Sun, 01 Mar 1998 10:00:00 +0000"},
      {"numeric beats name", "Mon, 3 Nov 2008 10:00:00 +0100 MET",
       "Mon, 03 Nov 2008 10:00:00 +0100"},
      {"name then number", "Mon, 3 Nov 2008 10:00:00 GMT+0100", "Mon, 03 Nov 2008 10:00:00 +0100"},
      {"dashes, full day name", "Thursday, 31-Dec-2026 04:00:00 -0500 (EST)",
       "Thu, 31 Dec 2026 04:00:00 -0500"},
      {"wrong day name kept", "Fri, 28 Apr 2019 23:34:45 -0800 (PST)",
       "Sun, 28 Apr 2019 23:34:45 -0800"},
      {"fractional seconds, unsigned zone", "Tue, 17 Jul 2012 22:23:35.882 0000",
       "Tue, 17 Jul 2012 22:23:35 +0000"},
      {"numeric date", "2026-12-31 04:00:00 +01:00", "Thu, 31 Dec 2026 04:00:00 +0100"},
      {"leap second", "Sat, 31 Dec 2016 23:59:60 +0000", "Sat, 31 Dec 2016 23:59:60 +0000"},
      {"leap day", "29 Feb 2000 12:00 +0530", "Tue, 29 Feb 2000 12:00:00 +0530"},
      {"8-bit comment", "Sat, 20 Sep 2008 20:04:30 +0300 (\xf9\xf2\xe5\xef)",
       "Sat, 20 Sep 2008 20:04:30 +0300"},

      {"empty", "", "<unset>"},
      {"a word", "Whenever", "<unset>"},
      {"day name only", "Thu,", "<unset>"},
      {"hour out of range", "Wed, 15 Dec 2010 59:10 -0500", "<unset>"},
      {"29 Feb of a common year", "29 Feb 2001 12:00 +0000", "<unset>"},
      {"day 32", "32 Jan 2001 12:00 +0000", "<unset>"},
      {"unknown month", "Pn, 29 paX 2007 21:13:00 +0100", "<unset>"},
      {"zone garbage", "Tue, 12 Oct 2010 16:21:05 H0500", "<unset>"},
      {"cut short", "Tue, 7 Apr 2026 10:00:t <x@example.org>", "<unset>"},
      {"quoted", "'Thu, 29 Apr 2012 23:34:45 +0000'", "<unset>"},
      {"unclosed comment", "Thu, 29 Apr 2012 23:34:45 +0000 (EST", "<unset>"},
      {"zone out of range", "Thu, 29 Apr 2012 23:34:45 +2500", "<unset>"},
      {"huge number", "Thu, 29 Apr 99999999999999 23:34:45", "<unset>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Reprint(r.in), r.out) << r.in;
  }
  DATETIME dt;
  // A null text is refused like an unreadable one, and the record must still be marked unset.
  EXPECT_NE(DateTimeFromRFC822(nullptr, &dt), 0);
  EXPECT_EQ(dt.isSet, 0);
}

TEST(BaseDate, RecordFieldsAndWritingBack) {
  DATETIME dt;
  // An ASSERT, since the field checks below mean nothing if the date was not read.
  ASSERT_EQ(DateTimeFromRFC822("Thu, 31 Dec 2026 04:05:06 -0330", &dt), 0);
  EXPECT_EQ(dt.year, 2026);
  EXPECT_EQ(dt.month, 12);
  EXPECT_EQ(dt.day, 31);
  EXPECT_EQ(dt.hour, 4);
  EXPECT_EQ(dt.minute, 5);
  EXPECT_EQ(dt.second, 6);
  // The zone is one signed number of minutes, with the sign covering hours and minutes alike:
  // -0330 is -(3 * 60 + 30) = -210.
  EXPECT_EQ(dt.zoneMinutes, -210);

  // A non-null start value that is not dereferenced: finding null afterwards proves that the
  // writer itself cleared the pointer on failure.
  char* out = reinterpret_cast<char*>(1);
  DATETIME unset{};
  EXPECT_NE(DateTimeToRFC822(&unset, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  // A record marked set but holding impossible fields is refused, not printed.
  DATETIME bad = dt;
  // The rest is a copy of a valid record, so the month alone can cause the refusal.
  bad.month = 13;
  // Set again because the call before left null here, which would make the next check pass by
  // itself.
  out = reinterpret_cast<char*>(1);
  EXPECT_NE(DateTimeToRFC822(&bad, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(DateTimeToRFC822(nullptr, &out, 0), 0);
  EXPECT_NE(DateTimeToRFC822(&dt, nullptr, 0), 0);
}

// The clock is read before and after the call, and the record, turned back into seconds, must lie
// between the two. That holds even when a second ticks over during the test.
TEST(BaseDate, CurrentDateIsNowInUtc) {
  DATETIME dt;
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(DateTimeQueryCurrentDateTime(&dt), 0);
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(dt.isSet, 1);
  EXPECT_EQ(dt.zoneMinutes, 0);
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, while the record holds the calendar's own
  // numbers.
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  // timegm takes the fields as UTC, which fits the zone of 0 checked above; mktime would apply the
  // machine's local zone and shift the result.
  std::time_t t = timegm(&tm);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

// Every Date: field of the messages under `root` either reads, and then reads
// back to the same record from the text written for it, or leaves the record
// unset.
void ExpectDatesReadBackTheSame(const std::string& root) {
  // `seen` counts the Date: lines met, `read` those the parser accepted; their ratio is judged
  // after the walk.
  int read = 0, seen = 0;
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    std::string d = dirs.back();
    dirs.pop_back();
    for (const std::string& n : testsupport::ListDir(d)) {
      std::string p = d + "/" + n;
      struct stat st;
      if (stat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(p);
        continue;
      }
      std::ifstream f(p, std::ios::binary);
      std::string line;
      // Stops at the blank line after the header, in LF or CRLF form, so a "Date:" in the body is
      // not counted.
      while (std::getline(f, line) && !line.empty() && line != "\r") {
        if (line.size() < 5 || strncasecmp(line.c_str(), "Date:", 5) != 0) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++seen;
        DATETIME dt, again;
        // The value begins after the five characters of "Date:". A refused date is no failure here
        // as long as the record is unset; it only lowers the ratio.
        if (DateTimeFromRFC822(line.c_str() + 5, &dt) != 0) {
          EXPECT_EQ(dt.isSet, 0);
          continue;
        }
        ++read;
        char* out = nullptr;
        // An ASSERT returns from this helper, which ends the walk at the first date that cannot be
        // written back.
        ASSERT_EQ(DateTimeToRFC822(&dt, &out, 0), 0) << line;
        ASSERT_EQ(DateTimeFromRFC822(out, &again), 0) << out;
        // Compares the records byte by byte, any padding included, so both reads must leave
        // identical bytes and not just equal fields.
        EXPECT_EQ(std::memcmp(&dt, &again, sizeof dt), 0) << line << " -> " << out;
        free(out);
      }
    }
  }
  // Without this check a root with no dates would be reported as a poor ratio and not as missing
  // input.
  ASSERT_GT(seen, 0);
  // Nearly all real dates read; the few that do not are garbage.
  EXPECT_GT(read, seen * 95 / 100) << read << " of " << seen;
}

TEST(BaseDate, FixtureDatesReadBackTheSame) {
  ExpectDatesReadBackTheSame(testsupport::FixtureMailDir());
}

TEST(BaseDate, CorpusDatesReadBackTheSame) {
  MIME_CORPUS_OR_SKIP(corpus);
  ExpectDatesReadBackTheSame(corpus);
}

}  // namespace
