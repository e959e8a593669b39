// The index database of a store: per-thread connections in WAL mode, the
// schema with its version and migrations, and the save journal.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db_postgres.h"
#include "mimeburst/store/catalog.h"
#include "notedirs.h"
#include "persist_db.h"
#include "storeutil.h"

namespace mimeburst {

namespace persist {
namespace {

constexpr long kDefaultBusyTimeoutMs = 60000;  // a parse never fails on a lock held by another
constexpr const char* kCatalogName = "/store.db";
constexpr const char* kNotesDirName = "/notes";
constexpr const char* kNoteExtension = ".msg";
constexpr std::size_t kMaxIdDigits = 18;   // the ids a note file name can hold
constexpr mode_t kPrivateFileMode = 0600;  // the index holds every subject and address

// Schema steps: entry v-1 turns a database of version v-1 into version v.
// Texts are stored as TEXT bound with their length, so their bytes stay as
// recorded; the sqlite3 shell shows them as they are.
const char* const kMigrations[] = {
    // 1: notes, their header fields, parameters, addresses and parts.
    "CREATE TABLE notes("
    "  id INTEGER PRIMARY KEY,"
    "  note_file TEXT NOT NULL,"  // relative to the store root
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  date TEXT,"         // RFC 822 text, NULL without a date
    "  date_utc INTEGER,"  // seconds since 1970, for ordering
    "  date_fields TEXT,"  // "Y M D h m s zone" as recorded
    "  part_count INTEGER NOT NULL DEFAULT -1,"
    "  subject TEXT,"
    "  from_text TEXT);"
    "CREATE TABLE fields("
    "  note_id INTEGER NOT NULL, part INTEGER NOT NULL, field INTEGER NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(note_id, part, field)) WITHOUT ROWID;"
    "CREATE TABLE params("
    "  note_id INTEGER NOT NULL, part INTEGER NOT NULL, seq INTEGER NOT NULL,"
    "  name TEXT, value TEXT,"
    "  PRIMARY KEY(note_id, part, seq)) WITHOUT ROWID;"
    "CREATE TABLE addresses("
    "  note_id INTEGER NOT NULL, part INTEGER NOT NULL, list INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL, display TEXT, local TEXT, domain TEXT, raw TEXT, text TEXT,"
    "  PRIMARY KEY(note_id, part, list, seq)) WITHOUT ROWID;"
    "CREATE TABLE parts("
    "  note_id INTEGER NOT NULL, part INTEGER NOT NULL,"
    "  file TEXT NOT NULL, size INTEGER NOT NULL, type_code INTEGER NOT NULL,"
    "  type TEXT, subtype TEXT, content_id TEXT,"
    "  decoded INTEGER NOT NULL DEFAULT 0,"  // the file holds decoded bytes
    "  PRIMARY KEY(note_id, part)) WITHOUT ROWID;",
    // 2: the save journal, and when each note was saved last.
    "CREATE TABLE pending("
    "  note_id INTEGER PRIMARY KEY, state INTEGER NOT NULL,"
    "  new_files TEXT, temp_file TEXT, old_files TEXT,"
    "  owner_pid INTEGER, owner_token INTEGER);"
    "ALTER TABLE notes ADD COLUMN saved_at TEXT;",
    // 3: where each part stands in the message ("2.1"), its disposition type
    // and its file name in UTF-8, for queries on attachments.
    "ALTER TABLE parts ADD COLUMN section TEXT;"
    "ALTER TABLE parts ADD COLUMN disposition TEXT;"
    "ALTER TABLE parts ADD COLUMN filename TEXT;"
    "CREATE INDEX parts_filename ON parts(filename) WHERE filename IS NOT NULL;",
    // 4: the subject and the display names with their encoded words decoded,
    // beside the texts as written.
    "ALTER TABLE notes ADD COLUMN subject_decoded TEXT;"
    "ALTER TABLE addresses ADD COLUMN display_decoded TEXT;",
    // 5: the digest and size of the bytes each note was imported from, by
    // which an import finds a message the store already holds.
    "CREATE TABLE contents("
    "  note_id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL, size INTEGER NOT NULL);"
    "CREATE INDEX contents_by_sha256 ON contents(sha256);",
    // 6: every part with what a person asks of it in the sqlite3 shell: its
    // note's date (UTC), first From address and subject, its type in lower
    // case, its file name and the path of its file. The section is
    // where the part stands in the message ("2.1"), the file name the
    // attachment's own, decoded to UTF-8.
    "CREATE VIEW attachments AS SELECT"
    "  n.id AS note_id,"
    "  datetime(n.date_utc, 'unixepoch') AS date,"
    "  (SELECT a.local || COALESCE('@' || a.domain, '') FROM addresses a"
    "    WHERE a.note_id = n.id AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)"
    "    AS from_address,"
    "  n.subject AS subject,"
    "  p.section AS section,"
    "  lower(p.type) AS type,"
    "  lower(p.subtype) AS subtype,"
    "  p.disposition AS disposition,"
    "  p.filename AS filename,"
    "  'notes/' || p.file AS path,"
    "  p.size AS size"
    " FROM parts p JOIN notes n ON n.id = p.note_id;",
    // 7: the node of each save's journal row, and of each import where the
    // store's index is shared by several nodes.
    "ALTER TABLE pending ADD COLUMN owner_node TEXT;"
    "CREATE TABLE imports(note_id INTEGER PRIMARY KEY, node TEXT NOT NULL);",
    // 8: notes whose records were rebuilt from a burst note of an older form,
    // which kept less of the message (docs/store.md).
    "ALTER TABLE notes ADD COLUMN older_form INTEGER NOT NULL DEFAULT 0;",
    // 9: what a search reads. The texts of each note (its decoded subject,
    // the names and addresses of each list, the file names of its parts and
    // the text of its text parts in UTF-8) in search_text, indexed by the
    // full-text index `search` (FTS5, which reads them from there and
    // follows each change by the triggers); the Message-ID, In-Reply-To and
    // References of each note; the charset each part names.
    "ALTER TABLE notes ADD COLUMN message_id TEXT;"
    "ALTER TABLE notes ADD COLUMN in_reply_to TEXT;"
    "ALTER TABLE notes ADD COLUMN refs TEXT;"
    "CREATE INDEX notes_message_id ON notes(message_id) WHERE message_id IS NOT NULL;"
    "ALTER TABLE parts ADD COLUMN charset TEXT;"
    "CREATE TABLE search_text("
    "  note_id INTEGER PRIMARY KEY, subject TEXT, from_addr TEXT, to_addr TEXT, cc_addr TEXT,"
    "  bcc_addr TEXT, filenames TEXT, body TEXT);"
    "CREATE VIRTUAL TABLE search USING fts5("
    "  subject, from_addr, to_addr, cc_addr, bcc_addr, filenames, body,"
    "  content='search_text', content_rowid='note_id',"
    "  tokenize='unicode61 remove_diacritics 0');"
    "CREATE TRIGGER search_text_added AFTER INSERT ON search_text BEGIN"
    "  INSERT INTO search(rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, filenames, body)"
    "  VALUES(new.note_id, new.subject, new.from_addr, new.to_addr, new.cc_addr, new.bcc_addr,"
    "  new.filenames, new.body);"
    " END;"
    "CREATE TRIGGER search_text_dropped AFTER DELETE ON search_text BEGIN"
    "  INSERT INTO search(search, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr,"
    "  filenames, body) VALUES('delete', old.note_id, old.subject, old.from_addr, old.to_addr,"
    "  old.cc_addr, old.bcc_addr, old.filenames, old.body);"
    " END;"
    "CREATE TRIGGER search_text_changed AFTER UPDATE ON search_text BEGIN"
    "  INSERT INTO search(search, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr,"
    "  filenames, body) VALUES('delete', old.note_id, old.subject, old.from_addr, old.to_addr,"
    "  old.cc_addr, old.bcc_addr, old.filenames, old.body);"
    "  INSERT INTO search(rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, filenames, body)"
    "  VALUES(new.note_id, new.subject, new.from_addr, new.to_addr, new.cc_addr, new.bcc_addr,"
    "  new.filenames, new.body);"
    " END;",
    // 10: the tree of each message: its containers (the multipart parts
    // inside its body; their fields and parameters are rows of part -N for
    // container N), and the body of each part as received (octets, the
    // same counted with CR LF line ends, lines).
    "CREATE TABLE containers("
    "  note_id INTEGER NOT NULL, part INTEGER NOT NULL,"  // -1, -2, ... in message order
    "  section TEXT, type TEXT, subtype TEXT,"
    "  PRIMARY KEY(note_id, part)) WITHOUT ROWID;"
    "ALTER TABLE parts ADD COLUMN encoded_size INTEGER;"
    "ALTER TABLE parts ADD COLUMN encoded_size_crlf INTEGER;"
    "ALTER TABLE parts ADD COLUMN encoded_lines INTEGER;",
    // 11: a part's file lies beside its note file, in the note's directory
    // of notes/ ("notes/42/"), or in notes/ itself for a note of a store made
    // before those directories: the note file's path with its base name
    // ("<digits>.msg") taken off. (The PostgreSQL index's text columns took
    // the C collation at this step, which SQLite's have as their BINARY one.)
    "DROP VIEW attachments;"
    "CREATE VIEW attachments AS SELECT"
    "  n.id AS note_id,"
    "  datetime(n.date_utc, 'unixepoch') AS date,"
    "  (SELECT a.local || COALESCE('@' || a.domain, '') FROM addresses a"
    "    WHERE a.note_id = n.id AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)"
    "    AS from_address,"
    "  n.subject AS subject,"
    "  p.section AS section,"
    "  lower(p.type) AS type,"
    "  lower(p.subtype) AS subtype,"
    "  p.disposition AS disposition,"
    "  p.filename AS filename,"
    "  rtrim(n.note_file, '0123456789.msg') || p.file AS path,"
    "  p.size AS size"
    " FROM parts p JOIN notes n ON n.id = p.note_id;",
    // 12: the full-text index brought up to date in batches, not row by row:
    // a new row of search_text is noted in search_pending, and the rows
    // noted there are indexed together (CatchUpSearch) by a group of saves
    // once enough have come, and by a search before it reads. A row that
    // goes, or changes, is taken out of the index only where it is in it.
    "CREATE TABLE search_pending(note_id INTEGER PRIMARY KEY);"
    "DROP TRIGGER search_text_added;"
    "DROP TRIGGER search_text_dropped;"
    "DROP TRIGGER search_text_changed;"
    "CREATE TRIGGER search_text_added AFTER INSERT ON search_text BEGIN"
    "  INSERT OR IGNORE INTO search_pending(note_id) VALUES(new.note_id);"
    " END;"
    "CREATE TRIGGER search_text_dropped AFTER DELETE ON search_text BEGIN"
    "  INSERT INTO search(search, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr,"
    "  filenames, body) SELECT 'delete', old.note_id, old.subject, old.from_addr, old.to_addr,"
    "  old.cc_addr, old.bcc_addr, old.filenames, old.body"
    "  WHERE NOT EXISTS (SELECT 1 FROM search_pending WHERE note_id = old.note_id);"
    "  DELETE FROM search_pending WHERE note_id = old.note_id;"
    " END;"
    "CREATE TRIGGER search_text_changed AFTER UPDATE ON search_text BEGIN"
    "  INSERT INTO search(search, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr,"
    "  filenames, body) SELECT 'delete', old.note_id, old.subject, old.from_addr, old.to_addr,"
    "  old.cc_addr, old.bcc_addr, old.filenames, old.body"
    "  WHERE NOT EXISTS (SELECT 1 FROM search_pending WHERE note_id = old.note_id);"
    "  DELETE FROM search_pending WHERE note_id = old.note_id;"
    "  INSERT OR IGNORE INTO search_pending(note_id) VALUES(new.note_id);"
    " END;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kMailStoreSchemaVersion,
              "one migration per schema version");

// An SQLite result as an errno-like code for the store's callers.
long ErrorFromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return EROFS;
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_NOMEM:
      return ENOMEM;
    case SQLITE_CANTOPEN:
      return ENOENT;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return EILSEQ;
    default:
      return EIO;
  }
}

}  // namespace

