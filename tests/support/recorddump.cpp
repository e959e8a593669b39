/*
 * Reads an index of either engine into memory, table by table, and compares two such readings note
 * by note. DumpRecords asks the database's own catalogue for tables and columns, so a table with a
 * note column is picked up without being named here, and each row is filed under its note id and
 * the rest of its key. CompareRecords matches tables, rows and columns by name or key, not by
 * position, and counts notes per place of difference while it collects example lines. A dump that
 * failed still holds the tables read before the failure, so check ok() before comparing.
 */
#include "recorddump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// Tables of a note that hold no fact of its message: the save journal (which
// save of a note is under way, by which process; empty once the saves are
// settled) and the node that took each id of a shared index (the machine's
// name), and the rows that wait for the full-text index (which rows, depends
// on when the last group of saves or search came).
const std::set<std::string> kNotRecords = {"pending", "imports", "search_pending"};
// Columns that hold no fact of the message: when the records were written.
const std::set<std::pair<std::string, std::string>> kNotFacts = {{"notes", "saved_at"}};

// The first text reads SQLite's catalogue, where the sqlite_ tables are the engine's own, and the
// second PostgreSQL's, limited to the current schema.
const IndexSql kTables = {
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
    " ORDER BY name",
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
    " AND table_type = 'BASE TABLE' ORDER BY table_name",
};
// The columns of table $1, with their place in its primary key (0: none).
const IndexSql kColumns = {
    "SELECT name, pk FROM pragma_table_info($1) ORDER BY cid",
    "SELECT c.column_name, COALESCE(k.ordinal_position, 0)"
    " FROM information_schema.columns c"
    " LEFT JOIN information_schema.table_constraints t ON t.table_schema = c.table_schema"
    "  AND t.table_name = c.table_name AND t.constraint_type = 'PRIMARY KEY'"
    " LEFT JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name"
    "  AND k.table_schema = t.table_schema AND k.column_name = c.column_name"
    " WHERE c.table_schema = current_schema() AND c.table_name = $1 ORDER BY c.ordinal_position",
};

// The name goes between the quotes unescaped, so it must hold no double quote itself; the names
// here come from the catalogue queries.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string Join(const std::vector<std::string>& items, const std::string& quote,
                 const char* separator) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += separator;
    out += quote.empty() ? s : quote + s + quote;
  }
  return out;
}

