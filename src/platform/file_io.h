#pragma once
// Descriptor ownership and whole-buffer writes shared by every unit that
// touches files, pipes or sockets.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

// One file under any of its names: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class FileKind { regular, directory, symlink, other };

// A file's time, to the nanosecond the file system keeps (often coarser).
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

// What the system tells about one file.
struct FileInfo {
  FileIdentity id;
  FileKind kind = FileKind::other;
  mode_t mode = 0;  // the permission bits (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t links = 0;  // its number of names (hard links)
  int64_t size = 0;
  FileTime modified;  // when its bytes last changed
  FileTime changed;   // when its bytes, names or permissions last changed
};

// The file at path, after following symbolic links; the error's code is
// errno (ENOENT: nothing there).
Result<FileInfo> bm_file_info(const std::string& path);

// The same, but a symbolic link is described itself, not what it names.
Result<FileInfo> bm_file_info_nofollow(const std::string& path);

// The file open on fd.
Result<FileInfo> bm_file_info(int fd);

// Whether the rest of the file open on fd holds exactly `bytes`, read and
// compared in blocks so that no second copy of a large document is made.
bool bm_file_holds(int fd, std::string_view bytes);

// Whether the file at path holds exactly `bytes`; false when it cannot be
// read.
bool bm_file_equals(const std::string& path, std::string_view bytes);

// Writes all of data, retrying after interruptions and short writes.
Status bm_write_all(int fd, std::string_view data);

// Replaces path with data atomically: a temporary file ".<name>.XXXXXX" in
// the same directory, given `mode`, flushed to disk, then renamed over path.
// A reader or a crash sees the old or the new content, never a part. On
// failure the temporary file is removed and the error's code is the errno
// of the step that failed (0 when none was set). Without flush the data is
// left to the system to write when it will: for a copy made again from
// elsewhere, which a power loss may leave empty.
Status bm_write_file_atomically(const std::string& path, std::string_view data, mode_t mode,
                                bool flush = true);

// The same with the content written by `write` to the temporary file's
// descriptor, piece by piece, so that it need not be in memory whole; write
// returns false to abandon the file (the error's code is errno as it left
// it).
Status bm_write_file_atomically_with(const std::string& path, mode_t mode,
                                     const std::function<bool(int fd)>& write);

// The names of the entries of a directory (without "." and ".."), in no
// particular order, or why it cannot be listed.
Result<std::vector<std::string>> bm_list_directory(const std::string& dir);

// Removes a file.
Status bm_remove_file(const std::string& path);

// Renames from to to (replacing a file there).
Status bm_rename_path(const std::string& from, const std::string& to);

// Makes the folder path (its parent must exist); fails when it cannot be
// made or already exists.
Status bm_make_dir(const std::string& path, mode_t mode);

// A whole file mapped read-only, unmapped on destruction. Reading a
// mapping touches the page cache directly (the kernel maps neighbouring
// pages on each fault), where read() into a growing buffer faults in every
// page of the buffer; that matters to a process that lives a few
// milliseconds. Bytes after the end of the file up to the end of its last
// page read as zeros.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view text() const { return {data_, size_}; }
  // Readable zero bytes that follow the text inside the mapping.
  size_t slack() const { return mapped_ - size_; }

 private:
  friend Status bm_map_file(int fd, MappedFile* out);
  const char* data_ = "";
  size_t size_ = 0;
  size_t mapped_ = 0;
  void* map_ = nullptr;
};

// Opens path for reading without ever waiting: a FIFO or a device is
// opened non-blocking and then refused. The error's code is ENOENT when
// there is no such file; its message is "not a regular file" (code EINVAL)
// when something else is there, else the cause the system gave.
Result<UniqueFd> bm_open_regular_file(const std::string& path);

// Replaces path like bm_write_file_atomically, the new file given owner
// uid:gid as well as `mode` (the owner first: a change of owner clears the
// set-id bits). On an error, path is untouched and the code is the errno of
// the step that failed.
Status bm_replace_file_as(const std::string& path, std::string_view data, mode_t mode, uid_t uid,
                          gid_t gid);

// Writes data over the file at path in place, keeping its inode (and so
// every hard link to it), after checking, on the file as opened, that it is
// still the one that was read: `still_as_read` is given what the system
// tells of it (false: an error with code ESTALE). On a failed write the
// previous bytes, `old`, are put back. Not atomic: a reader can see a mix
// while it runs.
Status bm_rewrite_file_in_place(const std::string& path, std::string_view data,
                                std::string_view old,
                                const std::function<bool(const FileInfo&)>& still_as_read);

