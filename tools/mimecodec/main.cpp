// mimecodec: runs the library's transfer-encoding codecs between files or
// standard input and output.
//
//   mimecodec encode|decode base64|qp [IN [OUT]]
//
// IN or OUT missing (or "-"): standard input / output. Exit status: 0 done
// on clean input, 1 an input that cannot be read, an output that cannot be
// written or a codec that logged a failure (a damaged input, such as base64
// that ends inside a group), 2 bad usage.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/CODES.h"

using namespace mimeburst;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kCopyBufferSize = 64 * 1024;  // bytes moved per read through stdin/stdout
constexpr int kLogFailure = 5;                      // the level at which the codecs log a failure

// The codecs report a damaged input only through the log. The threshold is
// kept at the failure level or below so that each failure reaches the sink,
// which counts it and writes what the user asked to see.
std::atomic<int> g_failures{0};
int g_shownLevel = kLogFailure;

// One line on standard error, as the library's own sink writes it.
void WriteLogLine(int level, const char* source, int line, const char* text) {
  char* out = LogFormatLine(level, source, line, text);
  if (out == nullptr) return;
  fprintf(stderr, "%s\n", out);
  free(out);
}

void CountingSink(int level, const char* source, int line, const char* text) {
  if (level >= kLogFailure) ++g_failures;
  if (level >= g_shownLevel) WriteLogLine(level, source, line, text);
}

