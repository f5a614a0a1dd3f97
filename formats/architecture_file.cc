/*
 * Converts an architecture to and from text, as key and value tokens in one fixed order. The
 * writer and the reader build their keys with the same functions, so a changed key name changes
 * both together. Reading is strictly sequential: each key is compared with the one due at that
 * point, each count is checked before it is used, and the counts already read decide which keys
 * come next. The first wrong token ends the reading through fail. Both public readers share one
 * routine, in which an expected count of 0 means that the file's own count is taken.
 */
#include "formats/architecture_file.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

namespace architecture_key {
std::string visible_nodes(int m) { return "visible_nodes_in_modality_" + std::to_string(m); }
std::string visible_type(int m) { return "visible_type_modality_" + std::to_string(m); }
std::string train_file(int m) { return "train_file_modality_" + std::to_string(m); }
std::string test_file(int m) { return "test_file_modality_" + std::to_string(m); }
std::string modspec_layers(int m) { return "hidden_layers_in_modality_" + std::to_string(m); }
std::string modspec_nodes(int m, int l) {
  return "hidden_nodes_in_modality_" + std::to_string(m) + "_layer_" + std::to_string(l);
}
std::string joint_nodes(int j) { return "number_of_joint_hidden_nodes_layer_" + std::to_string(j); }
// Only the prefix is compared, so whatever follows it, including the modality number, is left
// unchecked.
bool names_sample_file(const std::string& key) {
  return key.starts_with("train_file_modality_") || key.starts_with("test_file_modality_");
}
}  // namespace architecture_key

// Keys count modalities and layers from 1 while the vectors count from 0, hence the subtractions:
// modality 2, layer 3 comes from modspec_nodes[1][2]. The vectors must be at least as long as the
// counts say, since nothing is checked here. The value of max_modspec_layers is not written; a
// reader without expected counts derives it again from the layer counts.
std::string format_architecture_file(const architecture& arch) {
  std::string text;
  const auto line = [&text](const std::string& key, const std::string& value) { text += key + " " + value + "\n"; };
  line(architecture_key::modalities, std::to_string(arch.modalities));
  for (int m = 1; m <= arch.modalities; ++m) {
    const size_t i = static_cast<size_t>(m - 1);
    line(architecture_key::visible_nodes(m), std::to_string(arch.visible_nodes[i]));
    line(architecture_key::visible_type(m), arch.visible_type[i]);
    line(architecture_key::train_file(m), arch.train_file[i]);
    line(architecture_key::test_file(m), arch.test_file[i]);
    line(architecture_key::modspec_layers(m), std::to_string(arch.modspec_layers[i]));
    for (int l = 1; l <= arch.modspec_layers[i]; ++l) {
      line(architecture_key::modspec_nodes(m, l), std::to_string(arch.modspec_nodes[i][static_cast<size_t>(l - 1)]));
    }
  }
  // The joint layers must come after the last modality, because the reader looks for this key only
  // when its modality loop has ended.
  line(architecture_key::joint_layers, std::to_string(arch.joint_layers));
  for (int j = 1; j <= arch.joint_layers; ++j) {
    line(architecture_key::joint_nodes(j), std::to_string(arch.joint_nodes[static_cast<size_t>(j - 1)]));
  }
  return text;
}

namespace {

constexpr size_t longest_token = 299;  // tokens are held to 300-character buffers

// Holds only a reference, so the text_reader must outlive it. Failures are placed at the token
// read last, which means a value has to be checked before the next token is taken, or the message
// would point to the wrong place.
class key_value_reader {
 public:
  explicit key_value_reader(text_reader& in) : in_(in) {}

  // Fails with a numbered message about the token read last.
  [[noreturn]] void fail_here(const std::string& message, int number) const {
    fail(message, in_.last_token_place(number));
  }

  // Reads the next token; when it differs from the expected key, fails with
  // the key's message, which prints the token found.
  void expect_key(const std::string& key, int message_number) {
    // Because the order is fixed, a missing line shows up as the key after it. Without the
    // test_file line of modality 1, for example, the token found is "hidden_layers_in_modality_1"
    // and message 38 reports it.
    const std::string token = next();
    if (token != key) {
      fail_here(format_message("%d. ERROR in input architecture file %s..\n", message_number, token.c_str()),
                message_number);
    }
  }

  std::string next() {
    const std::string_view token = in_.read_token();
    if (token.size() > longest_token) {
      fail_here(format_message("47. ERROR in input architecture file %.40s...: token longer than %zu characters..\n",
                               std::string(token).c_str(), longest_token),
                47);
    }
    // The caller gets a string of its own, independent of the view into the reader.
    return std::string(token);
  }

  // An integer value, with an optional sign. A token that is not an integer
  // reads as 0, which every count rejects: the zero checks catch it, and M
  // and J are never 0.
  int integer() {
    const std::string token = next();
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over here:
    // "+5" reads as 5. The plus is kept when nothing or a minus follows, so "+" and "+-5" fail to
    // parse and give 0 instead of passing as numbers.
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Both conditions are needed: a number too large for an int sets error, while "12x" parses as
    // 12 without one and is caught only because end stops before the last character.
    if (error != std::errc() || end != last) return 0;
    return value;
  }

  // The message's number at the token read last.
  message_place place(int number) const { return {number, in_.path(), in_.line_number(), 0}; }

