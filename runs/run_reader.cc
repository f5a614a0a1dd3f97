/*
 * Builds a picture of a run from the files it leaves behind, and writes none of them. read_run
 * fills one run_reading step by step, and the order counts: the checkpoints come before the pace,
 * and both, with the finished flag and the master's log, before the phase that is judged from
 * them. The cross-entropy functions work apart from it on the printed probabilities of the
 * training set, where the caller keeps the place reached between calls. training_block_of then
 * ties a line of the accuracy report to its block.
 */
#include "runs/run_reader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "formats/kept_epoch_files.h"
#include "formats/result_files.h"

namespace zornak {

namespace fs = std::filesystem;

namespace {

double seconds_between(fs::file_time_type a, fs::file_time_type b) {
  return std::chrono::duration<double>(b - a).count();
}

// The whole text must be a number that fits: "12" passes, while "12x", an empty text and an
// overflow fail. `value` may have been written even on failure, as "12x" leaves 12 in it.
bool whole_number(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The first three tab-separated fields of a line; fewer when it has fewer.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into the caller's line and die with it. A fourth field is dropped, and an
  // empty line gives one empty field.
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
    if (tab == std::string_view::npos || fields.size() == 3) break;
    from = tab + 1;
  }
  return fields;
}

// A probability as printed with six decimals: 0 stands for anything below
// half of the last digit.
constexpr double smallest_printed_probability = 0.0000005;

// The mean cross-entropy of one block (a line of values per sample, then an
// empty line) read from `in`; empty when the block is not whole or does not
// fit the labels. A whole block leaves `in` after its empty line.
std::optional<double> block_cross_entropy(std::istream& in, std::span<const int> labels) {
  double sum = 0;
  std::string line;
  for (const int label : labels) {
    // Reaching the end of the file while reading a line means its newline is not written yet, so
    // the line may be cut short and the block counts as incomplete.
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
    // The label-th tab-separated value.
    size_t from = 0;
    // Labels count from 1: label 1 stays at the start of the line, label 3 skips two tabs. A line
    // with too few values is caught by the test below.
    for (int k = 1; k < label && from != std::string::npos; ++k) {
      from = line.find('\t', from);
      if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos || from >= line.size()) return std::nullopt;
    char* end = nullptr;
    const double p = std::strtod(line.c_str() + from, &end);
    if (end == line.c_str() + from || !std::isfinite(p)) return std::nullopt;
    // A probability printed as 0 adds about 14.5 instead of an infinite value that would swamp the
    // mean.
    sum -= std::log(std::max(p, smallest_printed_probability));
  }
  // The empty line proves that the block has as many rows as there are labels; another row in its
  // place means that they don't belong together.
  if (!std::getline(in, line) || in.eof() || !line.empty()) return std::nullopt;
  return labels.empty() ? 0.0 : sum / static_cast<double>(labels.size());
}

// The order of the tests decides: both final files outweigh a failure in the log, and a logged
// failure outweighs any results.
run_phase phase_of(const run_reading& r) {
  if (r.finished) return run_phase::finished;
  if (r.runs.last_failed) return run_phase::failed;
  if (r.has_results()) {
    // `ended` stays true once a run has ended, so a resumed run is told apart by `running`. Even
    // then, a newest checkpoint that is too old makes it count as stopped.
    const bool ended = r.runs.ended && !r.runs.running;
    return ended || r.seems_stopped() ? run_phase::stopped : run_phase::training;
  }
  return run_phase::not_started;
}

}  // namespace

master_runs read_master_runs(const std::string& path) {
  master_runs runs;
  std::error_code ec;
  if (!fs::exists(path, ec)) return runs;
  line_reader in(path, "sweep log", sweep_log_bounds);
  // -1 means that no start is open. With start 100, stopped 160, start 200 and end 290 the sum is
  // 60 + 90 = 150 seconds. An end without a start is ignored, and a second start in a row replaces
  // the first, whose time is not counted.
  long started = -1;
  for (std::string line; in.next(line);) {
    const std::vector<std::string_view> f = fields_of(line);
    long time = 0, value = 0;
    if (f.size() < 3 || !whole_number(f[1], time)) continue;
    if (f[0] == "start") {
      started = time;
      runs.running = true;
    } else if ((f[0] == "end" || f[0] == "stopped") && started >= 0) {
      runs.wall_seconds += static_cast<double>(time) - static_cast<double>(started);
      started = -1;
      runs.running = false;
      runs.ended = true;
      // A run the sweep stopped did not fail: it resumes.
      const bool failed = f[0] == "end" && whole_number(f[2], value) && value != 0;
      runs.last_failed = failed;
      // `value` was filled while `failed` was worked out, so this has to come after it. A stopped
      // run leaves the earlier status as it was.
      if (f[0] == "end") runs.exit_status = static_cast<int>(value);
    }
  }
  return runs;
}