// A temporary file of the base layer that is deleted when it goes.
class TempFile {
 public:
  TempFile() : name_(FileMakeTempName(0, nullptr)) {}
  ~TempFile() {
    if (name_) {
      (void)FileDelete(name_);
      free(name_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* name() const { return name_; }

 private:
  char* name_;
};

std::string Reason(int32_t err) { return err ? strerror(err) : "unknown error"; }

// Copies a POSIX descriptor into a base-layer file; 0, or an errno value.
int CopyFdToFile(int fd, int32_t out) {
  char buf[kCopyBufferSize];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int32_t rc = FileWrite(out, buf, static_cast<int32_t>(n));
    if (rc != 0) return rc;
  }
}

// Copies a base-layer file to a POSIX descriptor; 0, or an errno value.
int CopyFileToFd(int32_t in, int fd) {
  char buf[kCopyBufferSize];
  for (;;) {
    int32_t n = FileRead(in, buf, static_cast<int32_t>(sizeof buf), 0);
    if (n <= 0) return 0;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = write(fd, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= static_cast<int32_t>(w);
    }
  }
}

void RunCodec(bool encode, bool base64, int32_t in, int32_t out) {
  // A file on its own has no delimiter lines: no list at all, since even an
  // empty one makes base64 decoding drop every line that starts with a hyphen.
  if (encode && base64)
    to64(in, out, 0);
  else if (encode)
    toqp(in, out);
  else if (base64)
    from64(in, out, nullptr, nullptr, 0);
  else
    fromqp(in, out, nullptr, nullptr);
}

int Run(bool encode, bool base64, const std::string& inPath, const std::string& outPath) {
  bool fromStdin = inPath.empty() || inPath == "-";
  bool toStdout = outPath.empty() || outPath == "-";

  if (!fromStdin && !toStdout && FileQueryEqualNames(inPath.c_str(), outPath.c_str())) {
    fprintf(stderr, "mimecodec: '%s' is both input and output\n", inPath.c_str());
    return kExitUsage;
  }

  // The codecs step back one byte now and then, which a pipe cannot do, so
  // standard input is spooled to a file first; standard output is written
  // from a file, as it may be a pipe too.
  TempFile spoolIn;
  TempFile spoolOut;
  std::string source = inPath;
  if (fromStdin) {
    if (!spoolIn.name()) {
      fprintf(stderr, "mimecodec: cannot make a temporary file\n");
      return kExitFailed;
    }
    int32_t h = FileOpen(spoolIn.name(), "wb");
    if (h < 0) {
      fprintf(stderr, "mimecodec: cannot write '%s': %s\n", spoolIn.name(),
              Reason(FileError(-1)).c_str());
      return kExitFailed;
    }
    int rc = CopyFdToFile(STDIN_FILENO, h);
    int32_t crc = FileClose(h);
    if (rc != 0 || crc != 0) {
      fprintf(stderr, "mimecodec: cannot read standard input: %s\n", Reason(rc ? rc : crc).c_str());
      return kExitFailed;
    }
    source = spoolIn.name();
  }
  std::string target = outPath;
  if (toStdout) {
    if (!spoolOut.name()) {
      fprintf(stderr, "mimecodec: cannot make a temporary file\n");
      return kExitFailed;
    }
    target = spoolOut.name();
  }

  int32_t in = FileOpen(source.c_str(), "rb");
  if (in < 0) {
    fprintf(stderr, "mimecodec: cannot read '%s': %s\n", source.c_str(),
            Reason(FileError(-1)).c_str());
    return kExitFailed;
  }
  int32_t out = FileOpen(target.c_str(), "wb");
  if (out < 0) {
    fprintf(stderr, "mimecodec: cannot write '%s': %s\n", target.c_str(),
            Reason(FileError(-1)).c_str());
    (void)FileClose(in);
    return kExitFailed;
  }
  RunCodec(encode, base64, in, out);
  int32_t inErr = FileError(in);
  (void)FileClose(in);
  int32_t outErr = FileClose(out);
  if (outErr != 0) {
    fprintf(stderr, "mimecodec: cannot write '%s': %s\n", target.c_str(), Reason(outErr).c_str());
    return kExitFailed;
  }
  if (inErr != 0) {
    fprintf(stderr, "mimecodec: cannot read '%s': %s\n", source.c_str(), Reason(inErr).c_str());
    return kExitFailed;
  }
  if (toStdout) {
    int32_t h = FileOpen(target.c_str(), "rb");
    if (h < 0) {
      fprintf(stderr, "mimecodec: cannot read '%s': %s\n", target.c_str(),
              Reason(FileError(-1)).c_str());
      return kExitFailed;
    }
    int rc = CopyFileToFd(h, STDOUT_FILENO);
    (void)FileClose(h);
    if (rc != 0) {
      fprintf(stderr, "mimecodec: cannot write standard output: %s\n", Reason(rc).c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  std::string direction;
  std::string encoding;
  std::string inPath;
  std::string outPath;
  int logLevel = -1;
  CLI::App app{
      "Encodes or decodes base64 and quoted-printable between files or standard "
      "input and output.",
      "mimecodec"};
  app.set_version_flag("--version", "mimecodec " MIMEBURST_VERSION);
  app.footer(
      "Exit status:\n"
      "  0  done, the input clean\n"
      "  1  the input could not be read, the output could not be written, no\n"
      "     temporary file could be made, or the input is damaged (the codec\n"
      "     logged a failure, such as base64 that ends inside a group)\n"
      "  2  bad usage (IN and OUT naming the same file too)");
  app.add_option("DIRECTION", direction, "encode or decode")
      ->required()
      ->check(CLI::IsMember({"encode", "decode"}));
  app.add_option("ENCODING", encoding, "base64 or qp")
      ->required()
      ->check(CLI::IsMember({"base64", "qp"}));
  app.add_option("IN", inPath, "Input file (default or '-': standard input)");
  app.add_option("OUT", outPath, "Output file (default or '-': standard output)");
  app.add_option("--log-level", logLevel,
                 "Write library messages of this level and above (3 trace, 4 warning, 5 failure)")
      ->check(CLI::Range(0, 9));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  g_shownLevel = logLevel >= 0 ? logLevel : LogQuerySeverity();
  LogSetSeverity(std::min(g_shownLevel, kLogFailure));
  LogSetSink(&CountingSink);
  int status = Run(direction == "encode", encoding == "base64", inPath, outPath);
  if (status == kExitOk && g_failures > 0) {
    int n = g_failures;
    fprintf(stderr, "mimecodec: %s logged %d failure%s: the input is damaged\n",
            direction == "encode" ? "encoding" : "decoding", n, n == 1 ? "" : "s");
    status = kExitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "mimecodec: %s\n", e.what());
    return kExitFailed;
  }
}
