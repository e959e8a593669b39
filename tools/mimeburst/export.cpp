/*
 * Writes the parts of a note out as files in one directory. ExportNoteParts walks the note's
 * children, takes a name from SafeFileName or, when that leaves nothing, from FallbackFileName,
 * and creates the file relative to a directory descriptor. CopyInto then fills it with the part's
 * bytes, or ConvertInto does for text parts when UTF-8 is asked for. The first failure ends the
 * walk, and the unfinished file is removed. PartMatches tests a part against a type and a file
 * name pattern.
 */
#include "export.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mimeburst/base/base.h"
#include "mimeburst/store/text.h"
#include "text.h"

using namespace mimeburst;

namespace mimeburst {
namespace {

constexpr int kMaxClashes = 10000;  // numbers tried for one name
constexpr mode_t kExportDirMode = 0700;
constexpr mode_t kExportFileMode = 0600;  // a part may be anything the sender sent
constexpr std::size_t kCopyBlock = 1 << 16;

// Splits "stem.ext" at its last dot (none for a name whose only dot leads).
void SplitExtension(const std::string& name, std::string& stem, std::string& ext) {
  // The extension keeps its dot, so that stem + ext is the name again: "a.tar.gz" gives "a.tar"
  // and ".gz", while ".profile" is all stem.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    stem = name;
    ext.clear();
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
}

// Cuts a UTF-8 text to at most `max` bytes at a character boundary.
std::string CutAt(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx), so that a
  // character goes whole: "aé", 3 bytes, cut at 2 gives "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  // write may take fewer bytes than it was given; the loop goes on from where it stopped.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies the file at `source` to the new file `fd`; the bytes copied in *size.
bool CopyInto(const char* source, int fd, long* size, std::string& error) {
  *size = 0;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::string("cannot read the part file ") + source + ": " + std::strerror(errno);
    return false;
  }
  std::string block(kCopyBlock, '\0');
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, block.data(), block.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = std::string("cannot read the part file ") + source + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!WriteAll(fd, block.data(), static_cast<std::size_t>(r))) {
      error = std::string("cannot write: ") + std::strerror(errno);
      ok = false;
      break;
    }
    *size += static_cast<long>(r);
  }
  close(in);
  return ok;
}

// A text part converted to UTF-8 into fd; *notice says what became of a
// charset that could not be converted (the bytes are then written as they
// are).
bool ConvertInto(const char* source, const char* charset, const char* section, int fd, long* size,
                 std::string* notice, std::string& error) {
  *size = 0;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::string("cannot read the part file ") + source + ": " + std::strerror(errno);
    return false;
  }
  // The whole part is gathered in memory before it is converted, as a character may straddle two
  // blocks.
  std::string bytes, block(kCopyBlock, '\0');
  for (;;) {
    ssize_t r = read(in, block.data(), block.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = std::string("cannot read the part file ") + source + ": " + std::strerror(errno);
      close(in);
      return false;
    }
    if (r == 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(r));
  }
  close(in);
  MailStoreText t;
  if (MailStoreTextToUtf8(bytes.data(), bytes.size(), charset, 0, &t) != 0) {
    error = "out of memory";
    return false;
  }
  PartText text;
  text.section = section != nullptr ? section : "";
  text.charset = charset != nullptr ? charset : "";
  text.state = t.state;
  *notice = CharsetNotice(text);
  const bool ok = WriteAll(fd, t.text, t.length);
  // errno is read before MailStoreFreeText gets a chance to change it. The size reported next is
  // that of the converted text, not of the part file.
  if (!ok) error = std::string("cannot write: ") + std::strerror(errno);
  *size = static_cast<long>(t.length);
  MailStoreFreeText(&t);
  return ok;
}

}  // namespace

std::string SafeFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t n = QrlStrUtf8Length(name.data() + i, name.size() - i);
    // A length of 0 counts as a byte that starts no character; it becomes one '_' and the scan
    // moves on by one byte, so the loop always advances. The bytes C2 80 to C2 9F are the C1
    // controls U+0080 to U+009F, and such a pair becomes a single '_'.
    bool control = n == 0 || c < 0x20 || c == 0x7F ||
                   (n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0);
    if (control || c == '/' || c == '\\') {
      out += '_';
      i += n == 0 ? 1 : n;
    } else {
      out.append(name, i, n);
      i += n;
    }
  }
  // "." and ".." come out empty here, so neither can name a directory. "../../etc/passwd" is
  // ".._.._etc_passwd" by now and ends as "_.._etc_passwd".
  std::size_t start = 0;
  while (start < out.size() && (out[start] == '.' || out[start] == ' ')) ++start;
  std::size_t end = out.size();
  while (end > start && (out[end - 1] == '.' || out[end - 1] == ' ')) --end;
  out = out.substr(start, end - start);
  if (out.size() > kMaxExportName) {
    std::string stem, ext;
    SplitExtension(out, stem, ext);
    // An extension over 50 bytes is dropped, so that it cannot crowd out the stem. Otherwise the
    // stem gets what the extension leaves: with ".pdf" it is cut to 196 bytes, 200 in all.
    if (ext.size() > kMaxExportName / 4) ext.clear();
    out = CutAt(stem, kMaxExportName - ext.size()) + ext;
  }
  return out;
}

