// Messages that do not come as one file each: standard input, and the
// messages of an mbox file. Each is spooled to a private temporary file in
// the store's directory, which the import then copies like any other input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "inputs.h"

namespace mimeburst {

// A private (0600) temporary file, removed when it goes.
class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Makes the file in `dir`; "" on success, else the reason (strerror's
  // text: the caller names the message it copies, never the spool's name).
  std::string Create(const std::string& dir);
  // Appends bytes; "" on success, else the reason.
  std::string Write(const char* bytes, size_t length);
  // Flushes and closes the file (it stays until the Spool goes); "" or the reason.
  std::string Finish();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Copies standard input into `spool` (made in `dir`); "" or the reason.
std::string SpoolStandardInput(const std::string& dir, Spool* spool);

// What the first line of a file says it holds.
enum class LineKind {
  kMboxFrom,     // "From " and more: the first separator line of an mbox file
  kHeaderField,  // "Name:" with a field name of printable characters
  kOther,        // anything else, an empty file included
  kUnreadable,   // the file cannot be read
};
LineKind FirstLineKind(const std::string& path);

// Appends one Input per message of the mbox file at `path`, reading it once
// from start to end (never all of it in memory). A message starts after a
// line that begins with "From " and is the first line or follows an empty
// line; it ends before the empty line that precedes the next such line (or
// the end of the file). Lines end as the file's first line does: at LF (CR
// LF included), or at a bare CR. A file that cannot be read gives an Input
// with the reason, and so does an empty message (a From line with no message
// after it).
void ScanMbox(const std::string& path, std::vector<Input>& out);

// The mboxrd reading of a message's line: a line of one or more '>' and
// then "From " loses one '>'. Writes the message of `in` (an mbox message)
// so unquoted into `spool`; "" or the reason.
std::string SpoolMboxMessage(const Input& in, const std::string& dir, Spool* spool);

// Writes the file of `in` into `spool` without its first line (a From line);
// "" or the reason. A file that holds nothing after it is refused.
std::string SpoolWithoutFromLine(const Input& in, const std::string& dir, Spool* spool);

// Writes a file's bytes to standard output as they are; "" or the reason.
std::string CopyToStandardOutput(const std::string& path);

// The file to import for an input: the file itself, or standard input or a
// message of an mbox file spooled into `spool` (made in `dir`). "" with *source set, else the
// reason.
std::string PrepareSource(const Input& in, const std::string& dir, Spool* spool,
                          std::string* source);

}  // namespace mimeburst
