// The ways to make a batch of new notes durable at once, measured on the
// file system of a directory given on the command line:
//
//   batch_sync DIR [--notes N] [--batch B] [--threads T] [--ways a,b,...]
//                  [--rounds R]
//
// A note here is what a first save writes: four part files and a burst note
// under a temporary name (about 14 KB in all, the small set's mean), then the
// rename of that name over the note's claimed name. Its data and names must
// be durable before the rename, and the rename before the note is reported.
// T threads write notes; the notes that are ready form batches of at most B,
// and one thread makes each batch durable:
//
//   each      every file synced after it is written, the directory after each
//             note's names and again after its rename (the floor of a
//             protocol that syncs each note on its own; B is ignored)
//   fsync     after the batch's files are written, each one synced from the
//             batch's thread, the directory once, the renames, the directory
//   sfr       the same, with writeback started on each file as soon as it is
//             written (sync_file_range WRITE), so that the fsyncs find less
//   own       each saver syncs its own files before its note queues (the
//             savers at the same time), the batch's thread the directory
//             before the renames and after them
//   syncfs    one syncfs of the file system before the renames, one after
//   uring     the files' fsyncs submitted at once through io_uring, then the
//             directory, the renames and the directory (built when liburing
//             is there)
//
// The ways run in turn, R rounds (a b c ... a b c ...), and each line gives
// the median of its way's rounds: notes per second, syncs per note and the
// time of each barrier. Run it on the disk that the store is on (tmpfs hides
// syncs); other writers on the same file system slow syncfs most, since it
// writes back their dirty data too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef MIME_HAVE_LIBURING
#include <liburing.h>
#endif