 private:
  text_reader& in_;
};

// The counts the file is read with; 0 for a count taken from the file.
struct expected_counts {
  int modalities = 0;
  // 0 lifts the upper limit on layers, and the result's maximum is then the largest count read.
  int max_modspec_layers = 0;
  int joint_layers = 0;
};

// A count that the file gives itself and that is not positive.
[[noreturn]] void fail_count(const key_value_reader& in, const char* key, const std::string& path, int value) {
  in.fail_here(format_message("ERROR in input architecture file %s: %s is %d, it must be positive..\n", path.c_str(),
                              key, value),
               0);
}

// Builds the result from front to back, pushing one entry per modality or layer only after its
// value has passed its check. The vectors therefore end up exactly as long as the counts beside
// them.
architecture read_with_counts(const std::string& path, const expected_counts& expected) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("28. ERROR input architecture file is not found %s...\n", path.c_str()), {28, path});
  key_value_reader in(*opened);

  architecture arch;
  in.expect_key(architecture_key::modalities, 30);
  const int file_modalities = in.integer();
  // Must come before the loops: with the file's own count, a 0 would pass the comparison below and
  // the modality loop would simply not run. A token that is not a number also arrives here as 0.
  if (expected.modalities == 0 && file_modalities <= 0)
    fail_count(in, architecture_key::modalities, path, file_modalities);
  const int modalities = expected.modalities == 0 ? file_modalities : expected.modalities;
  // Can differ only when the caller gave a count, since otherwise both are the same variable's
  // value. Expecting 2 and reading 3 gives message 29 with "3 2".
  if (file_modalities != modalities) {
    in.fail_here(format_message("29. ERROR mismatch in number of modalities..%d %d\n", file_modalities, modalities),
                 29);
  }
  // INT_MAX lets the range check below serve both cases, leaving only the test for a positive
  // count in force when no limit was given.
  const int max_modspec_layers = expected.max_modspec_layers == 0 ? INT_MAX : expected.max_modspec_layers;
  arch.modalities = modalities;
  arch.max_modspec_layers = expected.max_modspec_layers;
  for (int m = 1; m <= modalities; ++m) {
    in.expect_key(architecture_key::visible_nodes(m), 32);
    const int visible = in.integer();
    if (visible <= 0)
      in.fail_here(format_message("31. ERROR number of visible nodes in modality %d is %d..\n", m, visible), 31);
    arch.visible_nodes.push_back(visible);

    in.expect_key(architecture_key::visible_type(m), 34);
    arch.visible_type.push_back(in.next());
    in.expect_key(architecture_key::train_file(m), 36);
    arch.train_file.push_back(in.next());
    in.expect_key(architecture_key::test_file(m), 38);
    arch.test_file.push_back(in.next());

    in.expect_key(architecture_key::modspec_layers(m), 40);
    const int layers = in.integer();
    if (layers <= 0 || layers > max_modspec_layers) {
      in.fail_here(format_message("39. ERROR number of modality specific hidden layers in modality %d is %d %d..\n", m,
                                  layers, max_modspec_layers),
                   39);
    }
    arch.modspec_layers.push_back(layers);
    // Without an expected maximum the field starts at 0 and grows: layer counts 2, 3 and 1 leave
    // it at 3. With one it keeps the caller's value, even if every modality has fewer layers.
    if (expected.max_modspec_layers == 0) arch.max_modspec_layers = std::max(arch.max_modspec_layers, layers);
    // Adds this modality's empty row, which back() refers to in the layer loop; rows may differ in
    // length.
    arch.modspec_nodes.emplace_back();
    for (int l = 1; l <= layers; ++l) {
      in.expect_key(architecture_key::modspec_nodes(m, l), 42);
      const int nodes = in.integer();
      if (nodes <= 0) {
        in.fail_here(format_message("41. ERROR number of hidden nodes in modality %d layer %d is %d..\n", m, l, nodes),
                     41);
      }
      arch.modspec_nodes.back().push_back(nodes);
    }
  }
  in.expect_key(architecture_key::joint_layers, 44);
  const int file_joint_layers = in.integer();
  // The same order as for the modalities: the positive check guards the file's own count, and the
  // comparison after it matters only for an expected one.
  if (expected.joint_layers == 0 && file_joint_layers <= 0) {
    fail_count(in, architecture_key::joint_layers, path, file_joint_layers);
  }
  const int joint_layers = expected.joint_layers == 0 ? file_joint_layers : expected.joint_layers;
  arch.joint_layers = joint_layers;
  if (file_joint_layers != joint_layers) {
    in.fail_here(format_message("43. ERROR number_of_joint_hidden_layers is %d..\n", file_joint_layers), 43);
  }
  for (int j = 1; j <= joint_layers; ++j) {
    in.expect_key(architecture_key::joint_nodes(j), 46);
    const int nodes = in.integer();
    if (nodes <= 0)
      in.fail_here(format_message("45. ERROR number of joint hidden nodes in layer %d is %d..\n", j, nodes), 45);
    arch.joint_nodes.push_back(nodes);
  }
  return arch;
}

}  // namespace

// The three values fill expected_counts in the order of its fields. A 0 for one of them selects
// the file's own count for that one alone.
architecture read_architecture_file(const std::string& path, int modalities, int max_modspec_layers, int joint_layers) {
  return read_with_counts(path, {modalities, max_modspec_layers, joint_layers});
}

architecture read_architecture_file(const std::string& path) { return read_with_counts(path, {}); }

// The loop starts at index 1, so an architecture with one modality passes without a comparison.
// The message counts modalities from 1: a T of 512 against a top layer of 256 in the second
// modality prints "512[1] 256[2]".
void check_hidden_architecture_for_MDDBM_CrossCov(const architecture& arch) {
  const int T = arch.top_size();
  for (int m = 1; m < arch.modalities; ++m) {
    const int top = arch.modspec_nodes[m][arch.top(m)];
    if (top != T) {
      fail(format_message("27. ERROR hidden architecture for MDDBMCrossCov is not correct %d[1] %d[%d]..\n", T, top,
                          m + 1));
    }
  }
}

}  // namespace zornak
