// Every record that the index of a test store holds of each of its notes, in
// either engine, and what differs between two such dumps: for the tests that
// rebuild an index from the note files and expect the records they had.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "indexdb.h"

namespace testsupport {

// One table's rows of every note, as the index holds them.
struct TableRecords {
  std::string name;
  std::vector<std::string> keys;     // the primary key's columns, the note's first
  std::vector<std::string> columns;  // the other columns dumped
  using Cells = std::vector<IndexDb::Cell>;
  // note id -> the rest of the key -> the other columns.
  std::map<long, std::map<Cells, Cells>> notes;
};

struct RecordDump {
  std::vector<TableRecords> tables;  // by name
  std::string error;                 // why the dump is not whole; empty when it is
  bool ok() const { return error.empty(); }
  // The ids of the notes that have any record.
  std::vector<long> Notes() const;
};

// Dumps every table of the index that holds records of notes: `notes` by its
// id, and every other with a `note_id` column, with all their columns but
// those that are no fact of the message (see recorddump.cpp), ordered by
// their primary keys. Values are the bytes as stored; NULL is kept apart.
RecordDump DumpRecords(IndexDb& db);

// Which records of `after` differ from those of `before`, note by note.
struct RecordDiff {
  long notes = 0;  // notes of either dump
  long same = 0;   // notes whose every record is equal in both
  // "table.column" -> how many notes differ there. A row that only one dump
  // has counts under "table.(row)", a note that only one has under
  // "notes.(note)".
  std::map<std::string, long> byColumn;
  // The first differences, one readable line each.
  std::vector<std::string> examples;

  // "N of M notes come back with the same records", then the counts by table
  // and column and the examples.
  std::string Report() const;
};

RecordDiff CompareRecords(const RecordDump& before, const RecordDump& after,
                          std::size_t examples = 12);

// A value as a readable line: quoted, printable ASCII as it is and any other
// byte as \xNN, a long value cut in the middle; NULL as NULL.
std::string Printable(const IndexDb::Cell& value, std::size_t limit = 160);

}  // namespace testsupport