namespace {

constexpr int kPartsPerNote = 4;  // files beside the burst note
constexpr std::size_t kPartSizes[kPartsPerNote] = {3000, 6000, 1500, 2500};  // bytes
constexpr std::size_t kNoteSize = 1200;  // the burst note's bytes

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Die(const char* what) {
  std::fprintf(stderr, "batch_sync: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

enum class Way { kEach, kFsync, kSfr, kOwn, kSyncfs, kUring };

const char* NameOf(Way w) {
  switch (w) {
    case Way::kEach:
      return "each";
    case Way::kFsync:
      return "fsync";
    case Way::kSfr:
      return "sfr";
    case Way::kOwn:
      return "own";
    case Way::kSyncfs:
      return "syncfs";
    case Way::kUring:
      return "uring";
  }
  return "?";
}

// One note's files while its batch waits: their descriptors stay open until
// the batch is durable, as a saver that syncs from one thread keeps them.
struct Written {
  std::vector<int> fds;
  std::string temp, final;
};

struct Run {
  std::string dir;
  int dirFd = -1;
  Way way = Way::kFsync;
  long notes = 0;
  long batch = 64;
  int threads = 1;
  std::atomic<long> next{0};
  std::atomic<long> syncs{0};
  std::string bytes;
  // The queue of written notes and the one thread that makes them durable.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Written> queue;
  bool writing = false;
  double barrierSeconds = 0;
  long barriers = 0;
};

void Sync(Run& r, int fd) {
  if (fsync(fd) != 0) Die("fsync");
  r.syncs.fetch_add(1, std::memory_order_relaxed);
}

int WriteFile(Run& r, const std::string& path, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open");
  if (write(fd, r.bytes.data(), size) != static_cast<ssize_t>(size)) Die("write");
  if (r.way == Way::kSfr && sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
    Die("sync_file_range");
  return fd;
}

Written WriteNote(Run& r, long id) {
  Written w;
  char stem[32];
  std::snprintf(stem, sizeof stem, "%08ld", id + 1);
  for (int i = 0; i < kPartsPerNote; ++i)
    w.fds.push_back(
        WriteFile(r, r.dir + "/" + stem + "." + std::to_string(i + 1) + ".bin", kPartSizes[i]));
  w.final = r.dir + "/" + stem + ".msg";
  w.temp = w.final + ".new";
  w.fds.push_back(WriteFile(r, w.temp, kNoteSize));
  return w;
}

void SyncFilesUring(Run& r, const std::vector<Written>& batch) {
#ifdef MIME_HAVE_LIBURING
  std::size_t count = 0;
  for (const Written& w : batch) count += w.fds.size();
  io_uring ring;
  if (io_uring_queue_init(static_cast<unsigned>(count), &ring, 0) != 0) Die("io_uring_queue_init");
  for (const Written& w : batch)
    for (int fd : w.fds) io_uring_prep_fsync(io_uring_get_sqe(&ring), fd, 0);
  if (io_uring_submit_and_wait(&ring, static_cast<unsigned>(count)) < 0) Die("io_uring_submit");
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe->res != 0) Die("io_uring fsync");
    io_uring_cqe_seen(&ring, cqe);
  }
  io_uring_queue_exit(&ring);
  r.syncs.fetch_add(static_cast<long>(count), std::memory_order_relaxed);
#else
  (void)r;
  (void)batch;
#endif
}

// The batch durable: data and names, the renames, the renames' names.
void MakeDurable(Run& r, std::vector<Written>& batch) {
  const Clock::time_point start = Clock::now();
  if (r.way == Way::kSyncfs) {
    if (syncfs(r.dirFd) != 0) Die("syncfs");
    r.syncs.fetch_add(1, std::memory_order_relaxed);
  } else if (r.way == Way::kUring) {
    SyncFilesUring(r, batch);
    Sync(r, r.dirFd);
  } else if (r.way == Way::kOwn) {
    Sync(r, r.dirFd);
  } else {
    for (const Written& w : batch)
      for (int fd : w.fds) Sync(r, fd);
    Sync(r, r.dirFd);
  }
  for (const Written& w : batch)
    if (rename(w.temp.c_str(), w.final.c_str()) != 0) Die("rename");
  if (r.way == Way::kSyncfs) {
    if (syncfs(r.dirFd) != 0) Die("syncfs");
    r.syncs.fetch_add(1, std::memory_order_relaxed);
  } else {
    Sync(r, r.dirFd);
  }
  for (Written& w : batch)
    for (int fd : w.fds) close(fd);
  r.barrierSeconds += Seconds(Clock::now() - start);
  ++r.barriers;
}

// A saver: writes its note, queues it, and either waits for the batch's
// thread or becomes it, as the store's group commit does.
void Saver(Run& r) {
  for (;;) {
    const long id = r.next.fetch_add(1);
    if (id >= r.notes) return;
    Written w = WriteNote(r, id);
    if (r.way == Way::kEach) {
      for (int fd : w.fds) Sync(r, fd);
      Sync(r, r.dirFd);
      if (rename(w.temp.c_str(), w.final.c_str()) != 0) Die("rename");
      Sync(r, r.dirFd);
      for (int fd : w.fds) close(fd);
      continue;
    }
    if (r.way == Way::kOwn)
      for (int fd : w.fds) Sync(r, fd);
    std::unique_lock<std::mutex> g(r.lock);
    const std::string mine = w.final;
    r.queue.push_back(std::move(w));
    bool done = false;
    while (!done) {
      if (r.writing) {
        r.changed.wait(g);
        // Gone from the queue and the writer idle: this note's batch is over.
        done = !r.writing && std::none_of(r.queue.begin(), r.queue.end(),
                                          [&](const Written& q) { return q.final == mine; });
        continue;
      }
      r.writing = true;
      std::vector<Written> batch;
      const std::size_t take =
          std::min<std::size_t>(r.queue.size(), static_cast<std::size_t>(r.batch));
      batch.assign(std::make_move_iterator(r.queue.begin()),
                   std::make_move_iterator(r.queue.begin() + static_cast<long>(take)));
      r.queue.erase(r.queue.begin(), r.queue.begin() + static_cast<long>(take));
      g.unlock();
      MakeDurable(r, batch);
      g.lock();
      r.writing = false;
      r.changed.notify_all();
      done = std::none_of(r.queue.begin(), r.queue.end(),
                          [&](const Written& q) { return q.final == mine; });
    }
  }
}

void Clean(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) Die("rm");
}

struct Result {
  double notesPerSecond = 0;
  double syncsPerNote = 0;
  double msPerBarrier = 0;
  double notesPerBarrier = 0;
};

Result Measure(const std::string& base, Way way, long notes, long batch, int threads) {
  Run r;
  r.dir = base + "/batch-sync-" + NameOf(way);
  Clean(r.dir);
  if (mkdir(r.dir.c_str(), 0700) != 0) Die("mkdir");
  r.dirFd = open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (r.dirFd < 0) Die("open dir");
  r.way = way;
  r.notes = notes;
  r.batch = batch;
  r.threads = threads;
  r.bytes.assign(16384, 'x');
  // Whatever was dirty before is not this way's to pay.
  if (syncfs(r.dirFd) != 0) Die("syncfs");
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> savers;
  for (int t = 0; t < threads; ++t) savers.emplace_back([&r] { Saver(r); });
  for (std::thread& t : savers) t.join();
  const double s = Seconds(Clock::now() - start);
  Result out;
  out.notesPerSecond = static_cast<double>(notes) / s;
  out.syncsPerNote = static_cast<double>(r.syncs.load()) / static_cast<double>(notes);
  if (r.barriers > 0) {
    out.msPerBarrier = 1000.0 * r.barrierSeconds / static_cast<double>(r.barriers);
    out.notesPerBarrier = static_cast<double>(notes) / static_cast<double>(r.barriers);
  }
  close(r.dirFd);
  Clean(r.dir);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: batch_sync DIR [--notes N] [--batch B] [--threads T] [--ways "
                 "each,fsync,sfr,own,syncfs,uring]\n");
    return 2;
  }
  std::string dir = argv[1];
  long notes = 2000;
  long batch = 64;
  int threads = 1;
  std::string ways = "each,fsync,sfr,own,syncfs,uring";
  int rounds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--notes") notes = std::atol(argv[i + 1]);
    if (opt == "--batch") batch = std::max(1L, std::atol(argv[i + 1]));
    if (opt == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--ways") ways = argv[i + 1];
    if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const struct {
    const char* name;
    Way way;
  } kWays[] = {{"each", Way::kEach}, {"fsync", Way::kFsync},   {"sfr", Way::kSfr},
               {"own", Way::kOwn},   {"syncfs", Way::kSyncfs}, {"uring", Way::kUring}};
  std::vector<Way> chosen;
  for (const auto& w : kWays) {
    if (("," + ways + ",").find(std::string(",") + w.name + ",") == std::string::npos) continue;
#ifndef MIME_HAVE_LIBURING
    if (w.way == Way::kUring) {
      std::printf("uring   (not built: liburing-dev is missing)\n");
      continue;
    }
#endif
    chosen.push_back(w.way);
  }
  std::vector<std::vector<Result>> results(chosen.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < chosen.size(); ++i)
      results[i].push_back(Measure(dir, chosen[i], notes, batch, threads));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    auto median = [&](double Result::*field) {
      std::vector<double> v;
      for (const Result& r : results[i]) v.push_back(r.*field);
      return Median(v);
    };
    std::printf(
        "%-7s notes %6ld  threads %2d  batch %3ld  notes/s %8.0f  syncs/note %6.3f"
        "  notes/barrier %6.2f  ms/barrier %7.3f\n",
        NameOf(chosen[i]), notes, threads, chosen[i] == Way::kEach ? 1L : batch,
        median(&Result::notesPerSecond), median(&Result::syncsPerNote),
        median(&Result::notesPerBarrier), median(&Result::msPerBarrier));
  }
  return 0;
}
