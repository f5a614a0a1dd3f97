/*
 * Turns the exact numeric state of a training run into text, reads that text back and compares the
 * settings of two runs. format_run_state builds the whole text in memory and closes it with a
 * digest; read_run_state checks version and digest first, then takes the tokens through
 * state_reader in the order they were written and refuses the file at the first that does not fit.
 * restore_run_state copies the result over a model and its particles. Writer and reader share the
 * tables always_lines and later_lines, but the order of the other entries is spelled out in both
 * functions and has to be changed in both.
 */
#include "formats/run_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/output_directory.h"

namespace zornak {

namespace {

constexpr const char* format_name = "zornak_run_state";
// Version 2 added the validation samples and the content digest.
constexpr int format_version = 2;

// Without a precision, to_chars gives the shortest hexadecimal text that reads back as the same
// double, with no 0x in front: 0.5 becomes "1p-1". The longest finite value takes 22 characters
// (sign, 14 digits, point, p, signed four-digit exponent), so the buffer cannot run out.
void put_hex(text_writer& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::hex);
  out.put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

// An empty span still gives a line, the name followed by 0, so the reader finds the name it
// expects.
void put_values(text_writer& out, const char* name, std::span<const double> values) {
  out.put(name);
  out.put(' ');
  out.put_int(static_cast<long>(values.size()));
  for (double v : values) {
    out.put(' ');
    put_hex(out, v);
  }
  out.put('\n');
}

// Base 16 without prefix or leading zeros: 255 becomes "ff" and 0 becomes "0". Sixteen digits hold
// any 64-bit value, which also bounds the tail that content_digest_holds has to look at.
void put_digest(text_writer& out, std::uint64_t digest) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, digest, 16);
  out.put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

// Holds a reference, so the text_reader must outlive it; read_run_state also takes some tokens
// straight from that same reader. Each read moves the one shared position forward and nothing here
// steps back, so the calls have to follow the order of the file.
class state_reader {
 public:
  explicit state_reader(text_reader& in) : in_(in) {}

  // Callers such as real() have no return after a refusal, so this has to leave by way of fail,
  // which must not come back.
  [[noreturn]] void refuse(const std::string& why) {
    fail(format_message("61. ERROR run state file %s cannot be used: %s..\n", in_.path().c_str(), why.c_str()));
  }

  void key(std::string_view expected) {
    const std::string_view found = in_.read_token();
    if (found != expected) {
      refuse(format_message("\"%.*s\" expected at line %d", static_cast<int>(expected.size()), expected.data(),
                            in_.line_number()));
    }
  }
  int integer(std::string_view name) {
    key(name);
    return in_.read_int();
  }
  double real() {
    const std::string_view token = in_.read_token();
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::hex);
    // from_chars stops at the first character that does not fit, so its end must be the end of the
    // token: "0x1p+0" would otherwise pass as 0, cut off at the x. It also accepts "inf" and
    // "nan", which the isfinite test turns away.
    if (token.empty() || error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
      refuse("a finite hexadecimal real expected at line " + line());
    }
    return value;
  }
  double real(std::string_view name) {
    key(name);
    return real();
  }
  std::uint64_t digest(std::string_view name) {
    key(name);
    return hex_integer();
  }
  // Serves digests, generator states and 64-bit settings alike. A minus sign, a stray letter or a
  // value beyond 64 bits is refused, since from_chars takes no sign for an unsigned type and
  // reports overflow as an error.
  std::uint64_t hex_integer() {
    const std::string_view token = in_.read_token();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
    if (token.empty() || error != std::errc() || end != token.data() + token.size()) {
      refuse("a digest expected at line " + line());
    }
    return value;
  }
  // Exactly `count` values, announced by the file before any is read.
  std::vector<double> values(std::string_view name, size_t count) {
    key(name);
    return announced_values(name, count);
  }
  // The same, the name read already.
  std::vector<double> announced_values(std::string_view name, size_t count) {
    const int announced = in_.read_int();
    // The negative test is needed because -1 cast to size_t is a huge number. The vector below is
    // sized by the caller's count, not by the file's, so a wrong announcement costs no memory.
    if (announced < 0 || static_cast<size_t>(announced) != count) {
      refuse(format_message("%.*s holds %d values instead of %zu", static_cast<int>(name.size()), name.data(),
                            announced, count));
    }
    std::vector<double> result(count);
    for (double& v : result) v = real();
    return result;
  }

