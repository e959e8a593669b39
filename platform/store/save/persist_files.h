// Files made durable: the helpers that the save and the import use to put
// bytes on disk before anything names them (not part of the store's
// interface). Each returns 0 or an errno value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mimeburst {

namespace persist {

constexpr mode_t kPrivateFileMode = 0600;  // every file of a store: mail is its owner's alone

// True when something (of any kind) has this name.
bool Exists(const std::string& path) noexcept;
// True for a regular file that only its owner may read or write: such a file
// can join the store as it is.
bool PrivateFile(const std::string& path) noexcept;

// Syncs the file's bytes.
int SyncFile(const std::string& path) noexcept;
// Writes all of the bytes, retrying short writes and interruptions.
int WriteAll(int fd, const char* data, std::size_t size) noexcept;
// Copies everything from one descriptor to another, with *readFailed (when
// given) set when the error came from reading.
int CopyFd(int in, int out, bool* readFailed = nullptr) noexcept;
// How a new file is ended: synced now, or left for the batch that makes it
// durable with others (kLater).
enum class NewFileSync : unsigned char { kNow, kLater };

// Ends the writing of a new file: syncs it when `rc` is 0 (as `sync` says)
// and closes it; on any failure the file at `path` goes. Returns the first
// error.
int FinishNewFile(int fd, int rc, const std::string& path,
                  NewFileSync sync = NewFileSync::kNow) noexcept;

// Makes `dest` (which must not exist) a copy of `source`, synced as `sync`
// says, or removes it.
int CopyFile(const std::string& source, const std::string& dest,
             NewFileSync sync = NewFileSync::kNow) noexcept;
// Writes a new file of these bytes, synced as `sync` says; or removes it.
// `exclusive`: the name must be free.
int WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive,
                 NewFileSync sync = NewFileSync::kNow) noexcept;
// Copies the descriptor into a new file `prefix` + six random characters,
// synced and 0600 (mkostemp's mode, which no umask widens): *path is its name.
// No file is left behind on failure; *readFailed as for CopyFd.
int CopyToTemp(int in, const std::string& prefix, std::string* path, bool* readFailed = nullptr);

// How a batch of new files is made durable at once (MailStoreSetBatchSync).
enum class BatchSync : unsigned char {
  kFiles,       // an fsync of each file by the thread that made it, then of its directory
  kFileSystem,  // one syncfs of the file system that holds them
};
// The way for the store at `root`: as set, else one syncfs where the root is
// a file system of its own (a mount point), else a sync of each file.
BatchSync BatchSyncOf(const std::string& root) noexcept;
void SetBatchSync(int way) noexcept;
// Syncs the file system that holds `dir`: 0 or an errno value.
int SyncFileSystem(const std::string& dir) noexcept;

// The bytes of a file, up to `limit`; false when it cannot be read.
bool ReadUpTo(const std::string& path, std::size_t limit, std::string* out);
// True when the file holds exactly `bytes`, or the bytes of the file at
// `other` when `bytes` is null.
bool SameBytes(const std::string& path, const std::string* bytes, const std::string& other);

}  // namespace persist

}  // namespace mimeburst
