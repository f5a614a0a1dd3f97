/*
 * Turns an architecture file into an architecture by reading it as a fixed sequence of keys, each
 * followed by its value. The numbers of modalities and joint layers come from the caller, and the
 * file has to agree with them. key_value_reader supplies the tokens, the integers and the position
 * for messages, and the first disagreement goes to fail with a numbered message. The comparison of
 * top layer sizes across modalities is a separate step that needs a filled architecture.
 */
#include "learning/input/architecture_file.h"

#include <charconv>
#include <climits>

#include "learning/model/error.h"
#include "learning/model/text_io.h"

namespace zornak {

namespace {

constexpr size_t longest_token = 299;  // tokens are held to 300-character buffers

// Keeps a reference to the text_reader, which must therefore outlive it.
class key_value_reader {
 public:
  explicit key_value_reader(text_reader& in) : in_(in) {}

  // Reads the next token; when it differs from the expected key, fails with
  // the key's message, which prints the token found.
  void expect_key(const std::string& key, int message_number) {
    const std::string token = next();
    if (token != key) {
      fail(format_message("%d. ERROR in input architecture file %s..\n", message_number, token.c_str()),
           place(message_number));
    }
  }

  // Returns a string of its own, which stays valid after further reads. An overlong token is cut
  // to 40 characters in the message.
  std::string next() {
    const std::string_view token = in_.read_token();
    if (token.size() > longest_token) {
      fail(format_message("47. ERROR in input architecture file %.40s...: token longer than %zu characters..\n",
                          std::string(token).c_str(), longest_token),
           place(47));
    }
    return std::string(token);
  }

  // An integer value, with an optional sign. A token that is not an integer
  // reads as 0, which every count rejects: the zero checks catch it, and M
  // and J are never 0.
  int integer() {
    const std::string token = next();
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // from_chars takes a minus sign but no plus, so a single plus is stepped over: "+5" reads as
    // 5. "+-5" and a lone "+" keep their plus and read as 0.
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Trailing characters and values too large for int count as non-integers too, so "12abc" gives
    // 0 and not 12.
    if (error != std::errc() || end != last) return 0;
    return value;
  }

  // The message's number at the token read last.
  message_place place(int number) const { return {number, in_.path(), in_.line_number(), 0}; }

 private:
  text_reader& in_;
};

}  // namespace

// modalities and joint_layers must equal the file's numbers, while max_modspec_layers is only an
// upper limit for each modality.
architecture read_architecture_file(const std::string& path, int modalities, int max_modspec_layers, int joint_layers) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("28. ERROR input architecture file is not found %s...\n", path.c_str()));
  key_value_reader in(*opened);

  architecture arch;
  arch.modalities = modalities;
  arch.max_modspec_layers = max_modspec_layers;
  arch.joint_layers = joint_layers;

  // Keys are matched strictly in order, so a missing, extra or swapped key fails at the first
  // token that differs.
  in.expect_key("number_of_modalities", 30);
  const int file_modalities = in.integer();
  if (file_modalities != modalities) {
    fail(format_message("29. ERROR mismatch in number of modalities..%d %d\n", file_modalities, modalities),
         in.place(29));
  }
  // Counts from 1 because the keys and messages do; push_back stores modality m at index m - 1 of
  // every list.
  for (int m = 1; m <= modalities; ++m) {
    const std::string number = std::to_string(m);
    in.expect_key("visible_nodes_in_modality_" + number, 32);
    const int visible = in.integer();
    if (visible <= 0) {
      fail(format_message("31. ERROR number of visible nodes in modality %d is %d..\n", m, visible), in.place(31));
    }
    arch.visible_nodes.push_back(visible);

    in.expect_key("visible_type_modality_" + number, 34);
    // The visible type and the two file names are stored as read; nothing here checks them.
    arch.visible_type.push_back(in.next());
    in.expect_key("train_file_modality_" + number, 36);
    arch.train_file.push_back(in.next());
    in.expect_key("test_file_modality_" + number, 38);
    arch.test_file.push_back(in.next());

    in.expect_key("hidden_layers_in_modality_" + number, 40);
    const int layers = in.integer();
    // With a limit of 3, the values 0 and 4 both fail.
    if (layers <= 0 || layers > max_modspec_layers) {
      fail(format_message("39. ERROR number of modality specific hidden layers in modality %d is %d %d..\n", m, layers,
                          max_modspec_layers),
           in.place(39));
    }
    arch.modspec_layers.push_back(layers);
    // Opens this modality's own list, which the loop below fills through back(). It ends with
    // exactly as many entries as the layer count just stored.
    arch.modspec_nodes.emplace_back();
    for (int l = 1; l <= layers; ++l) {
      // For modality 2 and layer 1 the key is "hidden_nodes_in_modality_2_layer_1".
      in.expect_key("hidden_nodes_in_modality_" + number + "_layer_" + std::to_string(l), 42);
      const int nodes = in.integer();
      if (nodes <= 0) {
        fail(format_message("41. ERROR number of hidden nodes in modality %d layer %d is %d..\n", m, l, nodes),
             in.place(41));
      }
      arch.modspec_nodes.back().push_back(nodes);
    }
  }
  in.expect_key("number_of_joint_hidden_layers", 44);
  const int file_joint_layers = in.integer();
  if (file_joint_layers != joint_layers) {
    fail(format_message("43. ERROR number_of_joint_hidden_layers is %d..\n", file_joint_layers), in.place(43));
  }
  // The argument can set the loop's length because the file's count was just found equal to it.
  // Reading stops after the last joint layer, so any later text is not looked at.
  for (int j = 1; j <= joint_layers; ++j) {
    in.expect_key("number_of_joint_hidden_nodes_layer_" + std::to_string(j), 46);
    const int nodes = in.integer();
    if (nodes <= 0) {
      fail(format_message("45. ERROR number of joint hidden nodes in layer %d is %d..\n", j, nodes), in.place(45));
    }
    arch.joint_nodes.push_back(nodes);
  }
  return arch;
}

// Requires the top specific layer of every modality from index 1 on to have top_size() nodes. A
// top size of 100 against 80 in the second modality prints "100[1] 80[2]"; with a single modality
// there is nothing to compare.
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