 private:
  std::string line() const { return std::to_string(in_.line_number()); }
  text_reader& in_;

 public:
  // A value of a setting line, as put_setting writes it.
  void setting(run_configuration& settings, const key_field& field) {
    // The field is a variant of member pointers, and the type of the member it points to picks the
    // way its token is read. A member type without a branch here would read nothing and leave its
    // token to the next read, so a new type needs a branch both here and in put_setting.
    std::visit(
        [&](auto f) {
          auto& value = settings.*f;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::optional<int>>) {
            value = in_.read_int();
          } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
            value = hex_integer();
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            value = real();
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            value = std::string(in_.read_token());
          }
        },
        field);
  }
  // No name or count stands between the values of a line, so the fields must come in the order in
  // which put_line wrote them.
  void setting_line(run_configuration& settings, const std::vector<key_field>& fields) {
    for (const key_field& field : fields) setting(settings, field);
  }
};

// The total over all blocks is both the count written ahead of the flattened values and the count
// read_run_state demands.
size_t visible_count(const fantasy_particles& particles) {
  size_t count = 0;
  for (const std::vector<double>& block : particles.fantasy_visible.blocks) count += block.size();
  return count;
}

// The file ends with "digest <hex>\nend\n", the digest of every byte before
// that line.
bool content_digest_holds(const std::string& path) {
  // Opening at the end makes tellg the file size. The 64 bytes read back are enough for the
  // ending: "digest " with its leading line feed, at most 16 digits and the last five bytes make 8
  // + 16 + 5 = 29.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = file.tellg();
  constexpr std::streamoff tail_size = 64;
  if (!file || size < tail_size) return false;
  std::string tail(static_cast<size_t>(tail_size), '\0');
  file.seekg(size - tail_size);
  if (!file.read(tail.data(), tail_size)) return false;
  constexpr std::string_view ending = "\nend\n";
  if (!tail.ends_with(ending)) return false;
  const size_t line = tail.rfind("\ndigest ", tail.size() - ending.size());
  if (line == std::string::npos) return false;
  const std::string_view hex(tail.data() + line + 8, tail.size() - ending.size() - line - 8);
  std::uint64_t digest = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), digest, 16);
  if (error != std::errc() || end != hex.data() + hex.size()) return false;
  // With a 16-digit digest the match lies at 64 - 29 = 35 in the tail, so covered is size - 64 +
  // 35 + 1 = size - 28: everything through the line feed before "digest". format_run_state digests
  // the same bytes with text_digest, so the two digest functions have to agree.
  const std::uint64_t covered = static_cast<std::uint64_t>(size - tail_size) + line + 1;
  return file_prefix_digest(path, covered) == digest;
}

using rc = run_configuration;

// How the sampled rule's identity settings stand in a state, after "rule
// sampled". The lines of always_lines come before the chains; those of
// later_lines after the generators, each only when one of its values is not
// its default, so that a state of a run without them has the bytes it had
// before they existed, and one written before them reads as their defaults.
// Every other identity setting of the table has a line of its own there,
// named by its key.
struct setting_line {
  // The name is the first token of the line, and the fields follow in this order:
  // class_regularisation is followed by four values.
  std::string name;
  std::vector<key_field> fields;
};

const std::vector<setting_line>& always_lines() {
  // The reader demands these names in this order, so adding, removing or moving an entry makes
  // states already written unreadable under the same format_version. A new setting belongs in
  // later_lines, where its absence is allowed.
  static const std::vector<setting_line> lines{{"seed", {&rc::rule_seed}},
                                               {"discriminative_weight", {&rc::discriminative_weight}},
                                               {"gibbs_sweeps", {&rc::gibbs_sweeps}}};
  return lines;
}