double seconds_per_epoch(const std::vector<checkpoint>& checkpoints, const std::string& output_dir) {
  const fs::path dir = output_dir;
  std::error_code ec;
  if (checkpoints.size() >= 2) {
    // Pairs of epochs 10 and 30 written 600 seconds apart give 30 seconds per epoch. The pairs
    // must be in increasing epoch order, which also keeps the divisor above zero.
    return seconds_between(checkpoints.front().written, checkpoints.back().written) /
           (checkpoints.back().epoch - checkpoints.front().epoch);
  }
  // With a single pair, the initial fantasy file marks the time of epoch 0; a pair of epoch 0
  // itself would divide by zero.
  if (checkpoints.size() == 1 && checkpoints[0].epoch > 0 && fs::exists(dir / initial_fantasy_name, ec)) {
    return seconds_between(fs::last_write_time(dir / initial_fantasy_name, ec), checkpoints[0].written) /
           checkpoints[0].epoch;
  }
  return 0;
}

// The search runs to the end so that the last record of a repeated epoch wins. The pointer leads
// into `validation` and is good until that vector changes.
const validation_record* run_reading::validation_of(int epoch) const {
  const validation_record* found = nullptr;
  for (const validation_record& v : validation) {
    if (v.epoch == epoch) found = &v;
  }
  return found;
}

// Held at 0 for a run whose checkpoints already go beyond the planned last epoch.
int run_reading::epochs_left() const { return std::max(last_epoch - newest_checkpoint(), 0); }

bool run_reading::seems_stopped() const {
  // At 20 seconds per epoch the limit is 70 seconds. An unknown pace is 0 and must be excluded, or
  // any checkpoint older than ten seconds would count as a stop.
  return !finished && seconds_per_epoch > 0 && seconds_since_checkpoint > 3 * seconds_per_epoch + 10;
}

run_reading read_run(const std::string& output_dir, const run_plan& plan, const std::string& master_runs_log) {
  run_reading r;
  const fs::path dir = output_dir;
  std::error_code ec;
  r.last_epoch = plan.last_epoch;
  r.accuracy = read_accuracy_report((dir / accuracy_report_name).string());
  r.validation = read_validation_report((dir / validation_report_name).string());
  r.checkpoints = complete_checkpoints(output_dir);
  r.finished = is_finished(output_dir);
  r.pretrained = fs::exists(dir / initial_parameters_name, ec);
  r.chosen = choose_epoch(read_best_epoch_note((dir / best_epoch_name).string()), r.validation, plan.criterion);
  r.seconds_per_epoch = seconds_per_epoch(r.checkpoints, output_dir);
  if (!r.checkpoints.empty()) {
    // The age is taken from the file clock, the one the checkpoint's time is in; another clock may
    // count from a different start.
    r.seconds_since_checkpoint = seconds_between(r.checkpoints.back().written, fs::file_time_type::clock::now());
  }
  if (r.finished && fs::exists(dir / initial_fantasy_name, ec)) {
    const fs::file_time_type first = fs::last_write_time(dir / initial_fantasy_name, ec);
    const fs::file_time_type last = fs::last_write_time(dir / final_fantasy_name, ec);
    if (!ec) r.training_span_seconds = std::max(seconds_between(first, last), 0.0);
  }
  if (!master_runs_log.empty()) r.runs = read_master_runs(master_runs_log);
  r.phase = phase_of(r);
  // Tested for a run that is otherwise not started, so that signs of pretraining don't hide a
  // logged failure.
  if (r.phase == run_phase::not_started && (r.pretrained || fs::exists(dir / pretraining_log_name, ec))) {
    r.phase = run_phase::pretraining;
  }
  return r;
}

void read_new_training_blocks(const std::string& output_dir, std::span<const int> labels,
                              training_cross_entropies& read) {
  // Binary mode keeps positions equal to bytes, as the stored offset needs.
  std::ifstream in(fs::path(output_dir) / prediction_file_name("train", "prob", true), std::ios::binary);
  if (!in || labels.empty()) return;
  in.seekg(static_cast<std::streamoff>(read.offset));
  while (in) {
    const std::optional<double> block = block_cross_entropy(in, labels);
    if (!block) break;
    read.by_block.push_back(*block);
    // The offset moves on after a whole block. One that is still being written is read again from
    // its first line at the next call.
    read.offset = static_cast<std::uintmax_t>(in.tellg());
  }
}

std::optional<double> training_cross_entropy_of_epoch(const std::string& output_dir, std::span<const int> labels,
                                                      int epoch) {
  std::ifstream in(fs::path(output_dir) / epoch_prediction_file_name("train", "prob", true, epoch), std::ios::binary);
  if (!in || labels.empty()) return std::nullopt;
  return block_cross_entropy(in, labels);
}

// If epochs 1, 2 and 3 are reported and the training set was classified at 1 and 3, epoch 3 has
// index 1 in `by_block`. The count stops at the first line that is not earlier, so it relies on
// lines in increasing epoch order.
std::optional<size_t> training_block_of(const accuracy_report& report, const accuracy_line& line) {
  if (!line.training_classified) return std::nullopt;
  size_t before = 0;
  for (const accuracy_line& a : report.lines) {
    if (a.epoch >= line.epoch) break;
    before += a.training_classified ? 1 : 0;
  }
  return before;
}

}  // namespace zornak
