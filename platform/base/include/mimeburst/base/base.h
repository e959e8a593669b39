// Base services: the log, buffered files outside the store, temporary names,
// paths, string utilities, RFC 822 dates and addresses, MIME type codes.
//
// Texts are NUL-terminated byte strings. A text described as "new" is allocated
// with malloc and is the caller's to free with free(). Nothing here throws or
// writes to stdout/stderr except the default log sink.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mimeburst {

// ---------------------------------------------------------------------------
// Log. Three steps, always together and in this order:
//   if (CheckSeverity(level)) { xprintf(fmt, ...); LogWritePrintf(src, line, level); }
// The message formatted by xprintf is kept per thread until LogWritePrintf writes it.
// Levels: 3 trace, 4 warning or assumed default, 5 failure of the store or a file.

// Non-zero when messages of `level` are written (level >= threshold).
int CheckSeverity(int level) noexcept;
// Formats the calling thread's pending message.
void xprintf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// Writes the pending message of the calling thread to the sink and clears it.
void LogWritePrintf(const char* sourceFile, int sourceLine, int level) noexcept;

// Threshold: messages at or above it are written. Default: MIME_LOG_LEVEL from the
// environment when it holds a number, else 5.
void LogSetSeverity(int threshold) noexcept;
int LogQuerySeverity() noexcept;
// The sink receives every written message; null restores the default, which
// writes one line "[LEVEL] SOURCE:LINE message" to standard error (LEVEL is
// TRACE for 3, WARN for 4, ERROR for 5, L<n> otherwise; control characters of
// the message are escaped so that it stays one line). The sink may be called
// from several threads at once; what a sink logs itself is dropped. Messages
// longer than 64 KiB are cut and end in " [...]".
using LogSink = void (*)(int level, const char* source, int line, const char* text);
void LogSetSink(LogSink sink) noexcept;
// The line the default sink writes for a message, without its line end, for
// a sink of a caller's own that writes the same form. A new text (the caller
// frees it), or null when no memory could be had.
char* LogFormatLine(int level, const char* source, int line, const char* text) noexcept;
// The text with its control characters escaped as in that line (\n, \r, \xNN;
// a tab stays). A new text, or null.
char* LogEscapeText(const char* text) noexcept;

#define MIME_LOG(src, level, ...)                            \
  do {                                                       \
    if (::mimeburst::CheckSeverity(level)) {                 \
      ::mimeburst::xprintf(__VA_ARGS__);                     \
      ::mimeburst::LogWritePrintf((src), __LINE__, (level)); \
    }                                                        \
  } while (0)

// ---------------------------------------------------------------------------
// Files outside the store: small integer handles of buffered files. Paths may
// use '/' or '\' as separators ('\' is taken as '/'). Handles are valid on any
// thread; one handle is used by one thread at a time.

// Opens a file. Modes as fopen: "r", "rb", "w", "wb", "a", "ab", "r+", ... ("b"
// is ignored). Returns a handle (>= 0) or -1.
int32_t FileOpen(const char* path, const char* mode) noexcept;
// Error number (errno value) of the last failed operation on the handle, 0 if
// none; for -1, the calling thread's last failed FileOpen.
int32_t FileError(int32_t handle) noexcept;
// Line mode 0: reads up to `max` bytes. Line mode 1: reads one line, its LF
// included, but never more than `max` bytes (a longer line comes in pieces).
// Returns the number of bytes placed, 0 at the end of the file or on failure.
// Never writes a NUL of its own into the buffer.
int32_t FileRead(int32_t handle, void* buffer, int32_t max, int32_t lineMode) noexcept;
// Writes `count` bytes; 0 on success, else an error number.
int32_t FileWrite(int32_t handle, const void* buffer, int32_t count) noexcept;
// Moves the read/write position: origin 0 from the start, 1 from the current
// position, 2 from the end. FilePosition(h, -1, 1) gives back the byte just read.
// 0 on success, else an error number.
int32_t FilePosition(int32_t handle, int32_t offset, int32_t origin) noexcept;
// Flushes and closes; 0 on success, else an error number. The handle is gone
// in either case.
int32_t FileClose(int32_t handle) noexcept;
// 0 on success, else an error number (errno is left set).
int32_t FileDelete(const char* path) noexcept;
// Error number of the calling thread's last failed write to a file (FileWrite,
// or the flush of FilePosition or FileClose), 0 when none since
// FileClearWriteError. After an operation that only says that it failed (a parse
// that could not write a part file), it tells a full disk (ENOSPC) from the rest.
int32_t FileQueryWriteError() noexcept;
void FileClearWriteError() noexcept;
// Number of open file handles of the process (for leak checks).
int32_t FileQueryOpenCount() noexcept;

