// What a burst run did, counted as its outcomes are printed, and the line
// that says it at the end of the run.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace mimeburst {

struct RunTally {
  long notes = 0;                       // new notes in the store, the invalid ones included
  long invalid = 0;                     // of them, notes whose header was refused
  long parts = 0;                       // parts burst
  long duplicates = 0;                  // inputs the store held already
  long skipped = 0;                     // files of a walk that did not look like mail
  long failures = 0;                    // inputs that could not be read or saved
  std::map<std::string, long> reasons;  // why invalid notes were refused

  void Note(long partCount) {
    ++notes;
    parts += partCount;
  }
  void Invalid(const std::string& reason) {
    ++notes;
    ++invalid;
    ++reasons[reason];
  }
};

// "mimeburst: 889 notes (178 invalid: 178 no From field), 2345 parts, 12
// duplicates, 3 files skipped, 1 failure; 4.2 s, 211 notes/s", the counts
// that are 0 left out (but those of notes and parts).
std::string SummaryLine(const RunTally& tally, double seconds);

// The progress line without its bar: "376/1791  212/s  7 s left", the pace
// and the time left once `seconds` are enough to tell them.
std::string ProgressText(size_t done, size_t total, double seconds);

// A span of time as a person reads it: "0.4 s", "12 s", "3 min 05 s",
// "2 h 07 min".
std::string Duration(double seconds);

}  // namespace mimeburst
