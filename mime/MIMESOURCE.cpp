// The sources of a parse without a store (memory, a file descriptor, a
// file), the part files in the caller's directory, and the parts handed to
// the caller as streams.
#include "mimeburst/mime/MIMESOURCE.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PARSEIO.h"
#include "mimeburst/base/base.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMEPRSE.h"
#include "mimeutil.h"

namespace mimeburst {

namespace {

constexpr const char* kSrc = "MIMEPRSE";
// Tries at a name in the caller's directory that no file there has.
constexpr int kNameTries = 16;

// Reads until `max` bytes came or the end; -1 on a failure. EINTR is retried.
long ReadSome(int fd, char* buffer, long max) noexcept {
  // One successful read is returned as it came, so a pipe may give fewer bytes than `max`; 0 means
  // the end. Only a call interrupted by a signal is repeated.
  for (;;) {
    ssize_t n = ::read(fd, buffer, static_cast<size_t>(max));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

// A write may take only part of the data: if 8192 bytes are asked for and 3000 taken, the next
// turn writes the remaining 5192 from where it stopped. A size of 0 succeeds without a write.
bool WriteAll(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, since repeating it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A part file read from its start through the base file layer.
class PartFileStream : public MIMEPartStream {
 public:
  explicit PartFileStream(int32_t fh) noexcept : fh_(fh) {}
  long MIMEPartStreamRead(char* buffer, long max) noexcept override {
    if (buffer == nullptr || max <= 0) return 0;
    // The file layer counts in 32 bits, so a larger `max` is cut to 1 << 30 (1073741824) before
    // the cast; the caller then gets a short read and can ask again.
    const int32_t want = max > (1 << 30) ? (1 << 30) : static_cast<int32_t>(max);
    const int32_t n = FileRead(fh_, buffer, want, 0);
    // FileRead gives 0 both at the end and on an error; FileError tells them apart.
    if (n == 0 && FileError(fh_) != 0) return -1;
    return n;
  }

 private:
  int32_t fh_;
};

}  // namespace

// ---------------------------------------------------------------------------
MIMESource::~MIMESource() = default;

long MIMESource::MIMESourceClose() noexcept { return 0; }

const char* MIMESource::MIMESourceName() noexcept { return nullptr; }

const char* MIMESource::MIMESourceFactsField() noexcept { return nullptr; }

// Without a store there are no stored parts to look up, so this default refuses each name. The
// reason is a literal that must not be freed, while the store's override returns a path from
// malloc.
char* MIMESource::MIMESourceStoredPart(Environment* ev, NOTE* note, const char* fileName,
                                       const char** why) noexcept {
  (void)ev;
  (void)note;
  (void)fileName;
  if (why != nullptr) *why = "names no part file of this note";
  return nullptr;
}

long MIMESource::MIMESourceRestorePart(Environment* ev, NPDATA* part, const char* fileName,
                                       const char* facts) noexcept {
  (void)ev;
  (void)part;
  (void)fileName;
  (void)facts;
  return 0;
}

long MIMESource::MIMESourcePartLimit() noexcept { return 0; }

long MIMESource::MIMESourceHeaderLimit() noexcept { return 0; }

// ---------------------------------------------------------------------------
MIMEMemorySource::MIMEMemorySource(const void* data, size_t size, const char* name) noexcept
    : data_(static_cast<const char*>(data)), size_(data != nullptr ? size : 0), name_(name) {}

// The bytes are copied out, but the source itself only points at the caller's memory, which must
// outlive it. With 10 bytes and a `max` of 4, the calls return 4, 4, 2 and then 0.
long MIMEMemorySource::MIMESourceRead(char* buffer, long max) noexcept {
  if (buffer == nullptr || max <= 0 || at_ >= size_) return 0;
  size_t n = size_ - at_;
  if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
  std::memcpy(buffer, data_ + at_, n);
  at_ += n;
  return static_cast<long>(n);
}

long MIMEMemorySource::MIMESourceRewind() noexcept {
  at_ = 0;
  return 0;
}

const char* MIMEMemorySource::MIMESourceName() noexcept {
  return name_ != nullptr ? name_ : "(memory)";
}

// ---------------------------------------------------------------------------
MIMEFdSource::MIMEFdSource(int fd, const char* name) noexcept : fd_(fd), name_(name) {
  // Notes where the descriptor stands now, so a rewind returns there and not to byte 0. A pipe or
  // socket cannot seek and leaves start_ at -1, which turns on the copy kept by MIMESourceRead.
  const off_t at = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  start_ = static_cast<long long>(at);
}

MIMEFdSource::~MIMEFdSource() { MIMESourceClose(); }

long MIMEFdSource::MIMESourceRead(char* buffer, long max) noexcept {
  if (buffer == nullptr || max <= 0) return 0;
  if (fd_ < 0) return -1;
  if (fromCopy_) {
    // Say 3000 of 5000 piped bytes were read before a rewind: those 3000 come from the copy, its
    // end clears fromCopy_, and the other 2000 come from the descriptor. Reading to the end also
    // leaves the copy's offset there, so the new bytes are appended in order.
    const long n = ReadSome(copy_, buffer, max);
    if (n != 0) return n;
    fromCopy_ = false;  // the copy is read again; the rest comes from the descriptor
  }
  const long n = ReadSome(fd_, buffer, max);
  if (n <= 0 || start_ >= 0) return n;
  // A descriptor that cannot seek: what was read is kept for the next pass.
  if (copy_ < 0) {
    copyName_ = FileMakeTempName(0, nullptr);
    // Opened for reading and writing because the same descriptor later plays the bytes back.
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the message text to its
    // owner.
    copy_ =
        copyName_ != nullptr ? ::open(copyName_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (copy_ < 0) {
      MIME_LOG(kSrc, 5, "MIMEParseFd: can't make the copy of %s that a second reading needs",
               MIMESourceName());
      return -1;
    }
  }
  // The read fails although the bytes arrived, since a second pass would otherwise miss them.
  if (!WriteAll(copy_, buffer, static_cast<size_t>(n))) {
    MIME_LOG(kSrc, 5, "MIMEParseFd: can't write the copy of %s, errno=%d", MIMESourceName(), errno);
    return -1;
  }
  return n;
}

long MIMEFdSource::MIMESourceRewind() noexcept {
  if (fd_ < 0) return EBADF;
  if (start_ >= 0) return ::lseek(fd_, static_cast<off_t>(start_), SEEK_SET) < 0 ? errno : 0;
  if (copy_ < 0) return 0;  // nothing was read yet
  if (::lseek(copy_, 0, SEEK_SET) < 0) return errno;
  fromCopy_ = true;
  return 0;
}

// Closes and removes only the copy; fd_ stays open for whoever opened it. The fields are reset, so
// the destructor may call this again after an explicit close.
long MIMEFdSource::MIMESourceClose() noexcept {
  long rc = 0;
  if (copy_ >= 0 && ::close(copy_) != 0) rc = errno;
  copy_ = -1;
  if (copyName_ != nullptr) {
    ::unlink(copyName_);
    std::free(copyName_);
    copyName_ = nullptr;
  }
  fromCopy_ = false;
  return rc;
}

const char* MIMEFdSource::MIMESourceName() noexcept {
  return name_ != nullptr ? name_ : "(file descriptor)";
}

MIMEPartStream::~MIMEPartStream() = default;

// ---------------------------------------------------------------------------
char* MIMEMakePartFileName(ParseContext* ctx) noexcept {
  // Returns a malloc'ed name that the caller frees, whichever branch made it, or null. The name is
  // only chosen here; no file is created in the part directory.
  const char* dir =
      ctx != nullptr && ctx->options != nullptr ? ctx->options->partDirectory : nullptr;
  if (dir == nullptr || *dir == '\0') return FileMakeTempName(0, nullptr);
  // The process's temporary names are unique across processes: the caller's
  // directory takes the same names, checked against its own files.
  for (int i = 0; i < kNameTries; ++i) {
    char* temp = FileMakeTempName(0, nullptr);
    if (temp == nullptr) return nullptr;
    std::string name = dir;
    if (name.back() != '/') name += '/';
    name += FileQueryBaseName(temp);
    std::free(temp);
    struct stat st;
    // lstat does not follow links, so a symbolic link with a missing target still counts as a
    // taken name.
    if (::lstat(name.c_str(), &st) == 0) continue;
    char* made = static_cast<char*>(std::malloc(name.size() + 1));
    if (made != nullptr) std::memcpy(made, name.c_str(), name.size() + 1);
    return made;
  }
  MIME_LOG(kSrc, 5, "MIMEParse: no free file name in part directory %s", dir);
  return nullptr;
}

void MIMEGivePartToCaller(ParseContext* ctx, Environment* ev, NPDATA* part) noexcept {
  const MIMEParseOptions* o = ctx != nullptr ? ctx->options : nullptr;
  if (o == nullptr || o->onPart == nullptr || part == nullptr) return;
  const char* file = part->NPDATAQueryFile(ev, nullptr, nullptr);
  int32_t fh = file != nullptr ? FileOpen(file, "rb") : -1;
  if (fh == -1) {
    MIME_LOG(kSrc, 4, "MIMEParse: can't open body part file %s for the caller",
             mimeutil::OrNull(file));
    return;
  }
  // The stream lives on this stack frame and its file is closed right after the call, so the
  // caller's function must not keep either for later. Its result is only logged and does not stop
  // the parse.
  PartFileStream stream(fh);
  const long rc = o->onPart(ev, part, &stream, o->context);
  FileClose(fh);
  if (rc != 0)
    MIME_LOG(kSrc, 4, "MIMEParse: the caller's part function returned %ld for %s", rc, file);
}

// ---------------------------------------------------------------------------
int32_t MIMEParseFromSource(MIME* pMIME, MIMESource* source,
                            const MIMEParseOptions* options) noexcept {
  if (source == nullptr) return 0;
  // Passes 0 where MIMEBeginParse passes 1 with its heap-allocated source: the sources given here
  // by the functions below are locals that end with their own scope.
  ParseContext* ctx = MIMEBeginParseSource(source, 0, options);
  if (ctx == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParse: can't initialize parse for file %s",
             mimeutil::OrNull(source->MIMESourceName()));
    return 0;
  }
  return MIMEParseWith(pMIME, ctx, options != nullptr ? options->announce : 0);
}

int32_t MIMEParseMemory(MIME* pMIME, const void* data, size_t size,
                        const MIMEParseOptions* options) noexcept {
  MIMEMemorySource source(data, size);
  return MIMEParseFromSource(pMIME, &source, options);
}

int32_t MIMEParseFd(MIME* pMIME, int fd, const MIMEParseOptions* options) noexcept {
  if (fd < 0) {
    MIME_LOG(kSrc, 4, "MIMEParseFd: no file descriptor to read");
    return 0;
  }
  MIMEFdSource source(fd);
  return MIMEParseFromSource(pMIME, &source, options);
}

int32_t MIMEParseFile(MIME* pMIME, const char* path, const MIMEParseOptions* options) noexcept {
  const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    MIME_LOG(kSrc, 4, "MIMEBeginParse: can't open note file %s, err=%d", mimeutil::OrNull(path),
             errno);
    return 0;
  }
  MIMEFdSource source(fd, path);
  // The source outlives the close of fd below, which is harmless because its destructor touches
  // only the copy file.
  const int32_t count = MIMEParseFromSource(pMIME, &source, options);
  ::close(fd);
  return count;
}

}  // namespace mimeburst