// Statements of a connection that are prepared and idle, by their SQL text: a
// save runs the same few statements for every note, and preparing them again
// each time cost more than running them. Texts that stay where they are for
// the life of the process (Stmt::kKeptText: the records' statements, whose
// texts are long) are found by their pointer, without hashing the text.
struct StatementCache {
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> byText;
  std::unordered_map<const char*, std::vector<sqlite3_stmt*>> byPointer;
};

struct GroupWriter;

// A connection of the index as one thread opened it: ROOT/store.db, or the
// PostgreSQL database set for the store (`pg` then, and `db` null). The one
// connection of the process that writes the store's group commits
// (GroupConnection) is one too, with `groupWriter` set.
class IndexConnection {
 public:
  std::string root;
  sqlite3* db = nullptr;
  pg::Connection* pg = nullptr;
  std::string conninfo;  // of `pg`
  pid_t pid = 0;
  bool newer = false;     // the schema is newer than this code: read only
  bool readOnly = false;  // opened for reading: the store cannot be written
  uint64_t serial = 0;
  StatementCache* idle = nullptr;  // owned
  // Commits are synced (PRAGMA synchronous FULL) unless a CommitWithoutSync
  // of the connection lives. The setting is switched only when a write needs
  // the other one, never back and forth around every group of first saves.
  int unsyncedScopes = 0;
  bool syncedNow = true;  // the connection's setting now
  // A thread's SQLite connection: the group writer of its store, counted as
  // one of its users. The group writer's own connection: true, and `writer`
  // its group writer, not counted.
  GroupWriter* writer = nullptr;
  bool groupWriter = false;
  bool holdsWriteLock = false;  // the store's write lock, from BeginWrite to its end
};

// ROOT/store.lock: the writers of the index wait for each other on a mutex in
// this file, shared by every process that maps it and robust (a holder that
// dies hands it on), and so they sleep in the kernel until the holder lets it
// go, instead of polling SQLite's lock between sleeps. SQLite's lock stays
// what keeps writers apart: a writer that cannot have the mutex (no file, a
// file of another layout, a holder that is gone without the kernel knowing,
// as in a copy of the file made while it was held) still takes SQLite's lock,
// waiting for it as before.
struct WriteLockFile {
  char magic[8];
  uint32_t mutexSize;
  uint32_t reserved;
  pthread_mutex_t mutex;
};
constexpr char kWriteLockMagic[8] = {'m', 'b', 'w', 'l', 'o', 'c', 'k', '1'};
constexpr const char* kWriteLockName = "/store.lock";
constexpr std::size_t kWriteLockFileSize = 4096;
static_assert(sizeof(WriteLockFile) <= kWriteLockFileSize, "the lock fits its file");