// A new temporary name ".../mimeXXXXXXXX.tmp" that names no existing file, inside
// a directory of the process's own (mode 0700, made once under MIME_TMPDIR, else
// the directory of FileSetTempParent, else TMPDIR, else /tmp; MIME_TMPDIR and the
// FileSetTempParent directory are made, 0700 with their missing parents, when they
// do not exist). Names are unique within and across processes whatever extension
// a caller then puts on them. Both arguments are ignored (callers pass 0). Returns
// a new text, or null (errno set) when the directory cannot be made.
char* FileMakeTempName(int32_t reserved, const char* reserved2) noexcept;
// The process's temporary directory (made on first use), or null with errno set.
// Not to be freed.
const char* FileQueryTempDir() noexcept;
// 1 when the directory `dir` is the process's temporary directory (its text,
// or the same directory by another name), else 0. Decided once for each text
// (until the temporary directory changes): the store asks it for every note.
int32_t FileQueryIsTempDir(const char* dir) noexcept;
// Removes, with the files in them, the temporary directories that processes
// now gone made beside this process's own (same parent directory, names of
// the form "mime-<pid>-<hex>", owned by this user): what a killed parse left.
// Directories of running processes stay. Returns the number removed.
long FileRemoveDeadTempDirs() noexcept;
// The same under `parent` (a store's own temporary directory, which a killed
// run used whatever this process uses): 0 for a null or missing directory.
long FileRemoveDeadTempDirsIn(const char* parent) noexcept;

// Where the process's temporary directory goes when MIME_TMPDIR is not set: a
// store passes a directory of its own, so that moving a part file into the store
// is a rename on one file system. Null or "" goes back to TMPDIR, else /tmp. The
// text is copied; names handed out before stay valid, new ones come from a new
// directory under `dir` (the previous directory is removed if empty).
void FileSetTempParent(const char* dir) noexcept;

// The directory part of a path, without the final separator, as a new text; the
// empty text when the path has no directory part.
char* FileGetPathName(const char* path) noexcept;
// The file-name part of a path: a pointer into `path` (not a new text).
const char* FileQueryBaseName(const char* path) noexcept;
// 1 when both paths name the same file (same device and inode when both exist,
// else the same text after separator normalisation), else 0.
int32_t FileQueryEqualNames(const char* a, const char* b) noexcept;

// ---------------------------------------------------------------------------
// Fault injection for tests. Never active unless a test sets it; the plan is per
// thread. A counter N > 0 makes the Nth operation of that kind (counted from the
// call that set the plan) fail; 0 means never.
struct PlatformFaults {
  int32_t failStoreReadNth = 0;  // MailStoreRead returns 0 and sets the file's error
  int32_t failStoreOpenNth = 0;  // MailStoreOpen returns -1
  int32_t failFileOpenNth = 0;   // FileOpen returns -1 (ENOSPC)
  int32_t failFileWriteNth = 0;  // FileWrite fails (ENOSPC)
  int32_t failFileCloseNth = 0;  // FileClose / MailStoreClose fail (EIO), the file is closed anyway
  int32_t failStoreCopyNth = 0;  // MailStoreCopyFile fails (ENOSPC)
  int32_t failTempDir = 0;       // non-zero: FileMakeTempName returns null
};
// Sets the calling thread's plan (null clears it) and resets its counters.
void PlatformSetFaults(const PlatformFaults* plan) noexcept;
// For the platform's own operations: counts one operation of the kind whose
// counter is given (a member pointer) and says whether it must fail.
bool PlatformFaultHit(int32_t PlatformFaults::*kind) noexcept;