// Where a path leads. A symbolic link (or a chain of them) resolves to the
// absolute path of the file it names; any other path is itself. An error
// when a link does not lead to an existing file (code ENOENT for a dangling
// link, ELOOP for a loop).
struct LinkTarget {
  std::string path;
  bool is_link = false;
};
Result<LinkTarget> bm_resolve_link(const std::string& path);

// Reads the whole regular file at path, with what the system tells of it
// as opened. An error when it cannot be opened (code ENOENT: it does not
// exist), is not a regular file (code EINVAL) or cannot be read. Never
// blocks on a FIFO.
struct RegularFile {
  std::string text;
  FileInfo info;
};
Result<RegularFile> bm_read_regular_file(const std::string& path);

// One read(2) of at most size bytes, retried when a signal interrupts it:
// the count read, 0 at the end.
Result<size_t> bm_read_some(int fd, char* buf, size_t size);

// Whether this process may write the file at path (its effective ids).
bool bm_path_writable(const std::string& path);

// The effective user id of this process.
uid_t bm_effective_uid();

// Creates the missing folders above path with `mode`; an error (code: its
// errno) when one cannot be made.
Status bm_make_parent_dirs(const std::string& path, mode_t mode);

// Maps the regular file open on fd into *out; an empty file gives empty
// text. An error (code: its errno, EINVAL for a file that is not regular)
// when it cannot be mapped.
Status bm_map_file(int fd, MappedFile* out);

// Reading files of any kind for a file tail: regular files that may be
// growing, FIFOs, devices.

// The absolute path with every symbolic link resolved; an error when
// nothing is there or it cannot be resolved.
Result<std::string> bm_platform_real_path(const std::string& path);

// Opens path read-only and non-blocking, so a FIFO without a writer cannot
// stall the reader.
Result<UniqueFd> bm_platform_open_read(const std::string& path);

// Opens path read-only, waiting as open(2) does; the error's message is
// strerror's text and its code errno (ENOENT: nothing there).
Result<UniqueFd> bm_platform_open_readonly(const std::string& path);

// An exclusive flock(2) on a lock file and on the directory that holds it,
// given up on destruction (each unlocked before it is closed, so that a
// child forked meanwhile, which holds copies of the descriptors, does not
// keep the lock).
//
// The directory's lock is the one that holds whatever happens to the file:
// a directory that still has documents in it cannot be deleted, while a
// lock file can be (by a cleaner, a sync tool, a person tidying up), and
// a lock on a deleted file excludes nobody, since the next taker creates
// a new one. The file's lock is taken as well, after the directory's, so
// that processes that lock only the file are still excluded.
class FileLock {
 public:
  FileLock() = default;
  FileLock(UniqueFd dir, UniqueFd file) : dir_(std::move(dir)), file_(std::move(file)) {}
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { unlock(); }
  // False for the empty value: nothing was locked.
  bool held() const { return file_.get() >= 0; }

 private:
  void unlock();
  UniqueFd dir_;
  UniqueFd file_;
};

// Locks the directory of path and then the file at path (creating it with
// mode 0600), waiting for other holders. The error's code is the errno of a
// failed open of either. When a lock itself cannot be taken (a file system
// without flock) what could be had is returned: the caller works with it,
// as when it cannot open the file. The file locked is the one at path at
// that moment: one deleted or replaced while it was being taken is let go
// and the new one taken (an error, code EAGAIN, if that never settles).
Result<FileLock> bm_platform_lock_file(const std::string& path);

// Takes an exclusive flock(2) on path (made, mode 0600, when missing)
// without waiting and writes `holder` into it: the descriptor holds the
// lock until it is closed. When another holds it, *held_by is set to what
// that holder wrote and the descriptor is not valid.
Result<UniqueFd> bm_platform_try_lock_file(const std::string& path, const std::string& holder,
                                           std::string* held_by);

// Whether someone holds the flock(2) of bm_platform_try_lock_file on path
// (false when the file is missing), and what the holder wrote there.
bool bm_platform_lock_file_held(const std::string& path, std::string* holder);

// The path the open descriptor names now, empty when unknown: what a path
// check must judge when a link on the way changed after it was resolved.
std::string bm_platform_fd_path(int fd);

// Up to max bytes from offset of a regular file, without moving the file
// position; fewer at its end or on an error.
std::string bm_platform_read_at(int fd, off_t offset, size_t max);

// From offset (when it is > 0 and the file is seekable) to the end of the
// file, at most max bytes; what arrives before a non-blocking read would
// wait, for a FIFO.
std::string bm_platform_read_from(int fd, off_t offset, size_t max);
