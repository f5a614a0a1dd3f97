// An output file written as it goes and put in place whole, as the tool
// puts every file it writes: a regular file (or the regular file a link
// names) through a temporary beside it ("NAME.partial.PID", opened
// exclusively, never through a link) renamed over it once complete; a
// device, a pipe or a socket written in place. Without commit(), the
// temporary goes and the file stays as it was.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace zornak::tool {

class streamed_file : public std::streambuf {
 public:
  // Fails with a tool error when the file can not be opened.
  explicit streamed_file(const std::string& path);
  ~streamed_file() override;
  streamed_file(const streamed_file&) = delete;
  streamed_file& operator=(const streamed_file&) = delete;

  // Puts the file in place; false when a write or the rename failed.
  [[nodiscard]] bool commit();

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  bool put(std::string_view text);

  std::string path_;       // the file replaced
  std::string temporary_;  // empty when written in place
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace zornak::tool
