// The notes that MailStoreNewNote made and the digests of their messages:
// see persist_source.h.
#include "persist_source.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include "storeutil.h"

namespace mimeburst {

namespace persist {

namespace {

constexpr std::size_t kDigestReadBlock = 64 * 1024;  // bytes read at once to end a digest

// A new note's message and the digest taken of it so far: the first `hashed`
// bytes of the file, in order.
struct Source {
  NewNoteInfo info;
  std::string path;  // normalized, as the session's opens are compared
  sha256_ctx sha;
  uint64_t hashed = 0;
  bool atEnd = false;      // a read at `hashed` found the end of the file
  bool broken = false;     // the reads skipped bytes: the digest is read anew
  std::thread::id reader;  // the thread whose reads it takes (none yet)
  std::string hex;         // once finished
  long long size = 0;
};

struct Sources {
  std::mutex lock;
  std::unordered_map<const void*, Source*> byNote;
  std::unordered_multimap<std::string, Source*> byPath;
};

Sources& Table() {
  static Sources* table = new Sources;
  return *table;
}

// The source files open on this thread (the parse reads on one thread), by
// session handle, with the position each is at.
struct OpenSource {
  Source* source;
  uint64_t position;
};
thread_local std::map<long, OpenSource> tlsOpen;

void Restart(Source* s) {
  sha256_init(&s->sha);
  s->hashed = 0;
  s->atEnd = false;
  s->broken = false;
}

// Takes `count` bytes read at `at` into the digest, where they go on from
// what it holds.
void Take(Source* s, uint64_t at, const char* bytes, uint64_t count) {
  if (s->broken || !s->hex.empty()) return;
  if (at > s->hashed) {
    s->broken = true;
    return;
  }
  const uint64_t skip = s->hashed - at;
  if (count <= skip) return;
  sha256_update(&s->sha, static_cast<std::size_t>(count - skip),
                reinterpret_cast<const uint8_t*>(bytes + skip));
  s->hashed += count - skip;
}

// Reads the file from where the digest stands to its end. False when it
// cannot be read.
bool ReadRest(Source* s) {
  if (s->broken) Restart(s);
  int fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char* buffer = new (std::nothrow) char[kDigestReadBlock];
  bool ok = buffer != nullptr;
  while (ok) {
    ssize_t n = pread(fd, buffer, kDigestReadBlock, static_cast<off_t>(s->hashed));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    sha256_update(&s->sha, static_cast<std::size_t>(n), reinterpret_cast<const uint8_t*>(buffer));
    s->hashed += static_cast<uint64_t>(n);
  }
  delete[] buffer;
  close(fd);
  return ok;
}

std::string Hex(const unsigned char* digest, unsigned int size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Source* Find(const void* note) {
  Sources& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.byNote.find(note);
  return it != t.byNote.end() ? it->second : nullptr;
}

}  // namespace

bool AddNewNote(const void* note, const std::string& source,
                const MailStoreNewNoteOptions& options) noexcept {
  STORE_TRY {
    Source* s = new (std::nothrow) Source;
    if (s == nullptr) return false;
    s->info.source = source;
    s->info.options = options;
    s->path = storeutil::Normalize(source.c_str());
    Restart(s);
    Sources& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    t.byNote[note] = s;
    t.byPath.emplace(s->path, s);
    return true;
  }
  STORE_CATCH_BAD_ALLOC { return false; }
}

void ForgetNewNote(const void* note) noexcept {
  Sources& t = Table();
  Source* s = nullptr;
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byNote.find(note);
    if (it == t.byNote.end()) return;
    s = it->second;
    t.byNote.erase(it);
    auto range = t.byPath.equal_range(s->path);
    for (auto p = range.first; p != range.second; ++p)
      if (p->second == s) {
        t.byPath.erase(p);
        break;
      }
  }
  for (auto it = tlsOpen.begin(); it != tlsOpen.end();)
    it = it->second.source == s ? tlsOpen.erase(it) : std::next(it);
  delete s;
}

bool FindNewNote(const void* note, NewNoteInfo* info) {
  Source* s = Find(note);
  if (s == nullptr) return false;
  *info = s->info;
  return true;
}

std::string NewNoteDigest(const void* note, long long* size) {
  Source* s = Find(note);
  if (s == nullptr) return std::string();
  if (s->hex.empty()) {
    if ((s->broken || !s->atEnd) && !ReadRest(s)) return std::string();
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&s->sha, SHA256_DIGEST_SIZE, digest);
    s->hex = Hex(digest, SHA256_DIGEST_SIZE);
    s->size = static_cast<long long>(s->hashed);
  }
  *size = s->size;
  return s->hex;
}

void SourceOpened(const char* path, long handle) noexcept {
  if (path == nullptr || handle < 0) return;
  Sources& t = Table();
  STORE_TRY {
    Source* s = nullptr;
    {
      std::lock_guard<std::mutex> g(t.lock);
      if (t.byPath.empty()) return;
      // One thread's reads each: two notes of one file may be parsed at once.
      const std::thread::id me = std::this_thread::get_id();
      auto range = t.byPath.equal_range(storeutil::Normalize(path));
      for (auto it = range.first; it != range.second && s == nullptr; ++it)
        if (it->second->reader == std::thread::id() || it->second->reader == me) s = it->second;
      if (s == nullptr) return;
      s->reader = me;
    }
    tlsOpen[handle] = OpenSource{s, 0};
  }
  STORE_CATCH_BAD_ALLOC {}  // the save reads the file for its digest then
}

void SourceRead(long handle, const char* bytes, long count, bool atEnd) noexcept {
  if (tlsOpen.empty()) return;
  auto it = tlsOpen.find(handle);
  if (it == tlsOpen.end()) return;
  OpenSource& o = it->second;
  if (count > 0) {
    Take(o.source, o.position, bytes, static_cast<uint64_t>(count));
    o.position += static_cast<uint64_t>(count);
  } else if (atEnd && o.position == o.source->hashed) {
    o.source->atEnd = true;
  }
}

void SourcePositioned(long handle, long offset, long origin) noexcept {
  if (tlsOpen.empty()) return;
  auto it = tlsOpen.find(handle);
  if (it == tlsOpen.end()) return;
  OpenSource& o = it->second;
  if (origin == 0 && offset >= 0) {
    o.position = static_cast<uint64_t>(offset);
  } else if (origin == 1 && (offset >= 0 || static_cast<uint64_t>(-offset) <= o.position)) {
    o.position = static_cast<uint64_t>(static_cast<int64_t>(o.position) + offset);
  } else {
    // From the end: where that is is not known here. The reads after it
    // are not taken, and the save reads the rest itself.
    tlsOpen.erase(it);
  }
}

void SourceClosed(long handle) noexcept {
  if (!tlsOpen.empty()) tlsOpen.erase(handle);
}

}  // namespace persist

}  // namespace mimeburst
