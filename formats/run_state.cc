#include "formats/run_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/output_directory.h"

namespace zornak {

namespace {

constexpr const char* format_name = "zornak_run_state";
// Version 2 added the validation samples and the content digest.
constexpr int format_version = 2;

void put_hex(text_writer& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::hex);
  out.put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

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

void put_digest(text_writer& out, std::uint64_t digest) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, digest, 16);
  out.put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

class state_reader {
 public:
  explicit state_reader(text_reader& in) : in_(in) {}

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
    const int announced = in_.read_int();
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
};

size_t visible_count(const fantasy_particles& particles) {
  size_t count = 0;
  for (const std::vector<double>& block : particles.fantasy_visible.blocks) count += block.size();
  return count;
}

// The file ends with "digest <hex>\nend\n", the digest of every byte before
// that line.
bool content_digest_holds(const std::string& path) {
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
  const std::uint64_t covered = static_cast<std::uint64_t>(size - tail_size) + line + 1;
  return file_prefix_digest(path, covered) == digest;
}

}  // namespace

std::string run_state_path(const std::string& output_path, int epoch) {
  return output_path + "/" + checkpoint_run_state.of(epoch);
}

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
  if (identity.sampled_rule) {
    out.put("rule sampled\nseed ");
    put_digest(out, identity.seed);
    out.put("\ndiscriminative_weight ");
    put_hex(out, identity.discriminative_weight);
    out.put("\ngibbs_sweeps ");
    out.put_int(identity.gibbs_sweeps);
    out.put('\n');
    put_values(out, "chains", chains.chain_values);
    out.put("generators ");
    out.put_int(static_cast<long>(chains.generator_states.size()));
    for (std::uint64_t g : chains.generator_states) {
      out.put(' ');
      put_digest(out, g);
    }
    out.put('\n');
    // Only when it is not 1, so that a state of a run without -E has the
    // bytes it always had and one written before -E existed reads as 1.
    if (identity.train_evaluation_every != 1) {
      out.put("train_evaluation_every ");
      out.put_int(identity.train_evaluation_every);
      out.put('\n');
    }
    // The same for the class term's regularisation: only when it is on.
    if (identity.input_dropout != 0 || identity.hidden_dropout != 0 || identity.class_warmup != 0 ||
        identity.class_weight_decay != 0) {
      out.put("class_regularisation ");
      put_hex(out, identity.input_dropout);
      out.put(' ');
      put_hex(out, identity.hidden_dropout);
      out.put(' ');
      out.put_int(identity.class_warmup);
      out.put(' ');
      put_hex(out, identity.class_weight_decay);
      out.put('\n');
    }
    if (identity.average_epochs != 0) {
      out.put("average_epochs ");
      out.put_int(identity.average_epochs);
      out.put('\n');
      put_values(out, "parameter_average", chains.parameter_average);
    }
  }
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
  if (opened->read_int() != format_version) in.refuse("unknown version");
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
  state.parameter_change = in.values("parameter_change", params.learnable.values.size());
  state.parameters = in.values("parameters", params.learnable.values.size());
  state.top_mean = in.values("modspec_top_mean", params.top_mean_values.size());
  state.fantasy_visible = in.values("fantasy_visible", visible_count(particles));
  state.fantasy_class = in.values("fantasy_class", particles.class_values.size());
  state.epoch_mean_energy = in.values("epoch_mean_energy", static_cast<size_t>(std::max(epoch, 0)));
  const std::string_view next = opened->read_token();
  if (next == "rule") {
    in.key("sampled");
    id.sampled_rule = true;
    id.seed = in.digest("seed");
    id.discriminative_weight = in.real("discriminative_weight");
    id.gibbs_sweeps = in.integer("gibbs_sweeps");
    state.chain_values = in.values("chains", chain_value_count);
    const size_t generators = static_cast<size_t>(particles.count());
    in.key("generators");
    const int announced = opened->read_int();
    if (announced < 0 || static_cast<size_t>(announced) != generators) in.refuse("generators do not match the chains");
    state.generator_states.resize(generators);
    for (std::uint64_t& g : state.generator_states) g = in.hex_integer();
    id.train_evaluation_every = 1;
    std::string_view after = opened->read_token();
    if (after == "train_evaluation_every") {
      id.train_evaluation_every = opened->read_int();
      after = opened->read_token();
    }
    if (after == "class_regularisation") {
      id.input_dropout = in.real();
      id.hidden_dropout = in.real();
      id.class_warmup = opened->read_int();
      id.class_weight_decay = in.real();
      after = opened->read_token();
    }
    if (after == "average_epochs") {
      id.average_epochs = opened->read_int();
      state.parameter_average = in.values("parameter_average", params.learnable.values.size());
      after = opened->read_token();
    }
    if (after != "digest") in.refuse(format_message("\"digest\" expected at line %d", opened->line_number()));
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
  std::copy(state.parameters.begin(), state.parameters.end(), params.learnable.values.begin());
  std::copy(state.top_mean.begin(), state.top_mean.end(), params.top_mean_values.begin());
  params.mean_count = state.mean_count;
  params.refresh_transposed();
  size_t offset = 0;
  for (std::vector<double>& block : particles.fantasy_visible.blocks) {
    std::copy_n(state.fantasy_visible.begin() + static_cast<long>(offset), block.size(), block.begin());
    offset += block.size();
  }
  std::copy(state.fantasy_class.begin(), state.fantasy_class.end(), particles.class_values.begin());
  std::copy(state.epoch_mean_energy.begin(), state.epoch_mean_energy.end(), epoch_mean_energy.begin());
}

}  // namespace zornak
