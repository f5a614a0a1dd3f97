#include "zornak/common.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "learning/model/text_io.h"

namespace zornak::tool {

namespace fs = std::filesystem;

void fail_tool(const std::string& message) { throw tool_error(message); }

std::string at(const std::string& path, int line, int column) {
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

std::string read_file_or_fail(const std::string& path, const char* what) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) fail_tool(std::string(what) + " " + path + " is a directory, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_tool(std::string(what) + " " + path + " can not be opened (missing or not readable)");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool parse_int(std::string_view text, long& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_double(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string fixed6(double value) {
  text_writer w;
  w.put_fixed6(value);
  return w.text();
}

std::string shortest(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

std::string shell_quote(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+") ==
          std::string::npos) {
    return word;
  }
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

// Reads numbers one by one from tokens, failing with the file position.
struct number_stream {
  const std::string& path;
  const std::vector<token>& tokens;
  size_t next = 0;
  const token& take(const char* what) {
    if (next >= tokens.size()) {
      const int line = tokens.empty() ? 1 : tokens.back().line;
      fail_tool(path + ":" + std::to_string(line) + ": the file ends before " + what);
    }
    return tokens[next++];
  }
  long integer(const char* what) {
    const token& t = take(what);
    long v;
    if (!parse_int(t.text, v))
      fail_tool(at(path, t.line, t.column) + what + " must be an integer, found `" + t.text + "`");
    return v;
  }
  double real(const char* what) {
    const token& t = take(what);
    double v;
    if (!parse_double(t.text, v))
      fail_tool(at(path, t.line, t.column) + what + " must be a number, found `" + t.text + "`");
    return v;
  }
};

}  // namespace

sample_table read_sample_table(const std::string& path) {
  const std::string content = read_file_or_fail(path, "sample file");
  const std::vector<token> tokens = tokenize(content);
  number_stream in{path, tokens};
  sample_table t;
  const long S = in.integer("the header's sample count");
  const long V = in.integer("the header's value count");
  const long C = in.integer("the header's class count");
  if (S <= 0 || V <= 0 || C < 0 || S > 100000000 || V > 100000000) {
    fail_tool(path + ":1: header `" + std::to_string(S) + " " + std::to_string(V) + " " + std::to_string(C) +
              "` needs a positive sample count and value count");
  }
  t.count = static_cast<int>(S);
  t.width = static_cast<int>(V);
  t.classes = static_cast<int>(C);
  const size_t body = tokens.size() - 3;
  const size_t with_labels = static_cast<size_t>(S) * static_cast<size_t>(V + 1);
  const size_t without = static_cast<size_t>(S) * static_cast<size_t>(V);
  t.labelled = body != without;  // a short or odd file is read as labelled and fails at its end
  if (body > with_labels) {
    // Trailing text after the last record is allowed, as the programs allow it.
    t.labelled = true;
  }
  t.values.resize(without);
  if (t.labelled) t.labels.resize(static_cast<size_t>(S));
  for (int i = 0; i < t.count; ++i) {
    for (int v = 0; v < t.width; ++v) t.values[static_cast<size_t>(i) * t.width + v] = in.real("a sample value");
    if (t.labelled) {
      const size_t where = in.next;
      const long label = in.integer("a label");
      if (label < 1 || (C > 0 && label > C)) {
        const token& tk = tokens[where];
        fail_tool(at(path, tk.line, tk.column) + "label " + std::to_string(label) + " of sample " +
                  std::to_string(i + 1) + " is outside 1.." + std::to_string(C));
      }
      t.labels[static_cast<size_t>(i)] = static_cast<int>(label);
    }
  }
  return t;
}

std::vector<int> read_label_file(const std::string& path, int* classes) {
  const std::string content = read_file_or_fail(path, "label file");
  const std::vector<token> tokens = tokenize(content);
  number_stream in{path, tokens};
  const long S = in.integer("the header's sample count");
  const long C = in.integer("the header's class count");
  if (S <= 0 || C <= 0) fail_tool(path + ":1: header needs a positive sample count and class count");
  std::vector<int> labels;
  for (long i = 0; i < S; ++i) {
    const size_t where = in.next;
    const long label = in.integer("a label");
    if (label < 1 || label > C) {
      fail_tool(at(path, tokens[where].line, tokens[where].column) + "label " + std::to_string(label) +
                " is outside 1.." + std::to_string(C));
    }
    labels.push_back(static_cast<int>(label));
  }
  if (classes) *classes = static_cast<int>(C);
  return labels;
}

architecture_counts scan_architecture_counts(const std::string& path) {
  const std::vector<token> tokens = tokenize(read_file_or_fail(path, "architecture file"));
  architecture_counts counts;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    long v;
    const std::string& key = tokens[i].text;
    if (!parse_int(tokens[i + 1].text, v) || v < 0 || v > 1000000) continue;
    if (key == "number_of_modalities") counts.modalities = static_cast<int>(v);
    if (key.rfind("hidden_layers_in_modality_", 0) == 0)
      counts.max_modspec_layers = std::max(counts.max_modspec_layers, static_cast<int>(v));
    if (key == "number_of_joint_hidden_layers") counts.joint_layers = static_cast<int>(v);
  }
  if (counts.modalities <= 0) fail_tool(path + ": no `number_of_modalities` with a positive value");
  if (counts.max_modspec_layers <= 0) fail_tool(path + ": no `hidden_layers_in_modality_1` with a positive value");
  if (counts.joint_layers <= 0) fail_tool(path + ": no `number_of_joint_hidden_layers` with a positive value");
  return counts;
}

std::string resolve_from(const fs::path& run_directory, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return path;
  return (run_directory / p).lexically_normal().string();
}

std::string relative_to(const fs::path& target, const fs::path& base) {
  const fs::path t = fs::absolute(target).lexically_normal();
  const fs::path b = fs::absolute(base).lexically_normal();
  fs::path r = t.lexically_relative(b);
  if (r.empty()) return t.string();
  return r.string();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

}  // namespace zornak::tool