// ---------------------------------------------------------------------------
// Memory that runs short. The library's own large allocations report a
// failure, but its standard containers cannot: a failed allocation inside one
// would end the process. A reserve held for that moment is given back to the
// allocator instead (through the process's new handler, installed when no
// other is), so that the allocation succeeds, and the shortage is noted: the
// parse and the save look at it between parts and steps and fail with their
// reason while there is still memory to do so.

// Holds the reserve again when it was given back, and clears the shortage
// when it could. Called at the start of each parse and save.
void MemoryReserveArm() noexcept;
// True once the reserve was given back and not held again since.
bool MemoryRanShort() noexcept;

// ---------------------------------------------------------------------------
// Strings.

// New text without leading and trailing SP and HT (nothing else is stripped: a
// LF at the end stays). Null in, null out.
char* QrlStrStripSpaces(const char* text) noexcept;
// New text without one pair of double quotes when the text both begins and ends
// with one (and is at least two characters long); otherwise a copy. Null in, null out.
char* QrlStrStripQuotes(const char* text) noexcept;
// The length (1 to 4) of the UTF-8 sequence that starts the `length` bytes at
// text, 0 when none does: a stray byte, an overlong form, a surrogate, a code
// point past U+10FFFF, or a sequence cut off by the end.
std::size_t QrlStrUtf8Length(const char* text, std::size_t length) noexcept;
// True when the `length` bytes at text are UTF-8 throughout.
bool QrlStrIsUtf8(const char* text, std::size_t length) noexcept;

// ---------------------------------------------------------------------------
// Dates.
struct DATETIME {
  int32_t year;         // four digits
  int32_t month;        // 1..12
  int32_t day;          // 1..31
  int32_t hour;         // 0..23
  int32_t minute;       // 0..59
  int32_t second;       // 0..60
  int32_t zoneMinutes;  // offset east of UTC in minutes (+0100 is 60)
  int32_t isSet;        // 0: no date
};

// Reads an RFC 5322 date with the obsolete forms real mail carries (two-digit
// and three-digit years, named and military zones, missing seconds or day name,
// comments, extra blanks). Returns 0 and fills the record, or returns non-zero
// and marks the record unset.
int32_t DateTimeFromRFC822(const char* text, DATETIME* dt) noexcept;
// Writes "Thu, 31 Dec 2026 04:00:00 +0000" as a new text into *out. Returns 0; an
// unset record gives non-zero and leaves *out null. `flags` is ignored.
int32_t DateTimeToRFC822(const DATETIME* dt, char** out, int32_t flags) noexcept;
// The current date and time in UTC. Returns 0.
int32_t DateTimeQueryCurrentDateTime(DATETIME* dt) noexcept;

// ---------------------------------------------------------------------------
// Addresses: parses an RFC 5322 address list and hands each address it finds,
// in order, to `sink`. What cannot be parsed is handed on as one address holding
// the raw text; a text that yields no address (an empty group) is handed on the
// same way, so every call offers at least one address. The parts are valid only
// during the call. The sink returns true when it took the address; the result is
// the number taken (0 for a null sink). A null text reads as the empty one. The
// sink must not throw.
struct AddressParts {
  const char* displayName;  // the display name or the comment naming the owner, or null
  const char* local;        // local part as written (quotes kept), null for a raw address
  const char* domain;       // domain, null for a raw address
  const char* raw;          // the text as written when it is no mailbox, else null
};
using AddressSink = bool (*)(void* context, const AddressParts& parts);
int32_t AddressParseList(const char* text, AddressSink sink, void* context) noexcept;

// ---------------------------------------------------------------------------
// Types: one table gives the store's content code and the file extension of a
// MIME type/subtype (compared without regard to case). Unknown subtypes of a
// known type and unknown types have fallbacks. Code 254 is a type not in the
// table, 255 "no type" (a null or empty type).
int32_t IndexTypeSubType2Code(const char* type, const char* subtype) noexcept;
// New text: the extension without its dot ("txt", "html", "pdf", "bin").
char* IndexTypeSubType2Ext(const char* type, const char* subtype) noexcept;
// Type flags of a content code: four one-byte flags in one word (byte 0: text,
// byte 1: image/audio/video, byte 2: attached message or multipart).
uint32_t IndexTypeCode2Flags(int32_t code) noexcept;

}  // namespace mimeburst
