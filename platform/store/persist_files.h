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
// Ends the writing of a new file: syncs it when `rc` is 0 and closes it; on
// any failure the file at `path` goes. Returns the first error.
int FinishNewFile(int fd, int rc, const std::string& path) noexcept;

// Makes `dest` (which must not exist) a synced copy of `source`, or removes it.
int CopyFile(const std::string& source, const std::string& dest) noexcept;
// Writes a new file of these bytes, synced; or removes it. `exclusive`: the
// name must be free.
int WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode,
                 bool exclusive) noexcept;
// Copies the descriptor into a new file `prefix` + six random characters,
// synced and 0600 (mkostemp's mode, which no umask widens): *path is its name.
// No file is left behind on failure; *readFailed as for CopyFd.
int CopyToTemp(int in, const std::string& prefix, std::string* path, bool* readFailed = nullptr);

// The bytes of a file, up to `limit`; false when it cannot be read.
bool ReadUpTo(const std::string& path, std::size_t limit, std::string* out);
// True when the file holds exactly `bytes`, or the bytes of the file at
// `other` when `bytes` is null.
bool SameBytes(const std::string& path, const std::string* bytes, const std::string& other);

}  // namespace persist

}  // namespace mimeburst
