// `mimeburst export ID DIR`: the parts of a stored note written out as files
// under names of their own, made safe for a directory that others may write to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mimeburst/krt/krt.h"
#include "mimeburst/store/store.h"

using namespace mimeburst;

namespace mimeburst {

// A file name for a part: `name` (the part's file name, UTF-8 or raw bytes)
// made safe, or "" when nothing usable is left. Separators ('/', '\') and
// control characters (C0, DEL, the C1 controls and bytes that are no UTF-8)
// become '_'; leading dots and blanks go, as do trailing blanks and dots; the
// result is at most kMaxExportName bytes, cut at a character boundary with its
// extension kept.
constexpr std::size_t kMaxExportName = 200;
std::string SafeFileName(const std::string& name);

// The name of a part without a usable name: "part-SECTION.EXT", EXT from its
// type ("bin" for one the table does not know).
std::string FallbackFileName(const char* section, const char* type, const char* subtype);

// One file written.
struct ExportedFile {
  std::string section;             // "" when the part has none
  std::string path;                // DIR/name as written
  std::string name;                // the name chosen in DIR
  const char* filename = nullptr;  // the part's own name (not owned), or null
  long size = 0;
  // With utf8: what became of a text part whose charset could not be
  // converted (see CharsetNotice); "" for every other part.
  std::string notice;
};

// Writes every part of `note` into the directory `dir` (made, 0700, when it is
// not there). Each file is created new (O_EXCL, O_NOFOLLOW, 0600) relative to
// the directory opened once: an existing file or a planted link is never
// written through, and the name then gets a number ("a-2.pdf"). Fills `out`
// with what was written, in the order of the parts; on a failure `error` says
// why, the files written so far stay and false is returned. `utf8`: text parts
// are written converted to UTF-8 from their charsets (HTML keeps its markup),
// or as they are where their charset cannot be converted.
bool ExportNote(Environment* ev, NOTE* note, const std::string& dir, std::vector<ExportedFile>& out,
                std::string& error, bool utf8 = false);
// The same for the parts that `want` takes (all when it is empty); `out` is
// appended to.
bool ExportNoteParts(Environment* ev, NOTE* note, const std::string& dir,
                     const std::function<bool(Environment*, NPDATA*)>& want,
                     std::vector<ExportedFile>& out, std::string& error, bool utf8 = false);

// Whether a part is of `type` ("type/subtype", "type/*" or "type", any case;
// empty: any) and its file name matches `glob` (fnmatch, any case; empty:
// any, else a part without a name does not match).
bool PartMatches(Environment* ev, NPDATA* part, const std::string& type, const std::string& glob);

}  // namespace mimeburst
