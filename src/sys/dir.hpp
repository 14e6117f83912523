#pragma once
// A directory held open, and the file operations relative to it. Whatever is
// renamed or linked above it afterwards, a name looked up through it is looked
// up in this directory, so a check and the use that follows it meet the same
// entry; and no operation here follows a link at the name it is given, nor
// waits on a FIFO or a device. This is how the service treats the storage
// directory, which other programs on the machine may write too: the root is
// opened as configured (links followed, administrators make it one), every
// directory below it with open_dir, and every file through its directory.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/error.hpp"
#include "sys/unique_fd.hpp"

namespace framlet::sys {

class Dir {
 public:
  // None: holds no directory (every operation fails with EBADF).
  Dir() = default;
  // Opens `path` as a directory, links followed; ENOTDIR for anything else.
  static std::expected<Dir, Error> open(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  // The path it was opened by, for messages and flush observers.
  const std::filesystem::path& path() const { return path_; }
  // path() joined with `name`, for messages.
  std::filesystem::path path_of(std::string_view name) const { return path_ / name; }

  // The directory `name` inside this one, never through a link: ELOOP when
  // `name` is a symbolic link, ENOTDIR when it is no directory.
  std::expected<Dir, Error> open_dir(std::string_view name) const;
  // Creates the directory `name` (mode 0777 before the umask); one that exists
  // already, or anything else of that name, is left for open_dir to judge.
  std::expected<void, Error> make_dir(std::string_view name) const;

  // Creates the regular file `name` for writing (mode 0666 before the umask)
  // with O_CREAT|O_EXCL|O_NOFOLLOW: EEXIST when anything, a link included,
  // holds the name already.
  std::expected<UniqueFd, Error> create_exclusive(std::string_view name) const;
  // As create_exclusive, after removing a stale entry of that name (the
  // removal never follows a link; a directory there fails it).
  std::expected<UniqueFd, Error> create_fresh(std::string_view name) const;
  // Opens `name` for reading when it is itself a regular file; a link, a FIFO
  // or a device gives Error::not_a_file(), without waiting; a directory EISDIR.
  std::expected<UniqueFd, Error> open_regular(std::string_view name) const;

  // The metadata of `name` itself (a link is not followed); nothing when it
  // cannot be read.
  std::optional<struct stat> stat(std::string_view name) const;
  // True when `name` itself is a regular file.
  bool is_regular(std::string_view name) const;
  // Removes the entry `name` (a link itself, never its target); ENOENT when
  // there is none.
  std::expected<void, Error> remove(std::string_view name) const;
  // Renames `from` to `to`, both in this directory.
  std::expected<void, Error> rename(std::string_view from, std::string_view to) const;
  // Renames `from` of this directory to `to` in the directory `into`.
  std::expected<void, Error> rename(std::string_view from, const Dir& into, std::string_view to) const;

 private:
  Dir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A path by which a child process opens the very file `fd` of this process
// names (/proc/{pid}/fd/{fd}), whatever happens to that file's name meanwhile:
// how a tool is handed a file the service has checked or created itself.
std::filesystem::path descriptor_path(int fd);

}  // namespace framlet::sys