// One table's dump: false with dump->error set when it cannot be read.
bool DumpTable(IndexDb& db, const std::string& table, RecordDump* dump) {
  // An existing table has at least one column, so an empty answer is taken as a failed query.
  const auto columns = db.QueryCells(db.Of(kColumns), {table});
  if (columns.empty()) {
    dump->error = "no columns of " + table + ": " + db.error();
    return false;
  }
  const std::string noteColumn = table == "notes" ? "id" : "note_id";
  std::vector<std::pair<long, std::string>> keys;
  std::vector<std::string> others;
  bool perNote = false;
  bool keyed = false;
  for (const auto& c : columns) {
    const std::string name = c[0].value_or("");
    const long pk = c[1] ? std::strtol(c[1]->c_str(), nullptr, 10) : 0;
    // Set before the note column is sorted out, so a table whose primary key is the note column
    // alone still counts as keyed.
    keyed = keyed || pk > 0;
    if (name == noteColumn) {
      perNote = true;
    } else if (pk > 0) {
      keys.emplace_back(pk, name);
    } else if (kNotFacts.count({table, name}) == 0) {
      others.push_back(name);
    }
  }
  // A table without a note column is left out of the dump and is no error.
  if (!perNote) return true;
  // Sorts by the place in the primary key, since the catalogue gives the columns in table order,
  // which may be another.
  std::sort(keys.begin(), keys.end());
  TableRecords& t = dump->tables.emplace_back();
  t.name = table;
  t.keys.push_back(noteColumn);
  for (const auto& k : keys) t.keys.push_back(k.second);
  // A table without a primary key is keyed by every column.
  if (!keyed) {
    // With every column in the key, a changed value in such a table shows up as one row only in
    // the first dump and another only in the second, and equal rows of a note fall onto one entry.
    t.keys.insert(t.keys.end(), others.begin(), others.end());
    others.clear();
  }
  t.columns = others;
  // Key columns are selected first and the note column before them all; the splitting of each row
  // below relies on that order.
  std::vector<std::string> all = t.keys;
  all.insert(all.end(), t.columns.begin(), t.columns.end());
  const std::string sql = "SELECT " + Join(all, "\"", ", ") + " FROM " + Quoted(table) +
                          " ORDER BY " + Join(t.keys, "\"", ", ");
  const auto rows = db.QueryCells(sql);
  if (rows.empty()) {
    // A query that fails gives no rows, and so does an empty table.
    const auto probe = db.QueryCells("SELECT count(*) FROM " + Quoted(table));
    // Only a count of exactly 0 proves the table empty; no answer, or any other count, means that
    // the select above failed.
    if (probe.empty() || probe[0][0].value_or("") != "0") {
      dump->error = "cannot read " + table + ": " + db.error();
      return false;
    }
  }
  for (const auto& row : rows) {
    const long note = row[0] ? std::strtol(row[0]->c_str(), nullptr, 10) : 0;
    // Leaves out cell 0, the note. For `notes`, whose key is the id alone, the key is therefore an
    // empty vector and each note has one row under it.
    TableRecords::Cells key(row.begin() + 1, row.begin() + static_cast<long>(t.keys.size()));
    TableRecords::Cells values(row.begin() + static_cast<long>(t.keys.size()), row.end());
    t.notes[note][key] = values;
  }
  return true;
}

// "part=1 seq=2": the key of a row without its note.
std::string KeyText(const TableRecords& t, const TableRecords::Cells& key) {
  std::string out;
  // `key` lacks the note that t.keys starts with, so key[i] belongs to t.keys[i + 1].
  for (std::size_t i = 0; i < key.size() && i + 1 < t.keys.size(); ++i) {
    if (!out.empty()) out += ' ';
    // A key of digits (every key of the tables now) is shown bare.
    const bool number = key[i] && !key[i]->empty() && key[i]->size() <= 20 &&
                        key[i]->find_first_not_of("-0123456789") == std::string::npos;
    out += t.keys[i + 1] + "=" + (number ? *key[i] : Printable(key[i], 40));
  }
  return out.empty() ? "" : " " + out;
}

std::string RowText(const std::vector<std::string>& columns, const TableRecords::Cells& values) {
  std::string out;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += columns[i] + "=" + Printable(values[i], 60);
  }
  return out;
}

// Both values where they differ: around the first byte that differs when
// they are long.
std::string Change(const IndexDb::Cell& a, const IndexDb::Cell& b) {
  constexpr std::size_t kShort = 100;
  if (!a || !b || (a->size() <= kShort && b->size() <= kShort))
    return Printable(a) + " -> " + Printable(b);
  // When one value is the beginning of the other, this stops at the length of the shorter one,
  // which substr below still accepts as a start.
  std::size_t at = 0;
  while (at < a->size() && at < b->size() && (*a)[at] == (*b)[at]) ++at;
  // Up to 30 equal bytes are shown before the difference: with the first difference at byte 150
  // the excerpts cover bytes 120 to 189. At 70 bytes they stay under Printable's default limit and
  // are not cut again.
  const std::size_t from = at > 30 ? at - 30 : 0;
  const IndexDb::Cell sa = a->substr(from, 70), sb = b->substr(from, 70);
  return "(" + std::to_string(a->size()) + " and " + std::to_string(b->size()) +
         " bytes, first difference at byte " + std::to_string(at) + ") ..." + Printable(sa) +
         "... -> ..." + Printable(sb) + "...";
}

}  // namespace