// A setting of the sampled rule's identity.
bool sampled_identity(const configuration_key& k) {
  return k.identity && (k.scope == key_scope::sampled_rule || k.scope == key_scope::seed);
}

const std::vector<setting_line>& later_lines() {
  // Built once: the named lines first, then one line for each remaining setting in the order of
  // optional_keys. The reader finds these lines by name, so their order affects the bytes of a
  // file but not whether it can be read.
  static const std::vector<setting_line> lines = [] {
    std::vector<setting_line> named{
        {"train_evaluation_every", {&rc::train_evaluation_every}},
        {"class_regularisation", {&rc::input_dropout, &rc::hidden_dropout, &rc::class_warmup, &rc::class_weight_decay}},
        {"average_epochs", {&rc::average_epochs}}};
    std::vector<setting_line> all = named;
    auto placed = [&](const key_field& field) {
      // The cast gives both list elements the same type; without it one is a pointer to const and
      // the other is not, and the braced list would not compile.
      for (const std::vector<setting_line>* list :
           {&always_lines(), static_cast<const std::vector<setting_line>*>(&named)}) {
        for (const setting_line& line : *list) {
          if (std::find(line.fields.begin(), line.fields.end(), field) != line.fields.end()) return true;
        }
      }
      return false;
    };
    for (const configuration_key& k : optional_keys()) {
      // Skipping the fields already placed keeps a setting from being written twice, once on a
      // shared line and once on its own.
      if (sampled_identity(k) && !placed(k.field)) all.push_back({k.name, {k.field}});
    }
    return all;
  }();
  return lines;
}

// The settled settings of a sampled run that gives none of its own.
const run_configuration& sampled_defaults() {
  static const run_configuration defaults = [] {
    // The rule has to be set first, because identity_settings returns an empty configuration for
    // any other rule. These values decide which lines at_default leaves out and also stand in for
    // them on reading, so changing a default changes what an omitted line in an existing state
    // means.
    run_configuration given;
    given.training_rule = "sampled";
    return identity_settings(given);
  }();
  return defaults;
}

void put_setting(text_writer& out, const run_configuration& settings, const key_field& field) {
  // A number without a value is written as 0, so it reads back as a set 0 and not as unset.
  std::visit(
      [&](auto f) {
        const auto& value = settings.*f;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<int>>) {
          out.put_int(value.value_or(0));
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          put_digest(out, value.value_or(0));
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          put_hex(out, value.value_or(0));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          out.put(value.value_or(""));
        }
      },
      field);
}

void put_line(text_writer& out, const run_configuration& settings, const setting_line& line) {
  out.put(line.name);
  for (const key_field& field : line.fields) {
    out.put(' ');
    put_setting(out, settings, field);
  }
  out.put('\n');
}

// One differing field is enough to write the whole line with all its fields. The optionals
// themselves are compared, so an unset field differs from one explicitly set to the default.
bool at_default(const run_configuration& settings, const setting_line& line) {
  for (const key_field& field : line.fields) {
    const bool same = std::visit([&](auto f) { return settings.*f == sampled_defaults().*f; }, field);
    if (!same) return false;
  }
  return true;
}

}  // namespace

std::string run_state_path(const std::string& output_path, int epoch) {
  return output_path + "/" + checkpoint_run_state.of(epoch);
}