std::string FallbackFileName(const char* section, const char* type, const char* subtype) {
  // The extension is a heap string that must be freed here, after the name has copied it. Section
  // "1.2" with no extension found gives "part-1.2.bin".
  char* ext = IndexTypeSubType2Ext(type, subtype);
  std::string name = "part-" + SafeFileName(section != nullptr ? section : "") + "." +
                     SafeFileName(ext != nullptr && *ext != '\0' ? ext : "bin");
  std::free(ext);
  return name;
}

bool ExportNote(Environment* ev, NOTE* note, const std::string& dir, std::vector<ExportedFile>& out,
                std::string& error, bool utf8) {
  // ExportNoteParts only appends, so the list is emptied here; the nullptr passed as its filter
  // lets every part through.
  out.clear();
  return ExportNoteParts(ev, note, dir, nullptr, out, error, utf8);
}

bool PartMatches(Environment* ev, NPDATA* part, const std::string& type, const std::string& glob) {
  if (!type.empty()) {
    const char* t = part->NPHEADERQueryField(ev, kFieldType);
    const char* s = part->NPHEADERQueryField(ev, kFieldSubtype);
    const std::size_t slash = type.find('/');
    const std::string want = type.substr(0, slash);
    const std::string sub = slash == std::string::npos ? "*" : type.substr(slash + 1);
    if (t == nullptr || strcasecmp(t, want.c_str()) != 0) return false;
    // A part without a subtype matches only when the subtype asked for is "*".
    if (sub != "*" && (s == nullptr || strcasecmp(s, sub.c_str()) != 0)) return false;
  }
  if (!glob.empty()) {
    const char* name = part->NPDATAQueryAttachmentName(ev);
    // Without FNM_PATHNAME or FNM_PERIOD, '*' also matches a slash or a leading dot in the part's
    // name.
    if (name == nullptr || fnmatch(glob.c_str(), name, FNM_CASEFOLD) != 0) return false;
  }
  return true;
}

bool ExportNoteParts(Environment* ev, NOTE* note, const std::string& dir,
                     const std::function<bool(Environment*, NPDATA*)>& want,
                     std::vector<ExportedFile>& out, std::string& error, bool utf8) {
  // Only the last level of the path is made; its parent must exist. EEXIST also comes back when
  // the path is a plain file, which O_DIRECTORY below then refuses.
  if (mkdir(dir.c_str(), kExportDirMode) != 0 && errno != EEXIST) {
    error = "cannot make the directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    error = "cannot open the directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  long number = 0;
  long children = note->VQOBJQueryChildCount(ev);
  for (long i = 0; ok && i < children; ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data =
        index != nullptr ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (data == nullptr) continue;
    // Counted before the filter is asked, so that a part without a section gets the same fallback
    // number whatever is selected: the third part is "part-3" even when it is the only one
    // written.
    ++number;
    const char* source = data->NPDATAQueryFile(ev, nullptr, nullptr);
    if (source == nullptr || (want && !want(ev, data))) continue;
    ExportedFile f;
    const char* section = data->NPDATAQuerySection(ev);
    std::string numbered = std::to_string(number);
    f.section = section != nullptr ? section : "";
    f.filename = data->NPDATAQueryAttachmentName(ev);
    std::string base = f.filename != nullptr ? SafeFileName(f.filename) : std::string();
    if (base.empty())
      base = FallbackFileName(section != nullptr && *section != '\0' ? section : numbered.c_str(),
                              data->NPHEADERQueryField(ev, kFieldType),
                              data->NPHEADERQueryField(ev, kFieldSubtype));
    std::string stem, ext;
    SplitExtension(base, stem, ext);
    int fd = -1;
    std::string name = base;
    // O_EXCL tests and creates in one step, so only EEXIST leads to the next name: "a.pdf",
    // "a-2.pdf", "a-3.pdf". Two parts of one note with equal names are told apart this way too.
    // The suffix adds at most 6 bytes ("-10000"), so a 200-byte name stays within the usual limit
    // of 255.
    for (int k = 1; k <= kMaxClashes; ++k) {
      if (k > 1) name = stem + "-" + std::to_string(k) + ext;
      fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kExportFileMode);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
      error = "cannot create " + dir + "/" + name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    f.name = name;
    f.path = dir + "/" + name;
    const char* type = data->NPHEADERQueryField(ev, kFieldType);
    const bool text = utf8 && type != nullptr && strcasecmp(type, "text") == 0;
    // Neither helper closes fd, whether it succeeds or fails; that is left to the close below.
    if (text ? !ConvertInto(source, PartCharset(ev, data), section, fd, &f.size, &f.notice, error)
             : !CopyInto(source, fd, &f.size, error)) {
      error = f.path + ": " + error;
      ok = false;
      unlinkat(dirfd, name.c_str(), 0);  // our own new file, not whole
    }
    // close stands first in the test so that it runs after a failed copy too, while `ok` keeps its
    // error from replacing the earlier one. Some file systems report a failed write only here, and
    // the file is then removed as well.
    if (close(fd) != 0 && ok) {
      error = "cannot write " + f.path + ": " + std::strerror(errno);
      unlinkat(dirfd, name.c_str(), 0);
      ok = false;
    }
    // Added only after a good close, so that `out` lists no file that was removed.
    if (ok) out.push_back(std::move(f));
  }
  close(dirfd);
  return ok;
}

}  // namespace mimeburst
