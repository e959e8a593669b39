// Where a parse reads a message from, and what it does with the parts it
// finds, without a store: a message in a file, behind a file descriptor or in
// memory is parsed into a note (mimeburst/note/note.h) through a MIME object
// and its overridable methods, and each part's bytes go to a file in a
// directory the caller names, or to the temporary directory, and to a
// function of the caller's as a stream.
//
// The store's parse (MIMEParse, MIMENOTEParse) reads a note file through a
// source of its own, which also finds the stored parts of a burst note.
// Nothing here throws; log messages go to the source "MIMEPRSE".
#pragma once

#include <cstddef>
#include <cstdint>

#include "mimeburst/krt/krt.h"
#include "mimeburst/note/note.h"

namespace mimeburst {

class MIME;

// The bytes of one message. A parse reads the header twice (once whole, once
// field by field): a source must go back to its first byte on request.
class MIMESource {
 public:
  MIMESource() noexcept = default;
  virtual ~MIMESource();
  MIMESource(const MIMESource&) = delete;
  MIMESource& operator=(const MIMESource&) = delete;

  // Up to `max` bytes from the current position into `buffer`: the count, 0
  // at the end, -1 when the message cannot be read further (the parse is then
  // incomplete: it goes on as at the end and says so).
  virtual long MIMESourceRead(char* buffer, long max) noexcept = 0;
  // Back to the first byte. 0, else an error code.
  virtual long MIMESourceRewind() noexcept = 0;
  // Ends the reading (a file the source opened is closed). 0, else an error
  // code. The default closes nothing.
  virtual long MIMESourceClose() noexcept;
  // The name of the message in log lines (a path), or null.
  virtual const char* MIMESourceName() noexcept;

  // A part header whose Content-Type `filename` parameter is `fileName` (a
  // plain file name) may name a stored file that holds the part of `note` (a
  // burst note of a store). A new text (the caller frees it) with the path of
  // that file, or null with the reason in *why (a text for the log). The
  // default: no stored parts.
  virtual char* MIMESourceStoredPart(Environment* ev, NOTE* note, const char* fileName,
                                     const char** why) noexcept;
  // The name of the store's own field of a part header of a burst note,
  // with its colon ("X-...:"), whose value MIMESourceRestorePart reads; null
  // (the default) when the source has no stored parts.
  virtual const char* MIMESourceFactsField() noexcept;
  // Gives a stored part what its header cannot (docs/store.md, "Burst
  // form"): `facts` is the value of the store's own field of the header, null
  // when it has none. 1 restored, 0 nothing to restore, -1 unreadable.
  virtual long MIMESourceRestorePart(Environment* ev, NPDATA* part, const char* fileName,
                                     const char* facts) noexcept;
  // The most parts a note keeps, and the most bytes of a header text held
  // (0: no limit). The defaults: no limit.
  virtual long MIMESourcePartLimit() noexcept;
  virtual long MIMESourceHeaderLimit() noexcept;
};

// A message in memory; the bytes are the caller's and must stay while the
// parse runs.
class MIMEMemorySource : public MIMESource {
 public:
  MIMEMemorySource(const void* data, size_t size, const char* name = nullptr) noexcept;
  long MIMESourceRead(char* buffer, long max) noexcept override;
  long MIMESourceRewind() noexcept override;
  const char* MIMESourceName() noexcept override;

 private:
  const char* data_;
  size_t size_;
  size_t at_ = 0;
  const char* name_;
};

// A message behind an open file descriptor, read from its current position.
// A descriptor that cannot seek (a pipe, a socket) is copied to a temporary
// file as it is read, so that its header can be read again; the copy goes
// with the source. The descriptor stays the caller's: it is never closed.
class MIMEFdSource : public MIMESource {
 public:
  explicit MIMEFdSource(int fd, const char* name = nullptr) noexcept;
  ~MIMEFdSource() override;
  long MIMESourceRead(char* buffer, long max) noexcept override;
  long MIMESourceRewind() noexcept override;
  long MIMESourceClose() noexcept override;
  const char* MIMESourceName() noexcept override;

 private:
  int fd_;
  long long start_ = -1;  // the descriptor's offset at the start; -1: it cannot seek
  int copy_ = -1;         // the copy of what was read from a descriptor that cannot seek
  char* copyName_ = nullptr;
  bool fromCopy_ = false;  // reading the copy again, up to its end, then the descriptor
  const char* name_;
};

// A part's bytes as its file holds them (decoded from base64 and
// quoted-printable), read from the start.
class MIMEPartStream {
 public:
  virtual ~MIMEPartStream();
  // Up to `max` bytes: the count, 0 at the end, -1 on a failed read.
  virtual long MIMEPartStreamRead(char* buffer, long max) noexcept = 0;
};

// What a parse without a store does with its parts.
struct MIMEParseOptions {
  // The directory the part files are written to; it must exist. Its files
  // stay when the note goes. Null: the process's temporary directory, whose
  // part files go with the note (krtFree).
  const char* partDirectory = nullptr;
  // Called for every part once its file is complete and the note holds it,
  // with the part's data (its fields and lists, NPDATAQueryFile) and a stream
  // of its bytes, valid during the call. Returns 0; anything else stops
  // nothing but is logged at level 4. May be null.
  long (*onPart)(Environment* ev, NPDATA* part, MIMEPartStream* bytes, void* context) = nullptr;
  void* context = nullptr;
  // Most parts kept and bytes of a header text held, as a store's limits
  // (0: none).
  long partLimit = 0;
  long headerLimit = 0;
  // Non-zero: each new index is announced to the note's session, as a store
  // parse does (MIMEParse's fAnnounce).
  int32_t announce = 0;
};

// Parses the message of `source` into pMIME's note (MIMEInitialize, or
// MIMECreate of the class object, gives the object its note). The note gets
// the header's fields and lists and, for each body part, an index with the
// part's data under it, in the order of the message; each part's bytes are in
// a file of their own (NPDATAQueryFile), base64 and quoted-printable decoded.
// Returns the number of body parts (also past the part limit), -1 for an
// invalid header (no From address), 0 when the parse cannot start (logged).
// The source is closed (MIMESourceClose) on every path; it stays the
// caller's. Null options: the defaults. One parse per thread at a time.
int32_t MIMEParseFromSource(MIME* pMIME, MIMESource* source,
                            const MIMEParseOptions* options) noexcept;
// The same for a message in memory, behind a file descriptor (read from its
// position; never closed) and in a file (opened and closed here).
int32_t MIMEParseMemory(MIME* pMIME, const void* data, size_t size,
                        const MIMEParseOptions* options) noexcept;
int32_t MIMEParseFd(MIME* pMIME, int fd, const MIMEParseOptions* options) noexcept;
int32_t MIMEParseFile(MIME* pMIME, const char* path, const MIMEParseOptions* options) noexcept;

}  // namespace mimeburst