std::vector<long> RecordDump::Notes() const {
  // The set lists a note once however many tables have rows of it, and puts the ids in ascending
  // order.
  std::set<long> ids;
  for (const TableRecords& t : tables)
    for (const auto& n : t.notes) ids.insert(n.first);
  return {ids.begin(), ids.end()};
}

RecordDump DumpRecords(IndexDb& db) {
  RecordDump dump;
  if (!db.ok()) {
    dump.error = db.error();
    return dump;
  }
  const auto tables = db.QueryCells(db.Of(kTables));
  if (tables.empty()) {
    dump.error = "no tables: " + db.error();
    return dump;
  }
  for (const auto& row : tables) {
    const std::string name = row[0].value_or("");
    if (kNotRecords.count(name) != 0) continue;
    // Stops at the first table that cannot be read; DumpTable has set the error by then.
    if (!DumpTable(db, name, &dump)) return dump;
  }
  return dump;
}

std::string Printable(const IndexDb::Cell& value, std::size_t limit) {
  // NULL goes without quotes, which keeps it apart from the text 'NULL' and from the empty value
  // ''.
  if (!value) return "NULL";
  const std::string& s = *value;
  std::string out = "'";
  const std::size_t half = limit / 2;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The limit counts stored bytes, not the characters written. With a limit of 40, a value of
    // 100 bytes gives bytes 0 to 19, the mark with the size, then bytes 80 to 99.
    if (s.size() > limit && i == half) {
      out += "...(" + std::to_string(s.size()) + " bytes)...";
      i = s.size() - half;
    }
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
    // print as more than two hex digits.
    const auto c = static_cast<unsigned char>(s[i]);
    // Escaping the backslash too keeps a stored text of backslash, x, 4, 1 distinct from an
    // escaped byte.
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "'";
}

