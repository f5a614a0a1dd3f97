/*
 * Formats message texts, throws them as fatal_error, and at the outermost call turns such an error
 * into printed text and the result 1.
 */
#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace zornak {

std::string format_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf uses up its argument list, and the text is formatted twice: first to measure it,
  // then to write it.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

void fail(const std::string& message) { throw fatal_error(message); }

void fail(const std::string& message, message_place place) { throw fatal_error(message, std::move(place)); }

int run_reporting_errors(std::ostream& out, const std::function<int()>& body) {
  try {
    return body();
  } catch (const fatal_error& error) {
    out << error.what() << std::flush;
  } catch (const std::bad_alloc&) {
    out << "ERROR memory allocation failed: the model or the data do not fit in memory..\n" << std::flush;
  } catch (const std::length_error&) {
    // A container asked for more than max_size() elements throws length_error, not bad_alloc.
    // Exceptions of other types pass through to the caller.
    out << "ERROR memory allocation failed: the model or the data do not fit in memory..\n" << std::flush;
  }
  return 1;
}

}  // namespace zornak