// The connection on which the group commits of one store are written in this
// process, whichever thread writes a group: its page cache stays warm from
// one group to the next. The connection of each thread that writes a group
// would find its cache stale (another connection wrote since) and read every
// page it changes again. It lives while any thread of the process has a
// connection to the store, so it is never closed under a group, which is
// written by a thread that has one; the group's queue lets one writer at a
// time use it.
struct GroupWriter {
  std::string root;
  pid_t pid = 0;
  // Opened once a group is written by another thread than the one before (a
  // process whose groups one thread writes keeps that thread's connection warm).
  IndexConnection* connection = nullptr;
  const IndexConnection* lastOwn = nullptr;  // the connection of the last group; never read
  bool failed = false;                       // it could not be opened: the writers' own
  long users = 0;
  // The store's write lock as this process maps it (see WriteLockFile),
  // mapped by the first write; null when there is none to have.
  std::mutex lockSetup;
  bool lockTried = false;
  std::atomic<WriteLockFile*> lock{nullptr};
  std::atomic<bool> lockStale{false};  // its holder is gone: not waited for again
  dev_t lockDev = 0;                   // the file mapped
  ino_t lockIno = 0;
  // The WAL has grown past a checkpoint's worth of pages: the next save of a
  // thread checkpoints it on its own connection, outside the group (SQLite
  // would do it in the commit of the group, where every other saver waits).
  std::atomic<bool> checkpointDue{false};
};

