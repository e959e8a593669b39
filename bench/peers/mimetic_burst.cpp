// Peer harness: mimetic. For each message file: parse it, read every header
// field, and write the decoded content of every leaf part to a file of its own
// in OUTDIR (named <message>.<n>).  Usage: mimetic_burst OUTDIR FILE...
#include <mimetic/mimetic.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace mimetic;

static int g_n;

static std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

static void Walk(MimeEntity& e, const std::string& outdir, const std::string& base) {
  for (const Field& f : e.header()) {
    (void)f.name();
    (void)f.value();
  }
  MimeEntityList& parts = e.body().parts();
  if (!parts.empty()) {
    for (MimeEntity* p : parts) Walk(*p, outdir, base);
    return;
  }
  std::string path = outdir + "/" + base + "." + std::to_string(++g_n);
  std::ofstream out(path, std::ios::binary);
  std::ostreambuf_iterator<char> oi(out);
  const std::string enc = Lower(e.header().contentTransferEncoding().mechanism());
  const Body& body = e.body();
  if (enc == "base64") {
    Base64::Decoder dec;
    decode(body.begin(), body.end(), dec, oi);
  } else if (enc == "quoted-printable") {
    QP::Decoder dec;
    decode(body.begin(), body.end(), dec, oi);
  } else {
    std::copy(body.begin(), body.end(), oi);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mimetic_burst OUTDIR FILE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) continue;
    std::istreambuf_iterator<char> bit(in), eit;
    MimeEntity me(bit, eit);
    std::string base = argv[i];
    auto slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    g_n = 0;
    Walk(me, argv[1], base);
  }
  return 0;
}