RecordDiff CompareRecords(const RecordDump& before, const RecordDump& after, std::size_t examples) {
  RecordDiff diff;
  // The maps point into the two dumps, which must stay unchanged while this runs.
  std::map<std::string, const TableRecords*> first, second;
  for (const TableRecords& t : before.tables) first[t.name] = &t;
  for (const TableRecords& t : after.tables) second[t.name] = &t;
  std::set<std::string> names;
  for (const auto& t : first) names.insert(t.first);
  for (const auto& t : second) names.insert(t.first);

  const std::vector<long> a = before.Notes(), b = after.Notes();
  std::set<long> notes(a.begin(), a.end());
  notes.insert(b.begin(), b.end());
  const std::set<long> inFirst(a.begin(), a.end()), inSecond(b.begin(), b.end());
  diff.notes = static_cast<long>(notes.size());

  // Examples are taken from each table and column in turn, so that the
  // differences of one column do not hide those of the others.
  std::map<std::string, std::vector<std::string>> shown;
  const std::size_t perColumn = 3;
  for (long note : notes) {
    // A set, so a note counts once per place even when several of its rows differ there.
    std::set<std::string> differs;
    auto mark = [&](const std::string& where, const std::string& line) {
      differs.insert(where);
      std::vector<std::string>& lines = shown[where];
      if (lines.size() < perColumn) lines.push_back("note " + std::to_string(note) + " " + line);
    };
    // A note that one dump lacks altogether is reported by this one line; its rows are not listed
    // one by one.
    if (inFirst.count(note) == 0 || inSecond.count(note) == 0) {
      mark("notes.(note)", inFirst.count(note) == 0 ? "has records only in the second dump"
                                                    : "has records only in the first dump");
    } else {
      for (const std::string& name : names) {
        const TableRecords* ta = first.count(name) != 0 ? first[name] : nullptr;
        const TableRecords* tb = second.count(name) != 0 ? second[name] : nullptr;
        // Every name comes from one of the two dumps, so at least one of the pointers is set.
        const TableRecords& t = ta != nullptr ? *ta : *tb;
        // rowsOf returns a reference, so the empty result needs an object that outlives the call.
        static const std::map<TableRecords::Cells, TableRecords::Cells> kEmpty;
        auto rowsOf = [&](const TableRecords* x)
            -> const std::map<TableRecords::Cells, TableRecords::Cells>& {
          if (x == nullptr) return kEmpty;
          const auto it = x->notes.find(note);
          return it != x->notes.end() ? it->second : kEmpty;
        };
        const auto& ra = rowsOf(ta);
        const auto& rb = rowsOf(tb);
        std::set<TableRecords::Cells> keys;
        for (const auto& r : ra) keys.insert(r.first);
        for (const auto& r : rb) keys.insert(r.first);
        for (const auto& key : keys) {
          const auto ia = ra.find(key), ib = rb.find(key);
          if (ia == ra.end() || ib == rb.end()) {
            const bool onlyFirst = ib == rb.end();
            // The dump that has the row also has the table, so the pointer taken here is not null.
            // Past this branch both are set, as the row was found in both.
            const TableRecords& owner = onlyFirst ? *ta : *tb;
            mark(name + ".(row)",
                 name + KeyText(t, key) + ": only in the " + (onlyFirst ? "first" : "second") +
                     " dump: " + RowText(owner.columns, (onlyFirst ? ia : ib)->second));
            continue;
          }
          // Column by column, by name: the two dumps may come from schemas
          // of different versions.
          std::set<std::string> columns(ta->columns.begin(), ta->columns.end());
          columns.insert(tb->columns.begin(), tb->columns.end());
          for (const std::string& column : columns) {
            auto valueOf = [&](const TableRecords& x, const TableRecords::Cells& values,
                               bool* has) -> IndexDb::Cell {
              const auto at = std::find(x.columns.begin(), x.columns.end(), column);
              *has = at != x.columns.end();
              return *has ? values[static_cast<std::size_t>(at - x.columns.begin())]
                          : IndexDb::Cell();
            };
            bool hasA = false, hasB = false;
            const IndexDb::Cell va = valueOf(*ta, ia->second, &hasA);
            const IndexDb::Cell vb = valueOf(*tb, ib->second, &hasB);
            // A column that only one dump has counts as a difference even where its value is NULL,
            // because hasA and hasB differ.
            if (hasA == hasB && va == vb) continue;
            mark(name + "." + column, name + KeyText(t, key) + " " + column + ": " +
                                          (hasA ? "" : "(no such column) ") + Change(va, vb) +
                                          (hasB ? "" : " (no such column)"));
          }
        }
      }
    }
    if (differs.empty()) ++diff.same;
    for (const std::string& where : differs) ++diff.byColumn[where];
  }
  // Takes the first line of every place, then the second, then the third. With five places of
  // three lines each and room for 12, the rounds give 5, 5 and 2.
  for (std::size_t round = 0; round < perColumn; ++round)
    for (const auto& s : shown)
      if (round < s.second.size() && diff.examples.size() < examples)
        diff.examples.push_back(s.second[round]);
  return diff;
}

std::string RecordDiff::Report() const {
  std::ostringstream os;
  os << same << " of " << notes << " notes come back with the same records\n";
  if (byColumn.empty()) return os.str();
  os << "notes that differ, by table.column:\n";
  std::vector<std::pair<long, std::string>> order;
  // The negated count makes an ascending sort put the largest first, with equal counts in order of
  // name: counts of 2 and 7 sort as -7, -2 and are negated back when printed.
  for (const auto& c : byColumn) order.emplace_back(-c.second, c.first);
  std::sort(order.begin(), order.end());
  for (const auto& c : order) os << "  " << c.second << ": " << -c.first << "\n";
  os << "first differences (first dump -> second):\n";
  for (const std::string& line : examples) os << "  " << line << "\n";
  return os.str();
}

}  // namespace testsupport