// The order of entries here is the order in which read_run_state asks for them. epoch must not be
// negative, and epoch_mean_energy needs at least epoch entries, since only the first epoch of them
// are taken.
std::string format_run_state(int epoch, const run_identity& identity, std::uint64_t parameters_digest,
                             std::uint64_t fantasy_digest, double learning_rate, const statistics_set& parameter_change,
                             const parameter_set& params, const fantasy_particles& particles,
                             std::span<const double> epoch_mean_energy, const chain_snapshot& chains) {
  text_writer out;
  out.put(format_name);
  out.put(' ');
  out.put_int(format_version);
  out.put("\nepoch ");
  out.put_int(epoch);
  // Each entry begins with the line feed that ends the one before, because the epoch line above is
  // left open; the line feed after mean_count ends this run of entries.
  const std::pair<const char*, int> sizes[] = {{"steps", identity.steps},
                                               {"batches", identity.batches},
                                               {"batch_size", identity.batch_size},
                                               {"fantasy_particles", identity.fantasy_particles},
                                               {"classes", identity.classes},
                                               {"training_samples", identity.training_samples},
                                               {"test_samples", identity.test_samples}};
  for (const auto& [name, value] : sizes) {
    out.put('\n');
    out.put(name);
    out.put(' ');
    out.put_int(value);
  }
  // The two learning rates differ in use: learning_rate_given is part of the identity and is
  // compared on resuming, while learning_rate is the current value to go on with.
  const std::pair<const char*, double> rates[] = {{"learning_rate_given", identity.learning_rate},
                                                  {"momentum", identity.momentum},
                                                  {"weight_decay", identity.weight_decay},
                                                  {"learning_rate", learning_rate}};
  for (const auto& [name, value] : rates) {
    out.put('\n');
    out.put(name);
    out.put(' ');
    put_hex(out, value);
  }
  out.put("\nparameters_file ");
  put_digest(out, parameters_digest);
  out.put("\nfantasy_file ");
  put_digest(out, fantasy_digest);
  out.put("\nvalidation_samples ");
  put_digest(out, identity.validation_digest);
  out.put("\nmean_count ");
  out.put_int(params.mean_count);
  out.put('\n');
  put_values(out, "parameter_change", parameter_change.values);
  put_values(out, "parameters", params.learnable.values);
  put_values(out, "modspec_top_mean", params.top_mean_values);
  out.put("fantasy_visible ");
  // Written in the form put_values uses, but across the blocks: blocks of 6 and 4 values announce
  // 10, and the reader takes them as one flat list.
  out.put_int(static_cast<long>(visible_count(particles)));
  for (const std::vector<double>& block : particles.fantasy_visible.blocks) {
    for (double v : block) {
      out.put(' ');
      put_hex(out, v);
    }
  }
  out.put('\n');
  put_values(out, "fantasy_class", particles.class_values);
  put_values(out, "epoch_mean_energy", epoch_mean_energy.first(static_cast<size_t>(epoch)));
  // Without the sampled rule the digest follows directly and the chain snapshot is ignored.
  if (identity.sampled_rule()) {
    out.put("rule sampled\n");
    for (const setting_line& line : always_lines()) put_line(out, identity.settings, line);
    put_values(out, "chains", chains.chain_values);
    out.put("generators ");
    out.put_int(static_cast<long>(chains.generator_states.size()));
    for (std::uint64_t g : chains.generator_states) {
      out.put(' ');
      put_digest(out, g);
    }
    out.put('\n');
    for (const setting_line& line : later_lines()) {
      if (!at_default(identity.settings, line)) put_line(out, identity.settings, line);
    }
    // Has to come after the later lines: the reader accepts parameter_average only once it knows
    // that average_epochs is not 0.
    if (identity.settings.average_epochs.value_or(0) != 0) {
      put_values(out, "parameter_average", chains.parameter_average);
    }
  }
  // Taken before "digest" is appended, so it covers the text up to and including the line feed in
  // front of that word.
  const std::uint64_t content = text_digest(out.text());
  out.put("digest ");
  put_digest(out, content);
  out.put("\nend\n");
  return std::move(out.text());
}

