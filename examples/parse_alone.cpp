// Using the MIME library without a store: parse one message into a note,
// with its parts written to a directory of the caller's and each part handed
// to a function of ours as a stream of its decoded bytes. Nothing is
// imported, indexed or saved.
//
//   parse_alone [--memory] MESSAGE PARTDIR
//
// MESSAGE is read through its file descriptor ("-": standard input, which
// may be a pipe), or with --memory from a buffer of the whole message.
//
// Against an installed copy (cmake --install build --prefix DIR):
//   with CMake:       find_package(mimeburst CONFIG REQUIRED COMPONENTS mimecore),
//                     link mimeburst::mimecore (-DCMAKE_PREFIX_PATH=DIR)
//   with pkg-config:  c++ -std=c++20 parse_alone.cpp
//                         $(pkg-config --cflags --libs mimeburst-mimecore)
//                     (PKG_CONFIG_PATH=DIR/lib/pkgconfig)
// Neither needs SQLite nor nettle. The tests build it both ways
// (tests/install/) and in the build tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIME.h"
#include "mimeburst/mime/MIMESOURCE.h"
#include "mimeburst/note/note.h"

using namespace mimeburst;

namespace {

void PrintLog(int level, const char* source, int line, const char* text) {
  fprintf(stderr, "log %d %s:%d %s\n", level, source, line, text);
}

// Called for every part once its file is complete: counts its bytes as the
// stream gives them (a server would scan or forward them here).
long CountBytes(Environment* ev, NPDATA* part, MIMEPartStream* bytes, void* context) {
  char buffer[4096];
  long long total = 0;
  for (long n; (n = bytes->MIMEPartStreamRead(buffer, sizeof buffer)) > 0;) total += n;
  const char* section = part->NPDATAQuerySection(ev);
  printf("  streamed part %s: %lld bytes\n", section ? section : "?", total);
  ++*static_cast<int*>(context);
  return 0;
}

// The whole of a descriptor's bytes.
bool ReadAll(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool memory = argc == 4 && strcmp(argv[1], "--memory") == 0;
  if (argc != (memory ? 4 : 3)) {
    fprintf(stderr, "usage: parse_alone [--memory] MESSAGE PARTDIR\n");
    return 2;
  }
  const char* message = argv[memory ? 2 : 1];
  LogSetSink(&PrintLog);
  LogSetSeverity(5);

  Environment* ev = krtGetGlobalEnvironment();
  // The note the parse fills: ours, and freed by us. A plain MIME object
  // records what it is given; a class of ours derived from MIME could act on
  // every header field as the parse finds it.
  NOTE* note = new NOTE;
  MIME* parser = MIMENewClass(0, 0)->MIMECreate(ev, note);
  if (parser == nullptr) return 1;

  int streamed = 0;
  MIMEParseOptions options;
  options.partDirectory = argv[memory ? 3 : 2];  // the part files stay there
  options.onPart = &CountBytes;
  options.context = &streamed;

  const int fd = strcmp(message, "-") == 0 ? 0 : open(message, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "parse_alone: cannot open %s\n", message);
    return 1;
  }
  int32_t parts = 0;
  if (memory) {
    std::string bytes;
    if (!ReadAll(fd, &bytes)) fprintf(stderr, "parse_alone: cannot read %s\n", message);
    parts = MIMEParseMemory(parser, bytes.data(), bytes.size(), &options);
  } else {
    parts = MIMEParseFd(parser, fd, &options);  // the descriptor stays ours
  }
  if (fd != 0) close(fd);

  // -1: an invalid header (no From field); 0: the parse could not start.
  const char* subject = note->NOTEQueryDecodedSubject(ev);  // RFC 2047 words decoded
  printf("%d part(s), subject: %s%s\n", parts, subject ? subject : "(none)",
         note->NOTEQueryIncomplete(ev) ? " (not read completely)" : "");
  for (long i = 0; i < note->VQOBJQueryChildCount(ev); ++i) {
    auto* index = dynamic_cast<INDEX*>(note->VQOBJQueryChild(ev, i));
    auto* data = index ? dynamic_cast<NPDATA*>(index->VQOBJQueryFirstChild(ev)) : nullptr;
    if (!data) continue;
    long size = 0;
    const char* file = data->NPDATAQueryFile(ev, &size, nullptr);
    const char* type = data->NPHEADERQueryField(ev, kFieldType);
    const char* subtype = data->NPHEADERQueryField(ev, kFieldSubtype);
    printf("  part %ld: %s/%s, %ld bytes in %s\n", i + 1, type ? type : "?",
           subtype ? subtype : "?", size, file ? file : "(no file)");
  }

  krtFree(parser);  // a MIME object leaves its note alone
  krtFree(note);    // its parts go with it; their files in PARTDIR stay
  return parts > 0 && streamed == parts ? 0 : 1;
}