namespace {

void FinalizeIdle(IndexConnection& c) {
  if (c.idle == nullptr) return;
  for (auto& entry : c.idle->byText)
    for (sqlite3_stmt* st : entry.second) sqlite3_finalize(st);
  for (auto& entry : c.idle->byPointer)
    for (sqlite3_stmt* st : entry.second) sqlite3_finalize(st);
  delete c.idle;
  c.idle = nullptr;
}

// Frees a connection of the parent process in a child made by fork(),
// touching nothing of its database state.
void ForgetInherited(IndexConnection* c) {
  pg::Forget(c->pg);
  delete c->idle;
  delete c;
}

void LeaveGroupWriter(GroupWriter* w);

// Closes and frees a connection of this process.
void CloseConnection(IndexConnection* c) {
  if (c->holdsWriteLock && c->writer != nullptr)
    if (WriteLockFile* lock = c->writer->lock.load()) (void)pthread_mutex_unlock(&lock->mutex);
  FinalizeIdle(*c);
  if (c->pg != nullptr) pg::Close(c->pg);
  sqlite3_close_v2(c->db);
  GroupWriter* w = c->groupWriter ? nullptr : c->writer;
  delete c;
  if (w != nullptr) LeaveGroupWriter(w);
}

// The group writers of this process, by store.
struct GroupWriters {
  std::mutex lock;
  std::vector<GroupWriter*> items;
};

GroupWriters& Writers() {
  static GroupWriters* writers = new GroupWriters;
  return *writers;
}

// One more user of the store's group writer (made when it has none); null
// when there is no memory for it.
GroupWriter* JoinGroupWriter(const std::string& root, pid_t pid) {
  GroupWriters& all = Writers();
  std::lock_guard<std::mutex> g(all.lock);
  GroupWriter* w = nullptr;
  for (GroupWriter* it : all.items)
    if (it->pid == pid && it->root == root) w = it;
  if (w == nullptr) {
    STORE_TRY {
      w = new (std::nothrow) GroupWriter;
      if (w == nullptr) return nullptr;
      w->root = root;
      w->pid = pid;
      all.items.push_back(w);
    }
    STORE_CATCH_BAD_ALLOC {
      delete w;
      return nullptr;
    }
  }
  ++w->users;
  return w;
}

// One user less; the last closes the group connection. A writer of a parent
// process seen in a child made by fork() is never closed there.
void LeaveGroupWriter(GroupWriter* w) {
  GroupWriters& all = Writers();
  IndexConnection* close = nullptr;
  {
    std::lock_guard<std::mutex> g(all.lock);
    if (--w->users > 0) return;
    for (auto it = all.items.begin(); it != all.items.end(); ++it)
      if (*it == w) {
        all.items.erase(it);
        break;
      }
    close = w->connection;
  }
  if (close != nullptr) CloseConnection(close);
  if (WriteLockFile* lock = w->lock.load()) (void)munmap(lock, kWriteLockFileSize);
  delete w;
}

// Maps the write lock file of `root`, making it when there is none: in a
// file of its own name first, then linked in, so that no process ever maps a
// mutex not made yet. Null when it cannot be had; its layout must be this
// process's.
WriteLockFile* MapWriteLock(const std::string& root, dev_t* dev, ino_t* ino) {
  const std::string path = root + kWriteLockName;
  void* map = MAP_FAILED;
  for (int attempt = 0; attempt < 2 && map == MAP_FAILED; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_size >= static_cast<off_t>(kWriteLockFileSize)) {
        map = mmap(nullptr, kWriteLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        *dev = st.st_dev;
        *ino = st.st_ino;
      }
      close(fd);
      if (map == MAP_FAILED) return nullptr;
      auto* lock = static_cast<WriteLockFile*>(map);
      if (std::memcmp(lock->magic, kWriteLockMagic, sizeof kWriteLockMagic) != 0 ||
          lock->mutexSize != sizeof(pthread_mutex_t)) {
        (void)munmap(map, kWriteLockFileSize);
        return nullptr;
      }
      return lock;
    }
    if (errno != ENOENT) return nullptr;
    static std::atomic<unsigned> serial{0};
    const std::string temp = path + ".new-" + std::to_string(getpid()) + "-" +
                             std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return nullptr;
    void* made = MAP_FAILED;
    struct stat st;
    if (ftruncate(fd, static_cast<off_t>(kWriteLockFileSize)) == 0 && fstat(fd, &st) == 0) {
      made = mmap(nullptr, kWriteLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      *dev = st.st_dev;
      *ino = st.st_ino;
    }
    close(fd);
    bool ready = false;
    if (made != MAP_FAILED) {
      auto* lock = static_cast<WriteLockFile*>(made);
      pthread_mutexattr_t attr;
      ready = pthread_mutexattr_init(&attr) == 0;
      if (ready) {
        ready = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                pthread_mutex_init(&lock->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
      }
      lock->mutexSize = sizeof(pthread_mutex_t);
      std::memcpy(lock->magic, kWriteLockMagic, sizeof kWriteLockMagic);
    }
    if (ready && link(temp.c_str(), path.c_str()) == 0) map = made;
    (void)unlink(temp.c_str());
    if (map == MAP_FAILED && made != MAP_FAILED) (void)munmap(made, kWriteLockFileSize);
    if (!ready) return nullptr;
    // Another process linked its file first: that one is the lock.
  }
  return map != MAP_FAILED ? static_cast<WriteLockFile*>(map) : nullptr;
}

// The write lock of the connection's store; null when there is none to have.
WriteLockFile* WriteLockOf(IndexConnection* c) {
  GroupWriter* w = c->writer;
  if (w == nullptr || w->lockStale.load(std::memory_order_relaxed)) return nullptr;
  WriteLockFile* lock = w->lock.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  std::lock_guard<std::mutex> g(w->lockSetup);
  if (!w->lockTried) {
    w->lockTried = true;
    w->lock.store(MapWriteLock(w->root, &w->lockDev, &w->lockIno), std::memory_order_release);
  }
  return w->lock.load(std::memory_order_acquire);
}

// True when the mutex is held by a thread that no longer exists, and the
// kernel did not hand it on (the file was copied while it was held): a wait
// for it would last the whole busy timeout.
bool HolderGone(const WriteLockFile* lock) {
#if defined(__GLIBC__)
  const int owner = __atomic_load_n(&lock->mutex.__data.__owner, __ATOMIC_RELAXED);
  if (owner <= 0) return false;
  return kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
#else
  (void)lock;
  return false;
#endif
}

// Waits for the store's write lock until `deadline`. True when held.
bool TakeWriteLock(IndexConnection* c, std::chrono::steady_clock::time_point deadline) {
  WriteLockFile* lock = WriteLockOf(c);
  if (lock == nullptr) return false;
  int rc = pthread_mutex_trylock(&lock->mutex);
  if (rc == EBUSY) {
    if (HolderGone(lock)) {
      // Not waited for again by this process; the next process to write
      // makes the file anew, unless another made it anew already.
      GroupWriter* w = c->writer;
      w->lockStale.store(true, std::memory_order_relaxed);
      const std::string path = w->root + kWriteLockName;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && st.st_dev == w->lockDev && st.st_ino == w->lockIno)
        (void)unlink(path.c_str());
      return false;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    struct timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    if (left > std::chrono::steady_clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      abs.tv_sec += static_cast<time_t>(ns / 1000000000);
      abs.tv_nsec += static_cast<long>(ns % 1000000000);
      if (abs.tv_nsec >= 1000000000) {
        abs.tv_nsec -= 1000000000;
        ++abs.tv_sec;
      }
    }
    rc = pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &abs);
  }
  // A holder that died: what it guarded is SQLite's, which mends itself.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&lock->mutex);
  if (rc != 0) {
    // Timed out, or this thread holds it already (EDEADLK, through another
    // connection), or a mutex no one can have any more: SQLite's lock decides.
    if (rc == ENOTRECOVERABLE) c->writer->lockStale.store(true, std::memory_order_relaxed);
    return false;
  }
  c->holdsWriteLock = true;
  return true;
}

// Lets the store's write lock go once the connection's transaction has ended.
void GiveWriteLockBack(IndexConnection* c) {
  if (!c->holdsWriteLock || (c->db != nullptr && sqlite3_get_autocommit(c->db) == 0)) return;
  c->holdsWriteLock = false;
  if (WriteLockFile* lock = c->writer != nullptr ? c->writer->lock.load() : nullptr)
    (void)pthread_mutex_unlock(&lock->mutex);
}

// Counts the pages of the WAL after each commit of a group connection, in
// place of SQLite's checkpoint in the commit.
constexpr int kCheckpointPages = 1000;  // SQLite's own default

int NoteWalSize(void* writer, sqlite3* db, const char* name, int pages) {
  (void)db;
  (void)name;
  if (pages >= kCheckpointPages)
    static_cast<GroupWriter*>(writer)->checkpointDue.store(true, std::memory_order_relaxed);
  return SQLITE_OK;
}

// The checkpoint that the group connection's commits left to others: made on
// a thread's own connection, outside any transaction of it, beside the
// writers (a passive checkpoint copies what no reader still needs).
void CheckpointIfDue(IndexConnection* c) {
  GroupWriter* w = c->groupWriter ? nullptr : c->writer;
  if (w == nullptr || !w->checkpointDue.load(std::memory_order_relaxed)) return;
  if (sqlite3_get_autocommit(c->db) == 0 || !w->checkpointDue.exchange(false)) return;
  (void)sqlite3_wal_checkpoint_v2(c->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// A statement of the SQLite index is its sqlite3_stmt: the handle that Stmt
// holds costs no allocation of its own.
sqlite3_stmt* Handle(IndexStatement* s) { return reinterpret_cast<sqlite3_stmt*>(s); }
IndexStatement* Wrap(sqlite3_stmt* st) { return reinterpret_cast<IndexStatement*>(st); }

// The id of this process, asked of the kernel once and again only in a child
// made by fork(): the connection cache looks it up for every statement.
std::atomic<pid_t> gPid{0};

void ForgetPid() { gPid.store(0, std::memory_order_relaxed); }

pid_t CurrentPid() {
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool kForgottenInChild = pthread_atfork(nullptr, nullptr, &ForgetPid) == 0;
  pid = getpid();
  // Without the fork handler every call asks again.
  if (kForgottenInChild) gPid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Connections of this thread. A child made by fork() must not use or close
// its parent's connections, so each remembers the process that opened it.
// The connections of the parent that a child finds are set aside in
// `inherited` (a caller may still hold one) and freed with the others.
struct ConnectionCache {
  std::vector<IndexConnection*> items;
  std::vector<IndexConnection*> inherited;
  uint64_t nextSerial = 1;
  ~ConnectionCache() { CloseAll(); }
  void CloseAll() {
    pid_t self = CurrentPid();
    for (IndexConnection* c : items) {
      if (c->pid != self) {
        ForgetInherited(c);
        continue;
      }
      CloseConnection(c);
    }
    items.clear();
    for (IndexConnection* c : inherited) ForgetInherited(c);
    inherited.clear();
  }
  IndexConnection* Find(const IndexConnection* db) {
    pid_t self = CurrentPid();
    for (IndexConnection* c : items)
      if (c == db && c->pid == self) return c;
    return nullptr;
  }
  IndexConnection* FindSerial(uint64_t serial) {
    for (IndexConnection* c : items)
      if (c->serial == serial) return c;
    return nullptr;
  }
};

thread_local ConnectionCache tlsConnections;
thread_local long tlsBusyTimeoutMs = kDefaultBusyTimeoutMs;
thread_local std::chrono::steady_clock::time_point tlsBusySince;
// When the BeginWrite under way began to wait (the epoch: none): the wait
// for SQLite's lock has what the wait for the store's write lock left.
thread_local std::chrono::steady_clock::time_point tlsWriteWaitSince;

// Waits for a lock that another connection holds, up to the thread's busy
// timeout. SQLite's own wait sleeps a millisecond and more between tries, far
// longer than the commit of a save holds the lock, so savers on many threads
// spent their time asleep; short sleeps first hand the lock on at once.
int BusyWait(void* unused, int count) {
  (void)unused;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0)
    tlsBusySince =
        tlsWriteWaitSince != std::chrono::steady_clock::time_point() ? tlsWriteWaitSince : now;
  if (now - tlsBusySince >= std::chrono::milliseconds(tlsBusyTimeoutMs)) return 0;
  if (count < 50)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  else if (count < 500)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 1;
}

void SetBusyWait(sqlite3* db) {
  if (tlsBusyTimeoutMs > 0)
    sqlite3_busy_handler(db, &BusyWait, nullptr);
  else
    sqlite3_busy_handler(db, nullptr, nullptr);
}

// The SQLite code of running SQL text.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Gives an SQLite connection the sync setting its commits need now (see
// IndexConnection::unsyncedScopes). Outside a transaction only: SQLite
// refuses to change it inside one.
void ApplySync(IndexConnection* c) {
  if (c == nullptr || c->db == nullptr) return;
  const bool synced = c->unsyncedScopes == 0;
  if (c->syncedNow == synced || sqlite3_get_autocommit(c->db) == 0) return;
  if (Exec(c->db, synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") == SQLITE_OK)
    c->syncedNow = synced;
}

// The SQLite code of one statement, run once.
int StepOnce(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK && st != nullptr) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

void RollbackIfOpen(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
}

int QueryUserVersion(sqlite3* db, long* version) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      *version = static_cast<long>(sqlite3_column_int64(st, 0));
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  return rc;
}

bool HoldsNoteFilesIn(const std::string* notesDir) {
  return notesDir != nullptr && HoldsNoteFiles(*notesDir);
}

// Brings the schema to `target`; inside one write transaction, so that two
// processes opening a new store at once create it once. `guardNotes`: the
// notes directory that must hold no note file when the database has no
// schema yet (null: no such check); *lost is set when it does. The schema is
// made before any note is imported into the store, and under the same lock, so
// a database still without one while that lock is held and note files are
// there lost its records: it is left as it was found.
int Migrate(sqlite3* db, long target, const std::string* guardNotes = nullptr,
            bool* lost = nullptr) {
  long version = 0;
  int rc = QueryUserVersion(db, &version);
  if (rc != SQLITE_OK) return rc;
  if (version >= target) return version > target ? SQLITE_SCHEMA : SQLITE_OK;
  rc = StepOnce(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  rc = QueryUserVersion(db, &version);
  if (rc == SQLITE_OK && version > target) rc = SQLITE_SCHEMA;
  if (rc == SQLITE_OK && version == 0 && HoldsNoteFilesIn(guardNotes)) {
    if (lost != nullptr) *lost = true;
    RollbackIfOpen(db);
    return SQLITE_OK;
  }
  for (long v = version; rc == SQLITE_OK && v < target; ++v) rc = Exec(db, kMigrations[v]);
  if (rc == SQLITE_OK) {
    std::string pragma = "PRAGMA user_version=" + std::to_string(target);
    rc = Exec(db, pragma.c_str());
  }
  if (rc == SQLITE_OK) rc = StepOnce(db, "COMMIT");
  if (rc != SQLITE_OK) RollbackIfOpen(db);
  return rc;
}

// Runs step until it reports anything but BUSY/LOCKED or the busy timeout has
// passed, sleeping a little between tries.
template <typename Step>
int RetryWhileBusy(Step step) {
  const long limitMs = tlsBusyTimeoutMs;
  long waitedMs = 0;
  for (;;) {
    int rc = step();
    int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waitedMs >= limitMs) return rc;
    const long stepMs = waitedMs < 50 ? 1 : 10;
    struct timespec ts = {0, stepMs * 1000000L};
    nanosleep(&ts, nullptr);
    waitedMs += stepMs;
  }
}

// Makes the database file, empty and 0600, when it does not exist. SQLite
// would create it with 0644 less the umask, and it gives its -wal and -shm
// files the mode of the database file: made here first, all three are private
// from their creation on, whatever the umask.
//
// The file is made under a name of its own, closed, and only then linked in:
// closing a descriptor of the database file would drop every POSIX lock that
// the SQLite connections of this process (on other threads) hold on it, and
// another thread may open the database the moment it has its name.
void CreatePrivateFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  static std::atomic<unsigned> serial{0};
  const std::string temp = path + ".new-" + std::to_string(getpid()) + "-" +
                           std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) {
    close(fd);
    const bool linked = link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    (void)unlink(temp.c_str());
    if (linked) return;
  }
  // A file system without hard links (or a name that cannot be made): made
  // in place, as well as it goes.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) close(fd);
}

// Opens (and sets up) a connection; null with *err set on failure. *newer:
// the database has a schema newer than this code knows.
// A database without a schema over a notes directory that holds note files
// lost its records: starting it afresh would hide those notes for good.
void LogLostIndex(const std::string& path, const std::string& notesDir) {
  MIME_LOG(kSource, 5,
           "the index database %s is missing or empty while %s holds note files; it is not "
           "started afresh: opening the store for writing (mimeburst reindex) rebuilds it",
           path.c_str(), notesDir.c_str());
}

// `guardNotes`: the notes directory that must hold no note file when the
// database has no schema yet (null: no such check).
sqlite3* OpenConnection(const std::string& path, bool create, long target, int* err, bool* newer,
                        const std::string* guardNotes) {
  sqlite3* db = nullptr;
  if (create) CreatePrivateFile(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *err = static_cast<int>(ErrorFromSqlite(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  SetBusyWait(db);
  // FULL: a commit is on disk when it returns, so the journal can be trusted
  // after a power loss too.
  //
  // The schema comes before the switch to WAL: a new database is made in a
  // rollback journal, whose commit writes the database file itself. In WAL
  // mode its first commit would lie in the -wal file alone, and another
  // process that opened the still empty database file then would take that
  // -wal file for a stale one and delete it, schema and all.
  //
  // A new database's first migration and its switch to WAL can report BUSY at
  // once while another connection is creating the same database (the busy
  // handler is not called there), so those steps are retried for as long as
  // the busy timeout allows.
  bool lost = false;
  rc = Exec(db, "PRAGMA synchronous=FULL");
  // The journals of single statements within a transaction (a note's rows
  // under its savepoint, the search index's triggers) in memory: made as
  // files, one for nearly every note saved, in the system's temporary
  // directory.
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA temp_store=MEMORY");
  if (rc == SQLITE_OK) rc = RetryWhileBusy([&] { return Migrate(db, target, guardNotes, &lost); });
  if (rc == SQLITE_OK && lost) {
    LogLostIndex(path, *guardNotes);
    *err = EUCLEAN;
    sqlite3_close_v2(db);
    return nullptr;
  }
  *newer = rc == SQLITE_SCHEMA;
  // WAL: readers never wait for a saver, and savers wait for each other only
  // for the few statements of a commit.
  if (rc == SQLITE_OK || *newer)
    rc = RetryWhileBusy([&] { return Exec(db, "PRAGMA journal_mode=WAL"); });
  if (rc != SQLITE_OK) {
    *err = static_cast<int>(ErrorFromSqlite(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// A URI for sqlite3_open_v2 naming `path`: the characters that a URI gives a
// meaning of its own are escaped, so any file name opens as itself.
std::string FileUri(const std::string& path, const char* query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char c : path) {
    const auto ch = static_cast<unsigned char>(c);
    if (ch == '%' || ch == '?' || ch == '#' || ch <= 0x20 || ch >= 0x7f) {
      uri += '%';
      uri += kHex[ch >> 4];
      uri += kHex[ch & 15];
    } else {
      uri += static_cast<char>(ch);
    }
  }
  return uri + "?" + query;
}

// The error of a failed open or first read as an errno value: what the
// system said when SQLite saw a system error, else SQLite's own code.
int OpenError(sqlite3* db, int rc) {
  int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  int primary = rc & 0xff;
  if (sys != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
                   primary == SQLITE_READONLY || primary == SQLITE_PERM))
    return sys;
  int e = static_cast<int>(ErrorFromSqlite(rc));
  // The file exists (the caller saw it): one that cannot be opened is not
  // missing but refused.
  return e == ENOENT ? EACCES : e;
}

// Opens the database for reading only, writing nothing at all (no journal
// mode switch, no migration): for a store on a read-only file system or in a
// directory the process may not write. A WAL database needs its -shm file;
// where that cannot be made and no -wal file holds commits, the database file
// alone is the whole state and is opened as immutable. Null with *err set.
sqlite3* OpenReadOnly(const std::string& path, int* err, bool* newer) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  for (const char* query : {"mode=ro", "immutable=1"}) {
    if (std::strcmp(query, "immutable=1") == 0) {
      struct stat wal;
      if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) break;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(FileUri(path, query).c_str(), &db, flags, nullptr);
    long version = 0;
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db, 1);
      SetBusyWait(db);
      rc = QueryUserVersion(db, &version);
      // The schema itself must be readable too: a file that is no database
      // fails here, not on the first query of a caller.
      if (rc == SQLITE_OK) rc = Exec(db, "SELECT count(*) FROM sqlite_master");
    }
    if (rc == SQLITE_OK) {
      *newer = version > kMailStoreSchemaVersion;
      return db;
    }
    *err = OpenError(db, rc);
    sqlite3_close_v2(db);
    if ((rc & 0xff) != SQLITE_CANTOPEN) break;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
Stmt::Stmt(IndexConnection* db, const char* sql, SqlText text) noexcept {
  if (db != nullptr && db->pg != nullptr) {
    if (sql == nullptr) {
      error_ = EINVAL;
      return;
    }
    if (pg::Statement* st = pg::Prepare(db->pg, sql, &error_)) {
      impl_ = reinterpret_cast<IndexStatement*>(st);
      pg_ = db;
      connection_ = db->serial;
    }
    return;
  }
  IndexConnection* c = nullptr;
  if (db != nullptr && sql != nullptr) {
    if (db->groupWriter) {
      c = db;
      group_ = db;
    } else {
      c = tlsConnections.Find(db);
    }
  }
  if (text == kKeptText) keptSql_ = sql;
  sqlite3_stmt* st = nullptr;
  if (c != nullptr && c->idle != nullptr) {
    std::vector<sqlite3_stmt*>* idle = nullptr;
    if (keptSql_ != nullptr) {
      auto it = c->idle->byPointer.find(sql);
      if (it != c->idle->byPointer.end()) idle = &it->second;
    } else {
      auto it = c->idle->byText.find(sql);
      if (it != c->idle->byText.end()) idle = &it->second;
    }
    if (idle != nullptr && !idle->empty()) {
      st = idle->back();
      idle->pop_back();
    }
  }
  if (st == nullptr) {
    const int rc = sqlite3_prepare_v2(db != nullptr ? db->db : nullptr, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK || st == nullptr) {
      sqlite3_finalize(st);
      error_ = ErrorFromSqlite(rc);
      return;
    }
  }
  impl_ = Wrap(st);
  if (c != nullptr) connection_ = c->serial;
  owner_ = c;
  // A write that commits on its own commits as the connection's commits
  // should now.
  if (db != nullptr && db->syncedNow != (db->unsyncedScopes == 0) && !sqlite3_stmt_readonly(st))
    ApplySync(db);
}

Stmt::~Stmt() {
  if (impl_ == nullptr) return;
  if (pg_ != nullptr) {
    // Freed with its connection when that has gone.
    if (tlsConnections.FindSerial(connection_) == pg_)
      pg::Release(pg_->pg, reinterpret_cast<pg::Statement*>(impl_));
    return;
  }
  IndexConnection* c = group_;
  if (c == nullptr && connection_ != 0) c = tlsConnections.FindSerial(connection_);
  sqlite3_stmt* st = Handle(impl_);
  const char* sql = sqlite3_sql(st);
  if (c == nullptr || sql == nullptr) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (c->idle == nullptr) c->idle = new (std::nothrow) StatementCache;
  if (c->idle == nullptr) {
    sqlite3_finalize(st);
    return;
  }
  if (keptSql_ != nullptr)
    c->idle->byPointer[keptSql_].push_back(st);
  else
    c->idle->byText[sql].push_back(st);
}

namespace {
pg::Statement* PgOf(IndexStatement* s) { return reinterpret_cast<pg::Statement*>(s); }
}  // namespace

void Stmt::BindText(int i, const char* text) noexcept {
  if (impl_ == nullptr) return;
  if (pg_ != nullptr) {
    pg::BindText(PgOf(impl_), i, text, text != nullptr ? std::strlen(text) : 0);
    return;
  }
  if (text == nullptr) {
    sqlite3_bind_null(Handle(impl_), i);
  } else {
    sqlite3_bind_text(Handle(impl_), i, text, static_cast<int>(std::strlen(text)),
                      SQLITE_TRANSIENT);
  }
}

void Stmt::BindText(int i, std::string_view text) noexcept {
  if (impl_ != nullptr && pg_ != nullptr)
    pg::BindText(PgOf(impl_), i, text.data(), text.size());
  else if (impl_ != nullptr)
    sqlite3_bind_text(Handle(impl_), i, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void Stmt::BindTextKept(int i, std::string_view text) noexcept {
  if (impl_ != nullptr && pg_ != nullptr)
    pg::BindText(PgOf(impl_), i, text.data(), text.size());
  else if (impl_ != nullptr)
    sqlite3_bind_text(Handle(impl_), i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void Stmt::BindInt(int i, int64_t value) noexcept {
  if (impl_ != nullptr && pg_ != nullptr)
    pg::BindInt(PgOf(impl_), i, value);
  else if (impl_ != nullptr)
    sqlite3_bind_int64(Handle(impl_), i, value);
}

StepResult Stmt::Step() noexcept {
  if (impl_ == nullptr) return StepResult::kError;
  if (pg_ != nullptr) return pg::Step(pg_->pg, PgOf(impl_), &error_);
  const int rc = sqlite3_step(Handle(impl_));
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  error_ = ErrorFromSqlite(rc);
  // A failure that ends the transaction (a full disk) lets the store's write
  // lock go with it, whatever the caller does next.
  if (owner_ != nullptr) GiveWriteLockBack(owner_);
  return StepResult::kError;
}

long Stmt::Run() noexcept {
  switch (Step()) {
    case StepResult::kDone:
      return 0;
    case StepResult::kRow:
      return EIO;
    case StepResult::kError:
      break;
  }
  return error();
}

void Stmt::Reset() noexcept {
  if (impl_ == nullptr) return;
  if (pg_ != nullptr) {
    pg::Reset(PgOf(impl_));
    return;
  }
  sqlite3_reset(Handle(impl_));
  sqlite3_clear_bindings(Handle(impl_));
}

const char* Stmt::ColumnText(int i) noexcept {
  if (impl_ != nullptr && pg_ != nullptr) return pg::ColumnText(PgOf(impl_), i);
  if (impl_ == nullptr || sqlite3_column_type(Handle(impl_), i) == SQLITE_NULL) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(Handle(impl_), i));
}

int64_t Stmt::ColumnInt(int i) noexcept {
  if (impl_ != nullptr && pg_ != nullptr) return pg::ColumnInt(PgOf(impl_), i);
  return impl_ != nullptr ? sqlite3_column_int64(Handle(impl_), i) : 0;
}

bool Stmt::ColumnIsNull(int i) noexcept {
  if (impl_ != nullptr && pg_ != nullptr) return pg::ColumnIsNull(PgOf(impl_), i);
  return impl_ == nullptr || sqlite3_column_type(Handle(impl_), i) == SQLITE_NULL;
}

namespace {

// A connection to the PostgreSQL index of the store at `root`.
IndexConnection* OpenShared(const std::string& root, const std::string& conninfo,
                            const std::string& notesDir, bool create, int* err, bool rebuilding) {
  pg::OpenResult r =
      pg::Open(conninfo, root, create, rebuilding ? nullptr : &notesDir, tlsBusyTimeoutMs);
  if (r.connection == nullptr) {
    *err = r.error != 0 ? r.error : EIO;
    return nullptr;
  }
  auto* c = new (std::nothrow) IndexConnection;
  if (c == nullptr) {
    pg::Close(r.connection);
    *err = ENOMEM;
    return nullptr;
  }
  c->root = root;
  c->pg = r.connection;
  c->conninfo = conninfo;
  c->pid = CurrentPid();
  c->newer = r.newer;
  c->readOnly = r.readOnly;
  c->serial = tlsConnections.nextSerial++;
  tlsConnections.items.push_back(c);
  if (c->newer && create) {
    *err = EPROTONOSUPPORT;
    return nullptr;
  }
  if (c->readOnly && create) {
    // A replica serves readers only.
    *err = EROFS;
    return nullptr;
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
IndexConnection* OpenCatalog(const std::string& root, bool create, int* err,
                             bool rebuilding) noexcept {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  *err = 0;
  pid_t self = CurrentPid();
  const std::string conninfo = IndexConnInfo(root);
  for (auto it = tlsConnections.items.begin(); it != tlsConnections.items.end(); ++it) {
    IndexConnection* c = *it;
    if (c->root == root && c->pid == self) {
      // Opened for reading when the store could not be written, a writer
      // tries again (the store may have become writable since); a server
      // that went away, or an index set anew, takes a new connection.
      if ((c->readOnly && create) || c->conninfo != conninfo ||
          (c->pg != nullptr && !pg::Usable(c->pg))) {
        CloseConnection(c);
        tlsConnections.items.erase(it);
        break;
      }
      if (c->newer && create) {
        *err = EPROTONOSUPPORT;
        return nullptr;
      }
      if (c->db != nullptr) {
        SetBusyWait(c->db);
        CheckpointIfDue(c);
      }
      return c;
    }
  }
  // Connections inherited through fork() are left alone (not closed: that
  // would touch the parent's database state).
  std::vector<IndexConnection*> kept;
  for (IndexConnection* c : tlsConnections.items)
    (c->pid == self ? kept : tlsConnections.inherited).push_back(c);
  tlsConnections.items.swap(kept);

  const std::string notesDir = root + kNotesDirName;
  if (!conninfo.empty()) return OpenShared(root, conninfo, notesDir, create, err, rebuilding);
  std::string path = root + kCatalogName;
  struct stat st;
  if (!create && stat(path.c_str(), &st) != 0) {
    // Only a database that is not there is a store without notes; one that
    // cannot even be looked at (no permission on the store) is an error.
    *err = errno == ENOENT || errno == ENOTDIR ? ENOENT : errno;
    if (*err != ENOENT || rebuilding || !HoldsNoteFiles(notesDir)) return nullptr;
    // The database is made before the first note file: one that is still
    // missing once note files are seen was lost, not yet to come.
    if (stat(path.c_str(), &st) != 0) {
      LogLostIndex(path, notesDir);
      *err = EUCLEAN;
      return nullptr;
    }
    *err = 0;
  }
  bool newer = false;
  bool readOnly = false;
  sqlite3* db = OpenConnection(path, create, kMailStoreSchemaVersion, err, &newer,
                               rebuilding ? nullptr : &notesDir);
  // A lost index is never read as an empty one, not even by a reader.
  if (db == nullptr && !create && *err != EUCLEAN) {
    // A reader of a store that cannot be written (a read-only mount, a
    // directory without write permission) still reads it.
    int roErr = 0;
    db = OpenReadOnly(path, &roErr, &newer);
    if (db == nullptr) {
      *err = roErr != 0 ? roErr : (*err == ENOENT ? EACCES : *err);
      return nullptr;
    }
    *err = 0;
    readOnly = true;
  }
  if (db == nullptr) return nullptr;
  auto* c = new (std::nothrow) IndexConnection{root,   db,    nullptr,  std::string(),
                                               self,   newer, readOnly, tlsConnections.nextSerial++,
                                               nullptr};
  if (c == nullptr) {
    sqlite3_close_v2(db);
    *err = ENOMEM;
    return nullptr;
  }
  tlsConnections.items.push_back(c);
  if (newer && create) {
    *err = EPROTONOSUPPORT;
    return nullptr;
  }
  if (!readOnly && !newer) c->writer = JoinGroupWriter(root, self);
  return c;
}

IndexConnection* GroupConnection(IndexConnection* own) noexcept {
  GroupWriter* w = own != nullptr && !own->groupWriter ? own->writer : nullptr;
  if (w == nullptr || w->failed) return own;
  if (w->connection == nullptr && (w->lastOwn == nullptr || w->lastOwn == own)) {
    w->lastOwn = own;
    return own;
  }
  if (w->connection == nullptr) {
    // Only a group's writer gets here, one at a time.
    int err = 0;
    bool newer = false;
    sqlite3* db = OpenConnection(w->root + kCatalogName, false, kMailStoreSchemaVersion, &err,
                                 &newer, nullptr);
    auto* c = db != nullptr && !newer ? new (std::nothrow) IndexConnection : nullptr;
    if (c == nullptr) {
      sqlite3_close_v2(db);
      w->failed = true;
      return own;
    }
    c->root = w->root;
    c->db = db;
    c->pid = w->pid;
    c->groupWriter = true;
    c->writer = w;
    (void)sqlite3_wal_hook(db, &NoteWalSize, w);
    w->connection = c;
  }
  // The busy wait of the thread that writes the group.
  SetBusyWait(w->connection->db);
  return w->connection;
}

namespace {

// Ids a process takes from the sequence at a time: each take is a commit
// that waits for the server's sync, made once for this many imports.
constexpr long kIdsPerTake = 16;

// The ids this process took and has not given to an import yet, per store
// and index. Those that no import gets stay gaps: an id is never given twice.
struct IdBlocks {
  std::mutex lock;
  pid_t pid = 0;  // a child made by fork() takes blocks of its own
  std::map<std::string, std::deque<long>> free;
};

IdBlocks& Blocks() {
  static IdBlocks* blocks = new IdBlocks;
  return *blocks;
}

}  // namespace

long AllocateNoteId(const std::string& root, long atLeast, int* err) noexcept {
  STORE_TRY {
    const std::string key = root + '\n' + IndexConnInfo(root);
    IdBlocks& b = Blocks();
    std::lock_guard<std::mutex> g(b.lock);
    if (b.pid != CurrentPid()) {
      b.free.clear();
      b.pid = CurrentPid();
    }
    std::deque<long>& ids = b.free[key];
    if (atLeast > 0) ids.clear();  // names are taken: the block is behind the files
    if (ids.empty()) {
      IndexConnection* c = OpenCatalog(root, true, err);
      if (c == nullptr) return 0;
      if (c->pg == nullptr) {
        *err = EINVAL;
        return 0;
      }
      std::vector<long> taken;
      const long e = pg::NextNoteIds(c->pg, NodeName(), atLeast, kIdsPerTake, &taken);
      if (e != 0) {
        MIME_LOG(kSource, 5, "MailStoreImportNote: no note id from the PostgreSQL index of %s: %s",
                 root.c_str(), std::strerror(static_cast<int>(e)));
        *err = static_cast<int>(e);
        return 0;
      }
      ids.assign(taken.begin(), taken.end());
    }
    const long id = ids.front();
    ids.pop_front();
    *err = 0;
    return id;
  }
  STORE_CATCH_BAD_ALLOC {
    *err = ENOMEM;
    return 0;
  }
}

bool IsShared(IndexConnection* db) noexcept { return db != nullptr && db->pg != nullptr; }

pg::Connection* SharedConnection(IndexConnection* db) noexcept {
  return db != nullptr ? db->pg : nullptr;
}

long RaiseNoteIds(IndexConnection* db, long atLeast) noexcept {
  if (!IsShared(db) || atLeast <= 0) return 0;
  return pg::RaiseNoteIds(db->pg, atLeast);
}

long NoteFileId(const char* base) noexcept {
  if (base == nullptr) return 0;
  const char* p = base;
  while (*p >= '0' && *p <= '9') ++p;
  std::size_t digits = static_cast<std::size_t>(p - base);
  if (digits == 0 || digits > kMaxIdDigits || std::strcmp(p, kNoteExtension) != 0) return 0;
  return std::strtol(base, nullptr, 10);
}

bool HoldsNoteFiles(const std::string& notesDir) noexcept {
  return notedirs::ForEachName(
      notesDir, [](const std::string&, const char* name) { return NoteFileId(name) > 0; });
}

bool EnsureIndex(const std::string& root) noexcept {
  int err = 0;
  // An index of a newer schema is there: the save will say that it cannot
  // write to it.
  return OpenCatalog(root, true, &err) != nullptr || err == EPROTONOSUPPORT;
}

long ExecSql(IndexConnection* db, const char* sql) noexcept {
  if (db->pg != nullptr) return pg::Exec(db->pg, sql);
  ApplySync(db);
  return ErrorFromSqlite(Exec(db->db, sql));
}

long CatchUpSearch(IndexConnection* db, long atLeast) noexcept {
  if (db == nullptr || db->pg != nullptr) return 0;
  Stmt count(db, "SELECT count(*) FROM search_pending");
  if (!count.ok()) return 0;  // an index of an older version: nothing waits
  if (count.Step() != StepResult::kRow) return count.error() != 0 ? count.error() : EIO;
  const long waiting = static_cast<long>(count.ColumnInt(0));
  if (waiting == 0 || waiting < atLeast) return 0;
  long rc = ExecSql(db,
                    "INSERT INTO search(rowid, subject, from_addr, to_addr, cc_addr, bcc_addr,"
                    " filenames, body) SELECT t.note_id, t.subject, t.from_addr, t.to_addr,"
                    " t.cc_addr, t.bcc_addr, t.filenames, t.body FROM search_text t"
                    " JOIN search_pending p ON p.note_id = t.note_id ORDER BY t.note_id");
  if (rc == 0) rc = ExecSql(db, "DELETE FROM search_pending");
  return rc;
}

namespace {

// The statements of every transaction, prepared once per connection.
long RunCached(IndexConnection* db, const char* sql) {
  Stmt s(db, sql, Stmt::kKeptText);
  return s.Step() != StepResult::kError ? 0 : s.error();
}

}  // namespace

// On SQLite the writers of the store first wait for its write lock
// (WriteLockFile), asleep until it is let go, and then take SQLite's, which
// is then free at once; both waits together last the busy timeout at most.
long BeginWrite(IndexConnection* db) noexcept {
  if (db->pg != nullptr) return pg::BeginWrite(db->pg, tlsBusyTimeoutMs, db->unsyncedScopes > 0);
  ApplySync(db);
  GiveWriteLockBack(db);
  const auto since = std::chrono::steady_clock::now();
  (void)TakeWriteLock(db, since + std::chrono::milliseconds(tlsBusyTimeoutMs));
  tlsWriteWaitSince = since;
  const long rc = RunCached(db, "BEGIN IMMEDIATE");
  tlsWriteWaitSince = std::chrono::steady_clock::time_point();
  GiveWriteLockBack(db);  // when the transaction did not begin
  return rc;
}

long Commit(IndexConnection* db) noexcept {
  if (db->pg != nullptr) return pg::Commit(db->pg);
  const long rc = RunCached(db, "COMMIT");
  GiveWriteLockBack(db);
  return rc;
}

void Rollback(IndexConnection* db) noexcept {
  if (db->pg != nullptr) {
    pg::Rollback(db->pg);
    return;
  }
  RollbackIfOpen(db->db);
  GiveWriteLockBack(db);
}

bool InTransaction(IndexConnection* db) noexcept {
  if (db->pg != nullptr) return pg::InTransaction(db->pg);
  // A failed statement may have ended the transaction: the lock goes then.
  GiveWriteLockBack(db);
  return sqlite3_get_autocommit(db->db) == 0;
}

// Prepared once per connection on SQLite: a group commit takes one for
// every note.
long Savepoint(IndexConnection* db) noexcept {
  if (db->pg != nullptr) return ExecSql(db, "SAVEPOINT note");
  return RunCached(db, "SAVEPOINT note");
}

void ReleaseSavepoint(IndexConnection* db) noexcept {
  if (db->pg != nullptr)
    (void)ExecSql(db, "RELEASE note");
  else
    (void)RunCached(db, "RELEASE note");
}

void RollbackToSavepoint(IndexConnection* db) noexcept {
  if (db->pg != nullptr) {
    (void)ExecSql(db, "ROLLBACK TO note");
    (void)ExecSql(db, "RELEASE note");
    return;
  }
  (void)RunCached(db, "ROLLBACK TO note");
  (void)RunCached(db, "RELEASE note");
  GiveWriteLockBack(db);
}

std::string JoinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    out += s;
    out += '\n';
  }
  return out;
}

std::vector<std::string> SplitLines(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p != '\0') {
    const char* nl = std::strchr(p, '\n');
    std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - p) : std::strlen(p);
    if (n > 0) out.emplace_back(p, n);
    p += n;
    if (*p == '\n') ++p;
  }
  return out;
}

int JournalRead(IndexConnection* db, long id, JournalRow* row) noexcept {
  Stmt s(db,
         "SELECT state, new_files, temp_file, old_files, owner_pid, owner_token, owner_node"
         " FROM pending WHERE note_id=?1");
  s.BindInt(1, id);
  const StepResult rc = s.Step();
  if (rc == StepResult::kDone) return 0;
  if (rc != StepResult::kRow) return -1;
  row->state = static_cast<int>(s.ColumnInt(0));
  row->newFiles = SplitLines(s.ColumnText(1));
  const char* temp = s.ColumnText(2);
  row->tempFile = temp != nullptr ? temp : "";
  row->oldFiles = SplitLines(s.ColumnText(3));
  row->ownerPid = s.ColumnInt(4);
  row->ownerToken = s.ColumnInt(5);
  const char* node = s.ColumnText(6);
  row->ownerNode = node != nullptr ? node : "";
  return 1;
}

long JournalWrite(IndexConnection* db, long id, const JournalRow& row) noexcept {
  Stmt s(db,
         "INSERT OR REPLACE INTO pending(note_id, state, new_files, temp_file, old_files,"
         " owner_pid, owner_token, owner_node) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.BindInt(1, id);
  s.BindInt(2, row.state);
  s.BindText(3, JoinLines(row.newFiles));
  s.BindText(4, row.tempFile);
  s.BindText(5, JoinLines(row.oldFiles));
  s.BindInt(6, row.ownerPid);
  s.BindInt(7, row.ownerToken);
  s.BindText(8, row.ownerNode.empty() ? nullptr : row.ownerNode.c_str());
  return s.Run();
}

long JournalDelete(IndexConnection* db, long id) noexcept {
  Stmt s(db, "DELETE FROM pending WHERE note_id=?1");
  s.BindInt(1, id);
  return s.Run();
}

const char* const kDropSavedRows[6] = {
    "DELETE FROM fields WHERE note_id=?1",     "DELETE FROM params WHERE note_id=?1",
    "DELETE FROM addresses WHERE note_id=?1",  "DELETE FROM parts WHERE note_id=?1",
    "DELETE FROM containers WHERE note_id=?1", "DELETE FROM search_text WHERE note_id=?1"};

long QueryPartFiles(IndexConnection* db, long id, std::vector<std::string>* files) noexcept {
  Stmt s(db, "SELECT file FROM parts WHERE note_id=?1 ORDER BY part");
  s.BindInt(1, id);
  StepResult rc;
  while ((rc = s.Step()) == StepResult::kRow) {
    const char* f = s.ColumnText(0);
    if (f != nullptr) files->emplace_back(f);
  }
  return rc == StepResult::kDone ? 0 : s.error();
}

// The setting follows at the next write that commits (ApplySync; on
// PostgreSQL for the transactions that BeginWrite begins), so a run of groups
// of first saves switches it once, not twice per group.
CommitWithoutSync::CommitWithoutSync(IndexConnection* db) noexcept : db_(db) {
  ++db_->unsyncedScopes;
  ApplySync(db_);
}

CommitWithoutSync::~CommitWithoutSync() { --db_->unsyncedScopes; }

}  // namespace persist

// ---------------------------------------------------------------------------
void MailStoreSetBusyTimeout(long milliseconds) noexcept {
  persist::tlsBusyTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
}

void MailStoreCloseCatalogs() noexcept { persist::tlsConnections.CloseAll(); }

long MailStoreQuerySchemaVersion(Environment* ev, SSESSION* session) noexcept {
  if (session == nullptr || session->SSESSIONQueryRoot(ev) == nullptr) return -1;
  int err = 0;
  persist::IndexConnection* db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), true, &err);
  if (db == nullptr && err == EPROTONOSUPPORT)
    db = persist::OpenCatalog(session->SSESSIONQueryRoot(ev), false, &err);
  if (db == nullptr) return -1;
  if (db->pg != nullptr) return persist::pg::SchemaVersion(db->pg);
  long version = -1;
  if (persist::QueryUserVersion(db->db, &version) != SQLITE_OK) return -1;
  return version;
}

long MailStoreCreateCatalogVersion(const char* root, long version) noexcept {
  if (root == nullptr || version < 1 || version > kMailStoreSchemaVersion) return EINVAL;
  const std::string conninfo = persist::IndexConnInfo(root);
  if (!conninfo.empty()) return persist::pg::CreateVersion(conninfo, version);
  std::string path = std::string(root) + persist::kCatalogName;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return EEXIST;
  persist::CreatePrivateFile(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = persist::Exec(db, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = persist::Migrate(db, version);
  sqlite3_close_v2(db);
  return persist::ErrorFromSqlite(rc);
}

}  // namespace mimeburst