run_state read_run_state(const std::string& path, int epoch, const parameter_set& params,
                         const fantasy_particles& particles, size_t chain_value_count) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("61. ERROR run state file %s cannot be used: it cannot be read..\n", path.c_str()));
  state_reader in(*opened);
  run_state state;
  in.key(format_name);
  // Name and version are tested before the digest, so a file of another kind or version is
  // reported as such and not as damaged.
  if (opened->read_int() != format_version) in.refuse("unknown version");
  // This opens the file anew by its path, so the position of the reader above stays just after the
  // version.
  if (!content_digest_holds(path)) in.refuse("its content does not match its digest (edited or damaged)");
  state.epoch = in.integer("epoch");
  if (state.epoch != epoch) in.refuse("it belongs to epoch " + std::to_string(state.epoch));
  run_identity& id = state.identity;
  id.steps = in.integer("steps");
  id.batches = in.integer("batches");
  id.batch_size = in.integer("batch_size");
  id.fantasy_particles = in.integer("fantasy_particles");
  id.classes = in.integer("classes");
  id.training_samples = in.integer("training_samples");
  id.test_samples = in.integer("test_samples");
  id.learning_rate = in.real("learning_rate_given");
  id.momentum = in.real("momentum");
  id.weight_decay = in.real("weight_decay");
  state.learning_rate = in.real("learning_rate");
  state.parameters_digest = in.digest("parameters_file");
  state.fantasy_digest = in.digest("fantasy_file");
  id.validation_digest = in.digest("validation_samples");
  state.mean_count = in.integer("mean_count");
  // The model and particles serve only for their sizes and are not changed; the values stay in
  // state until restore_run_state is called.
  state.parameter_change = in.values("parameter_change", params.learnable.values.size());
  state.parameters = in.values("parameters", params.learnable.values.size());
  state.top_mean = in.values("modspec_top_mean", params.top_mean_values.size());
  state.fantasy_visible = in.values("fantasy_visible", visible_count(particles));
  state.fantasy_class = in.values("fantasy_class", particles.class_values.size());
  // A negative epoch would become a huge size in the cast, so it is raised to 0 first.
  state.epoch_mean_energy = in.values("epoch_mean_energy", static_cast<size_t>(std::max(epoch, 0)));
  const std::string_view next = opened->read_token();
  if (next == "rule") {
    in.key("sampled");
    // Starting from the defaults gives each setting whose line was left out its value; the lines
    // found below overwrite them.
    id.settings = sampled_defaults();
    for (const setting_line& line : always_lines()) {
      in.key(line.name);
      in.setting_line(id.settings, line.fields);
    }
    state.chain_values = in.values("chains", chain_value_count);
    const size_t generators = static_cast<size_t>(particles.count());
    in.key("generators");
    const int announced = opened->read_int();
    // The chains need one generator per particle, and the count is checked before the vector is
    // sized.
    if (announced < 0 || static_cast<size_t>(announced) != generators) in.refuse("generators do not match the chains");
    state.generator_states.resize(generators);
    for (std::uint64_t& g : state.generator_states) g = in.hex_integer();
    // Goes on until "digest" turns up, with the later lines in any order. A name that is not in
    // the table is refused, and a repeated line simply replaces the earlier values.
    for (std::string_view after = opened->read_token(); after != "digest"; after = opened->read_token()) {
      const auto line = std::find_if(later_lines().begin(), later_lines().end(),
                                     [&](const setting_line& l) { return l.name == after; });
      if (line != later_lines().end()) {
        in.setting_line(id.settings, line->fields);
      } else if (after == "parameter_average" && id.settings.average_epochs.value_or(0) != 0) {
        state.parameter_average = in.announced_values("parameter_average", params.learnable.values.size());
      } else {
        in.refuse(format_message("\"digest\" expected at line %d", opened->line_number()));
      }
    }
    // A state that says it averages but lacks the average cannot be continued, so the missing line
    // is refused here.
    if (id.settings.average_epochs.value_or(0) != 0 && state.parameter_average.empty()) {
      in.refuse(format_message("\"parameter_average\" expected at line %d", opened->line_number()));
    }
    // The digest was already compared near the start; this only moves past it so that "end" can be
    // checked.
    static_cast<void>(in.hex_integer());
  } else if (next == "digest") {
    static_cast<void>(in.hex_integer());
  } else {
    in.refuse(format_message("\"digest\" expected at line %d", opened->line_number()));
  }
  in.key("end");
  return state;
}

