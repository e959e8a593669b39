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

  // Makes the file in `dir`; "" on success, else the reason.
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

// The file to import for an input: the file itself, or standard input
// spooled into `spool` (made in `dir`). "" with *source set, else the
// reason.
std::string PrepareSource(const Input& in, const std::string& dir, Spool* spool,
                          std::string* source);

}  // namespace mimeburst
