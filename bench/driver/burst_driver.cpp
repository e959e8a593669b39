// burst_driver: times the library alone on a set of messages.
//
//   burst_driver --store DIR [-j N] [--repeat R] FILE|DIR...
//
// Every worker thread opens its own session on the store and imports its share
// of the messages (round robin over the sorted inputs) before the clock starts;
// then all workers start together and each runs MIMENOTEParse and VQOBJSave
// over its notes, which is the whole burst: part files written and decoded,
// note file rewritten, records in the index database. Prints one line:
//   notes=N bytes=B seconds=S mb_per_s=M parts=P
// on stdout; MB are 10^6 bytes of input messages.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mimeburst/base/base.h"
#include "mimeburst/krt/krt.h"
#include "mimeburst/mime/MIMENOTE.h"
#include "mimeburst/store/store.h"

using namespace mimeburst;

namespace {

void Collect(const std::string& path, std::vector<std::string>* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    out->push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) Collect(path + "/" + n, out);
}

int Usage() {
  std::fprintf(stderr, "usage: burst_driver --store DIR [-j N] FILE|DIR...\n");
  return 2;
}

struct Worker {
  std::vector<std::string> inputs;
  std::vector<NOTE*> notes;
  std::vector<std::string> noteFiles;
  long long bytes = 0;
  long parts = 0;
  long failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string store;
  int jobs = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else if (a == "-j" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (a.rfind("-", 0) == 0) {
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (store.empty() || paths.empty() || jobs < 1) return Usage();

  std::vector<std::string> files;
  for (const auto& p : paths) Collect(p, &files);
  if (files.empty()) {
    std::fprintf(stderr, "burst_driver: no messages\n");
    return 1;
  }
  jobs = std::min<int>(jobs, static_cast<int>(files.size()));
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  for (size_t i = 0; i < files.size(); ++i) workers[i % workers.size()].inputs.push_back(files[i]);

  std::barrier<> imported(jobs + 1);
  std::barrier<> start(jobs + 1);
  auto run = [&](Worker* w) {
    Environment* ev = krtGetGlobalEnvironment();
    MailStoreSetCurrent(store.c_str());
    M_SSESSION* cls = SSESSIONNewClass(0, 0);
    SSESSION* session = cls ? cls->SSESSIONQueryCurrent(ev, 0) : nullptr;
    for (const auto& in : w->inputs) {
      NOTE* note = session ? session->MailStoreImportNote(ev, in.c_str()) : nullptr;
      if (note == nullptr) {
        ++w->failures;
        continue;
      }
      HANDLE* h = note->VQOBJQueryHandle(ev);
      const char* name = h ? h->HANDLEQueryFileName(ev) : nullptr;
      struct stat st;
      if (name == nullptr || stat(name, &st) != 0) {
        ++w->failures;
        krtFree(note);
        continue;
      }
      w->bytes += st.st_size;
      w->notes.push_back(note);
      w->noteFiles.emplace_back(name);
    }
    imported.arrive_and_wait();
    start.arrive_and_wait();
    for (size_t i = 0; i < w->notes.size(); ++i) {
      NOTE* note = w->notes[i];
      w->parts += MIMENOTEParse(note, w->noteFiles[i].c_str(), 0);
      // The parse saves the note itself; a save it could not make is tried
      // again here, for its result.
      if (note->NOTEQueryParsed(ev) != 0 && note->VQOBJSave(ev) != 0) ++w->failures;
      krtFree(note);
      w->notes[i] = nullptr;
    }
    krtFree(session);
  };

  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back(run, &w);
  imported.arrive_and_wait();
  auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  auto t1 = std::chrono::steady_clock::now();

  long long bytes = 0;
  long parts = 0, failures = 0;
  size_t notes = 0;
  for (const auto& w : workers) {
    bytes += w.bytes;
    parts += w.parts;
    failures += w.failures;
    notes += w.noteFiles.size();
  }
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  std::printf("notes=%zu bytes=%lld seconds=%.6f mb_per_s=%.2f parts=%ld failures=%ld\n", notes,
              bytes, seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0, parts, failures);
  return failures == 0 ? 0 : 1;
}
