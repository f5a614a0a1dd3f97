#include "zornak/streamed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "zornak/common.h"

namespace zornak::tool {

streamed_file::streamed_file(const std::string& path) : path_(path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0) {
    if (S_ISDIR(named.st_mode)) fail_tool(path + " is a directory, not a file");
    if (!S_ISREG(named.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) fail_tool(path + " can not be opened for writing");
      return;
    }
    // A link to a regular file: the file it names is replaced, the link stays.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::canonical(path, error);
      if (!error) path_ = target.string();
    }
  }
  temporary_ = path_ + ".partial." + std::to_string(::getpid());
  // A temporary of that name is a leftover of an earlier process that had
  // this pid, or planted: it goes (the link itself, not what it names)
  // before a second, again exclusive, try.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_ = ::open(temporary_.c_str(), flags, 0666);
  if (fd_ < 0 && errno == EEXIST && ::unlink(temporary_.c_str()) == 0) fd_ = ::open(temporary_.c_str(), flags, 0666);
  if (fd_ < 0) fail_tool(path + " can not be written (its temporary " + temporary_ + " can not be made)");
}

streamed_file::~streamed_file() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool streamed_file::put(std::string_view text) {
  while (!failed_ && !text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed_ = true;
      break;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return !failed_;
}

std::streamsize streamed_file::xsputn(const char* text, std::streamsize count) {
  return put(std::string_view(text, static_cast<size_t>(count))) ? count : 0;
}

streamed_file::int_type streamed_file::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return put(std::string_view(&one, 1)) ? c : traits_type::eof();
}

bool streamed_file::commit() {
  if (temporary_.empty()) {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return !failed_ && closed;
  }
  bool ok = !failed_ && ::fsync(fd_) == 0;
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  ok = ok && std::rename(temporary_.c_str(), path_.c_str()) == 0;
  if (!ok) return false;
  temporary_.clear();
  // The rename itself reaches the disk with the directory.
  const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
  const int directory_fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    static_cast<void>(::fsync(directory_fd));
    ::close(directory_fd);
  }
  return true;
}

}  // namespace zornak::tool