void restore_run_state(const run_state& state, parameter_set& params, fantasy_particles& particles,
                       std::span<double> epoch_mean_energy) {
  // No sizes are checked here: the state must come from read_run_state with a model and particles
  // of these same shapes, and epoch_mean_energy must have room for its entries. Entries of that
  // span beyond the state's epoch keep their values.
  std::copy(state.parameters.begin(), state.parameters.end(), params.learnable.values.begin());
  std::copy(state.top_mean.begin(), state.top_mean.end(), params.top_mean_values.begin());
  params.mean_count = state.mean_count;
  // Called after the learnable values are replaced, so that it works from the restored ones.
  params.refresh_transposed();
  size_t offset = 0;
  for (std::vector<double>& block : particles.fantasy_visible.blocks) {
    // Undoes the flattening: with blocks of 6 and 4 values, the first takes entries 0 to 5 and the
    // second 6 to 9.
    std::copy_n(state.fantasy_visible.begin() + static_cast<long>(offset), block.size(), block.begin());
    offset += block.size();
  }
  std::copy(state.fantasy_class.begin(), state.fantasy_class.end(), particles.class_values.begin());
  std::copy(state.epoch_mean_energy.begin(), state.epoch_mean_energy.end(), epoch_mean_energy.begin());
}

run_configuration identity_settings(const run_configuration& given) {
  run_configuration settings;
  // A state of the specified rule records none (its rule included).
  if (!given.sampled_rule()) return settings;
  for (const configuration_key& k : optional_keys()) {
    if (!k.identity) continue;
    std::visit([&](auto f) { settings.*f = given.*f; }, k.field);
    // Settled key by key in table order, so at this point only this key and the identity keys
    // before it have been copied.
    settle(settings, k);
  }
  return settings;
}

// Sizes are compared first, then rates, optional keys and the validation samples, and the first
// difference ends the search, so one message may hide further ones.
std::optional<std::string> identity_difference(const run_identity& recorded, const run_identity& now) {
  auto differs = [](const char* setting, const std::string& there, const std::string& here) {
    return format_message("%s: %s in the state, %s now", setting, there.c_str(), here.c_str());
  };
  // "steps (-k)"
  auto setting = [](const key_field& field) {
    const configuration_key& k = key_of(field);
    return std::string(k.name) + " (-" + k.letter + ")";
  };
  // The sizes and rates of the 22 keys; the batch file stands for
  // batchwise_class_sample.
  const std::pair<std::string, int run_identity::*> sizes[] = {
      {setting(&rc::steps), &run_identity::steps},
      {"the batches (-b)", &run_identity::batches},
      {"the batch size (-b)", &run_identity::batch_size},
      {setting(&rc::number_of_fantasy_particles), &run_identity::fantasy_particles},
      {setting(&rc::number_of_classes), &run_identity::classes},
      {setting(&rc::number_of_training_samples), &run_identity::training_samples},
      {setting(&rc::number_of_test_samples), &run_identity::test_samples}};
  for (const auto& [name, size] : sizes) {
    if (recorded.*size != now.*size) {
      return differs(name.c_str(), std::to_string(recorded.*size), std::to_string(now.*size));
    }
  }
  const std::pair<std::string, double run_identity::*> rates[] = {
      {setting(&rc::learning_rate), &run_identity::learning_rate},
      {setting(&rc::momentum), &run_identity::momentum},
      {setting(&rc::weight_decay), &run_identity::weight_decay}};
  for (const auto& [name, rate] : rates) {
    // Exact comparison works because the recorded rates went through hexadecimal text and lost no
    // bits.
    if (recorded.*rate != now.*rate) return differs(name.c_str(), shortest(recorded.*rate), shortest(now.*rate));
  }
  for (const configuration_key& k : optional_keys()) {
    if (!k.identity) continue;
    // The values are compared as text, and a key set on one side only counts as a difference, with
    // "none" shown for the other. This is how a change of rule is noticed, since the specified
    // rule records no settings.
    const std::optional<std::string> there = value_text(recorded.settings, k), here = value_text(now.settings, k);
    if (there != here) return differs(setting(k.field).c_str(), there.value_or("none"), here.value_or("none"));
  }
  // Only the name is given, as two digests would not tell which samples differ.
  if (recorded.validation_digest != now.validation_digest) return std::string("the validation samples (-V)");
  return std::nullopt;
}

}  // namespace zornak
