/*
 * Examines a run configuration and the files it names without starting a run, and gathers errors,
 * warnings and notes in the order they are found. check_run reads the configuration first and
 * stops there when keys are missing; it checks the values next, and opens files only when the
 * sizes in the configuration can be used. The labels of the training label file and the
 * architecture are passed on to the checks of the sample files. All checks write through one
 * collector into the same check_result, so most problems do not end the check. run_check prints
 * the findings and makes the number of errors the exit status.
 */
#include "zornak/check.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

#include "core/error.h"
#include "core/layout.h"
#include "formats/architecture_file.h"
#include "formats/batch_files.h"
#include "formats/label_file.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/run_configuration.h"
#include "formats/sample_files.h"
#include "formats/validation_samples.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// Collects the findings of one check in order.
class findings {
 public:
  // Keeps a reference only, so the check_result must outlive the collector; check_run declares the
  // result first for that reason.
  explicit findings(check_result& result) : result_(result) {}
  void error(const std::string& where, const std::string& what) { add(finding::kind::error, where, what); }
  void warning(const std::string& where, const std::string& what) { add(finding::kind::warning, where, what); }
  // A note has no place of its own: the field stays empty, and finding_line does not print it for
  // notes.
  void note(const std::string& what) { add(finding::kind::note, "", what); }
  int errors() const { return result_.errors(); }

 private:
  void add(finding::kind what, const std::string& where, const std::string& text) {
    result_.findings.push_back({what, where, text});
  }
  check_result& result_;
};

// A learning program's message without its number and trailing dots.
std::string plain(const std::string& message) {
  // Works on a copy. Line breaks and blanks go from the end and line breaks from the front, so
  // that "\n49. ERROR x..\n" becomes "49. ERROR x.." and fits on the one line of a finding.
  std::string m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  while (!m.empty() && m.front() == '\n') m.erase(m.begin());
  return m;
}

// Per-modality warnings on the data: constant rows and feature sizes that
// differ by orders of magnitude (every row is rescaled by its own minimum
// and maximum).
void inspect_samples(findings& f, const std::string& path, const sample_file& t, bool scaled) {
  // Values of visible type scaled are not rescaled by row, so the warnings about constant rows and
  // uneven features further down do not apply to them; the range is the one thing to check.
  if (scaled) {
    // Taken as given: every value in [0, 1], nothing rescaled by row.
    for (int i = 0; i < t.samples; ++i) {
      const double* row = t.row(i);
      // The test is written as "not inside" instead of "below 0 or above 1" because both
      // comparisons are false for NaN: this way a NaN counts as outside too.
      const auto outside = std::find_if(row, row + t.values, [](double x) { return !(x >= 0.0 && x <= 1.0); });
      if (outside != row + t.values) {
        f.error(path + ": ", "sample " + std::to_string(i + 1) + " holds " + shortest(*outside) +
                                 ", outside [0, 1], but the modality is of visible type scaled (the learning "
                                 "program stops with message 80): scale it to [0, 1] (zornak convert --scale minmax) "
                                 "or use visible type real");
        // The first value outside the range ends the check of this file, so a file that was never
        // scaled gives one error and not one per sample.
        return;
      }
    }
    return;
  }
  // Rows of equal values fall into two groups: all zero, which only earns a warning, and equal but
  // not zero, which is an error because the rescaling has no range to divide by.
  int black = 0, constant = 0, first_constant = 0;
  for (int i = 0; i < t.samples; ++i) {
    const double* row = t.row(i);
    // Both iterators are dereferenced below, so a row needs at least one value.
    const auto [lo, hi] = std::minmax_element(row, row + t.values);
    if (*lo == *hi) {
      if (*lo == 0) {
        ++black;
      } else {
        // The counter is compared before it is raised, so only the first such row sets
        // first_constant. With constant rows at indexes 4 and 9 the count ends at 2 and
        // first_constant stays 5, counted from 1 as in the message.
        if (constant++ == 0) first_constant = i + 1;
      }
    }
  }
  if (constant > 0) {
    f.error(path + ": ", std::to_string(constant) + " sample(s) have all values equal and not zero (first: sample " +
                             std::to_string(first_constant) +
                             "); rescaling such a row divides 0 by 0 and the learning program stops with an undefined "
                             "input: drop the samples or scale per feature");
  }
  if (black > 0) {
    f.warning(path + ": ", std::to_string(black) +
                               " sample(s) are all zero; they stay zero and the learning program prints one "
                               "\"Image is black\" line per value");
  }
  // A single feature has no other to be compared with.
  if (t.values > 1) {
    // The infinite start also covers a file where every feature is zero: nothing replaces it, and
    // the comparison of 0 with 100 times infinity below is false, so no warning comes out.
    double smallest = INFINITY, largest = 0;
    int small_at = 0, large_at = 0;
    for (int v = 0; v < t.values; ++v) {
      double m = 0;
      // The size of a feature is its largest magnitude over all samples, so this walks down a
      // column where the loops above walked along the rows.
      for (int i = 0; i < t.samples; ++i) m = std::max(m, std::fabs(t.row(i)[v]));
      // A feature that is zero in every sample is left out of the minimum; it would otherwise make
      // the factor below a division by zero.
      if (m > 0 && m < smallest) smallest = m, small_at = v + 1;
      if (m > largest) largest = m, large_at = v + 1;
    }
    // Largest magnitudes of 0.5 and 200 give 200 > 50 and a warning with the factor 400; 2 and 200
    // are exactly at the limit and pass.
    if (largest > 100 * smallest) {
      f.warning(path + ": ", "feature sizes differ by a factor of " + shortest(std::round(largest / smallest)) +
                                 " (value " + std::to_string(large_at) + " up to " + shortest(largest) + ", value " +
                                 std::to_string(small_at) + " up to " + shortest(smallest) +
                                 "); every sample is rescaled by its own minimum and maximum, so the small features "
                                 "end up near 0: scale per feature (zornak convert --scale minmax)");
    }
  }
}

using rc = run_configuration;

// The configuration read, and where its relative paths start.
struct check_context {
  // The path of the configuration file, used for the places of findings. Relative paths inside the
  // configuration do not start from it but from run_dir.
  std::string path;
  fs::path run_dir;
  configuration_reading reading;

  // Returns long although the fields are int, so that products and comparisons of the values are
  // done in long; callers cast back to int where a size is needed.
  long integer(int rc::*field) const { return reading[field].integer; }
  const std::string& text(const key_field& field) const { return reading[field].text; }
  // "path:line: " of a key's value.
  std::string where(const key_field& field) const { return line_at(reading[field].line); }
  std::string line_at(int line) const { return path + ":" + std::to_string(line) + ": "; }
  // Every path taken from the configuration goes through here before it is opened, so the check
  // looks where the master would look from its run directory.
  std::string resolve(const key_field& field) const { return resolve_from(run_dir, text(field)); }
};

// "path:line:column: ", "path:line: " or "path: ", as much as is known.
std::string where_of(const message_place& place) {
  // Lines and columns count from 1, and 0 stands for not known. The most precise form is tried
  // first.
  if (place.column > 0) return at(place.path, place.line, place.column);
  if (place.line > 0) return place.path + ":" + std::to_string(place.line) + ": ";
  return place.path + ": ";
}

std::string quoted(const std::string& text) { return "`" + text + "`"; }

// A problem of the configuration file in the check's words.
std::string problem_text(const configuration_problem& p, const configuration_reading& reading) {
  using kind = configuration_problem::kind;
  // Not every problem belongs to a key. The pointer may be null, and the name is then empty, which
  // suits the cases that do not print it.
  const std::string key = p.key != nullptr ? quoted(p.key->name) : "";
  switch (p.what) {
    case kind::file_ends: return "the file ends where key " + key + " is expected (22 keys in a fixed order)";
    case kind::wrong_key: {
      // The hint appears only when the word found is itself one of the required keys, which points
      // to a wrong order. A misspelt word or an optional key gets the plain message.
      const configuration_key* other = find_key(p.found);
      const std::string hint = other != nullptr && other->required
                                   ? " (" + quoted(p.found) + " comes elsewhere: the keys have a fixed order)"
                                   : "";
      return "expected key " + key + ", found " + quoted(p.found) + hint;
    }
    case kind::no_value: return "key " + key + " has no value";
    case kind::spaced_value:
      return key + " has more than one word, " + quoted(p.found) +
             ": the run's files separate their fields by white space, so a value (a path too) can not hold any; "
             "move or link the files to a path without white space";
    case kind::not_integer: return key + " needs an integer, found " + quoted(p.found);
    case kind::not_real: return key + " needs a number, found " + quoted(p.found);
    case kind::too_long: return "the value of " + key + " is longer than 299 characters";
    case kind::unknown_key:
      return "unknown key " + quoted(p.found) + " after the 22 keys (the master ignores it; the optional keys are " +
             optional_key_names() + ")";
    case kind::given_twice: return key + " is given twice";
    // This case reads the rule through p.key, so unlike the name above it needs the key to be set.
    case kind::bad_value: return key + " must be " + p.key->rule_text() + ", found " + quoted(p.found);
    case kind::sampled_setting:
      // An absent training_rule means the specified rule, and the text says that this is the
      // default so that the reader does not search the file for it.
      return key + " is a setting of `training_rule sampled`, but the rule is " +
             reading.optional.training_rule.value_or("specified (the default)");
  }
  // Reached only by a value that no case above handles; the function still has to return a string.
  return "";
}

// The rule the learning program adds to a count that the master only wants
// positive: such a key is checked by its own rule below.
bool has_learning_rule(const configuration_key& k) { return k.field == key_field(&rc::endepoch); }

// The values against the master's rules, then what the learning program adds.
void check_values(findings& f, const check_context& c) {
  const configuration_reading& v = c.reading;
  // The seed has two uses, the sampled rule and the draw of the validation share. Without either
  // the setting has no effect, which is worth a warning but does not stop a run.
  if (v.optional.rule_seed && !v.optional.sampled_rule() && v.optional.share() == 0) {
    f.warning(c.line_at(v[&rc::rule_seed].line),
              "`rule_seed` seeds the sampled rule and the validation share, and this configuration has neither");
  }
  for (const configuration_key& k : optional_keys()) {
    // Only the optional keys that depend on the validation share are of interest here; they are
    // reported when they are given while the share is 0.
    if (k.scope != key_scope::validation) continue;
    if (v[k.field].given && v.optional.share() == 0) {
      f.warning(c.line_at(v[k.field].line), quoted(k.name) +
                                                " chooses by the validation share, and this configuration has none "
                                                "(set `validation_share`): it is ignored");
    }
  }
  for (const configuration_key& k : required_keys()) {
    // `endepoch` is skipped because its own limit of 10 is tested below. Without the exception an
    // `endepoch` of 0 would be reported twice.
    if (k.rule != key_rule::positive || has_learning_rule(k)) continue;
    if (v[k.field].integer <= 0) {
      f.error(c.where(k.field), quoted(k.name) + " must be positive, it is " + v[k.field].text);
    }
  }
  // 0 is allowed since it means a fresh run; any other value names the epoch whose checkpoint the
  // run continues from.
  if (c.integer(&rc::starting_epoch) < 0 || c.integer(&rc::starting_epoch) > MAXEPOCH) {
    f.error(c.where(&rc::starting_epoch),
            "`starting_epoch` must be 0 (a fresh run) or a completed epoch 1.." + std::to_string(MAXEPOCH));
  }
  // The branches run from the hard limit to the soft ones. Below 10 is an error under both rules;
  // after that the sampled rule only warns above MAXEPOCH, while the specified rule warns for
  // every value other than MAXEPOCH, as it does not use the setting.
  if (c.integer(&rc::endepoch) <= 9) {
    f.error(c.where(&rc::endepoch),
            "`endepoch` must be at least 10 (it is " + c.text(&rc::endepoch) + "); " +
                (v.optional.sampled_rule() ? "the sampled rule ends after it"
                                           : "the specified rule always ends after epoch " + std::to_string(MAXEPOCH)));
  } else if (v.optional.sampled_rule() && c.integer(&rc::endepoch) > MAXEPOCH) {
    f.warning(c.where(&rc::endepoch), "`endepoch` " + c.text(&rc::endepoch) +
                                          " is beyond the last epoch a run can have: "
                                          "the sampled rule ends after epoch " +
                                          std::to_string(MAXEPOCH));
  } else if (!v.optional.sampled_rule() && c.integer(&rc::endepoch) != MAXEPOCH) {
    f.warning(c.where(&rc::endepoch), "`endepoch` " + c.text(&rc::endepoch) +
                                          " is ignored by the specified rule: it always ends after epoch " +
                                          std::to_string(MAXEPOCH));
  }
  // The difference of the two counts is the number of joint layers, and check_architecture reads
  // the file with it. 5 and 3 leave two joint layers; 3 and 3 would leave none and are refused.
  if (c.integer(&rc::number_of_hidden_layers) <= c.integer(&rc::number_of_max_modspec_hidden_layers)) {
    f.error(c.where(&rc::number_of_hidden_layers),
            "`number_of_hidden_layers` (" + c.text(&rc::number_of_hidden_layers) +
                ") must be greater than `number_of_max_modspec_hidden_layers` (" +
                c.text(&rc::number_of_max_modspec_hidden_layers) + "): it counts the joint layers too");
  }
  for (const configuration_key& k : required_keys()) {
    if (k.rule != key_rule::not_zero) continue;
    const double x = v[k.field].real;
    // The order of the three tests matters: a true zero first, then a value that is lost in the
    // six decimals, and only then the sign. A value of -0.0000001 prints as -0.000000, so it is an
    // error here and not merely a negative number.
    if (x == 0.0) {
      f.error(c.where(k.field), quoted(k.name) + " must not be 0");
    } else if (fixed6(x) == "0.000000" || fixed6(x) == "-0.000000") {
      f.error(c.where(k.field), quoted(k.name) + " " + v[k.field].text +
                                    " reaches the learning program as 0.000000 (the master passes six decimals) and is "
                                    "refused there; use at least 0.000001");
    } else if (x < 0) {
      f.warning(c.where(k.field), quoted(k.name) + " is negative");
    }
  }
}

// What the master does with the model type and method, and what the run
// directory means.
void note_run(findings& f, const check_context& c) {
  // A different model type or method gives warnings and not errors, because the master accepts
  // them and ends with status 0: the danger is a run that seems to succeed but trained nothing.
  const std::string model = c.text(&rc::Model_type), method = c.text(&rc::method);
  if (model != "discriminative") {
    std::string lower = model;
    // The lower-case copy serves only the hint about letter case, for a value such as
    // `Discriminative`. The parameter is an unsigned char because std::tolower is undefined for
    // negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    f.warning(c.where(&rc::Model_type), "`Model_type` is `" + model +
                                            "`, not `discriminative`: the master writes the batch "
                                            "files, trains nothing and ends with status 0" +
                                            (lower == "discriminative" ? " (letter case counts)" : ""));
  }
  if (method != "MF_PMC") {
    f.warning(c.where(&rc::method),
              "`method` is `" + method + "`, not `MF_PMC`: the master trains nothing and ends with status 0");
  }
  // A batch takes the same number of samples from each class: 10 classes with 20 samples each make
  // 200, and any other number of particles brings the note.
  const long batch = c.integer(&rc::number_of_classes) * c.integer(&rc::batchwise_class_sample);
  if (c.integer(&rc::number_of_fantasy_particles) != batch) {
    f.note("number_of_fantasy_particles differs from the batch size " + std::to_string(batch) +
           ": the particles then start from random classes instead of the first batch's classes");
  }
  fs::path shown = fs::absolute(c.run_dir).lexically_normal();
  // A run directory given as "." or with a slash at the end normalises to a path that ends in a
  // separator and so has an empty file name. Taking the parent drops the separator; it does not go
  // up a directory.
  if (shown.filename().empty()) shown = shown.parent_path();
  f.note("relative paths are taken from " + shown.string() +
         ", the directory where master_zornak must run (not the configuration file's directory)");
}

// The files can still be checked when the sizes they are read with are usable.
bool sizes_usable(const check_context& c) {
  // These numbers become array sizes and loop bounds in the checks that follow, and the last
  // condition guarantees at least one joint layer. The function adds no finding of its own;
  // check_run simply stops when it returns false.
  return c.integer(&rc::number_of_training_samples) > 0 && c.integer(&rc::number_of_test_samples) > 0 &&
         c.integer(&rc::number_of_classes) > 0 && c.integer(&rc::number_of_modalities) > 0 &&
         c.integer(&rc::number_of_max_modspec_hidden_layers) > 0 &&
         c.integer(&rc::number_of_hidden_layers) > c.integer(&rc::number_of_max_modspec_hidden_layers);
}

// The programs that the master starts from its directory.
void check_programs(findings& f, const check_context& c) {
  for (const char* program : {"learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    // Pretraining belongs to a fresh start, so a resumed run is not warned about that program.
    if (std::string(program) == "greedy_layerwise_pretraining.out" && c.integer(&rc::starting_epoch) != 0) continue;
    // X_OK asks for the right to execute, so a file that exists without it is reported like a
    // missing one.
    if (::access((c.run_dir / program).c_str(), X_OK) != 0) {
      f.warning(c.run_dir.string() + ": ", std::string("./") + program +
                                               " is not there: the master starts it from the directory where it runs "
                                               "(zornak init --link-programs links it)");
    }
  }
}

// Goes from the directory itself to its contents and returns at the first state that blocks the
// run, since the later questions make sense only when the earlier ones are settled. The length is
// the exception: it is reported and the check goes on.
void check_output_directory(findings& f, const check_context& c) {
  const std::string output = c.resolve(&rc::output_path);
  const std::string where = c.where(&rc::output_path);
  // Measures the path as it is written in the configuration, not the resolved one, so the run
  // directory's own length does not count.
  if (c.text(&rc::output_path).size() > 265) f.error(where, "`output_path` is longer than 265 characters");
  std::error_code ec;
  // The overload with an error code does not throw: a path that can not be examined counts as no
  // directory and ends in the same error.
  if (!fs::is_directory(output, ec)) {
    f.error(where,
            "output directory " + output + " does not exist; the programs do not create it (mkdir -p " + output + ")");
    return;
  }
  if (::access(output.c_str(), W_OK) != 0) {
    f.error(where, "output directory " + output + " is not writable");
    return;
  }
  // Must be asked before the starting point is examined, where a finished run is an error. With
  // only leftovers to remove, the next run has work to do and ends well, so this is a note.
  if (is_finished_with_leftovers(output)) {
    // The next run of the directory only completes the removal.
    const size_t left = checkpoint_files(output).size();
    f.note("output directory " + output + " holds a finished run with " + std::to_string(left) +
           (left == 1 ? " checkpoint file" : " checkpoint files") +
           " its cleanup left: the next run of it removes them and ends with status 0");
    return;
  }
  // What the master refuses before it starts anything (messages 39, 40, 41, 47).
  const long starting_epoch = c.integer(&rc::starting_epoch);
  using kind = starting_point_problem::kind;
  // Looks at the directory together with the starting epoch: the same checkpoints can be fine for
  // a resume and a reason to refuse a fresh start.
  const starting_point_problem problem = find_starting_point_problem(output, static_cast<int>(starting_epoch));
  // Only the texts about checkpoints use this number; the other cases leave it out.
  const std::string newest = std::to_string(problem.newest);
  switch (problem.what) {
    // The one case that goes on to the test of the checkpoint pair below. All the others return,
    // so that a refused starting point is not followed by errors about missing files.
    case kind::none: break;
    case kind::finished_run:
      f.error(where, "output directory " + output +
                         " holds a finished run (final_parameters.csv and final_fantasy.csv): there is nothing to "
                         "resume, and the master refuses it (message 39); to train again, use another output "
                         "directory or move the final files, the report and the prediction files away");
      return;
    case kind::unfinished_run:
      // Problems that another `starting_epoch` can solve are placed at the line of that key; those
      // that need another directory are placed at `output_path`.
      f.error(c.where(&rc::starting_epoch), "output directory " + output + " holds the checkpoint of epoch " + newest +
                                                " of an unfinished run, and the master refuses a fresh start beside "
                                                "it (message 40): set starting_epoch " +
                                                newest + " to resume it, or remove its checkpoints to start again");
      return;
    case kind::newer_checkpoint:
      f.error(c.where(&rc::starting_epoch), "the newest checkpoint in " + output + " is the one of epoch " + newest +
                                                ", and the master refuses to resume from an older one (message 41)");
      return;
    case kind::earlier_results:
      f.error(where, "output directory " + output + " holds results of an earlier run (" + problem.found +
                         "), which a fresh start would destroy, and the master refuses it (message 47): use another "
                         "output directory, or move the final files, the reports and the prediction files away");
      return;
  }
  // A resume needs the parameter file and the fantasy file of the same epoch. Each is tested by
  // itself, so when both are missing there are two errors. A fresh start needs neither.
  if (starting_epoch > 0) {
    const std::string e = std::to_string(starting_epoch);
    for (const std::string& name : {checkpoint_parameters.of(starting_epoch), checkpoint_fantasy.of(starting_epoch)}) {
      if (!fs::exists(fs::path(output) / name)) {
        f.error(c.where(&rc::starting_epoch), "resuming from epoch " + e + " needs " +
                                                  (fs::path(output) / name).string() +
                                                  ", which is missing (zornak status shows the newest checkpoint)");
      }
    }
  }
}

}  // namespace

// Returns the text of a warning, or an empty string when the share is large enough. held_out holds
// sample numbers that count from 1 and must lie within labels, which still has to contain the
// held-out samples. Labels outside 1..classes are not counted.
std::string small_validation_share(const std::vector<int>& labels, int classes, const std::vector<int>& held_out) {
  const auto one_decimal = [](double v) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << v;
    return text.str();
  };
  // Both limits must be met. The advice at the end spells out 50 and 5 in words of its own, so a
  // change here has to be made there too.
  constexpr size_t enough = 50;
  constexpr int enough_per_class = 5;
  std::vector<int> held(static_cast<size_t>(classes), 0), all(static_cast<size_t>(classes), 0);
  for (int label : labels) {
    if (label >= 1 && label <= classes) ++all[static_cast<size_t>(label - 1)];
  }
  for (int sample : held_out) {
    const int label = labels[static_cast<size_t>(sample - 1)];
    if (label >= 1 && label <= classes) ++held[static_cast<size_t>(label - 1)];
  }
  // A class without any held-out sample counts as 0 and so decides the minimum. The test for empty
  // covers a class count of 0, where there is no element to take.
  const int fewest = held.empty() ? 0 : *std::min_element(held.begin(), held.end());
  if (held_out.size() >= enough && fewest >= enough_per_class) return "";
  // The step of the accuracy is 100 divided by the number of held-out samples: 40 samples give 2.5
  // %. The divisor is at least 1, so an empty share does not divide by zero.
  std::string text = "the validation share holds " + std::to_string(held_out.size()) + " samples, " +
                     std::to_string(fewest) +
                     " of its smallest class: too few to choose the best epoch by. One "
                     "sample moves its accuracy by " +
                     one_decimal(100.0 / static_cast<double>(std::max<size_t>(held_out.size(), 1))) +
                     " %, so many epochs tie and chance picks among them; ";
  // The share that holds 50 samples and 5 of every class.
  double needed = static_cast<double>(enough) / static_cast<double>(std::max<size_t>(labels.size(), 1));
  // The share must satisfy the total and each class, so the largest demand wins. With 1000 labels
  // and a smallest class of 40 the total asks for 50 / 1000 = 0.05 and the class for 5 / 40 =
  // 0.125. A class without samples is counted as 1 and asks for 5, which no share can give.
  for (int n : all) needed = std::max(needed, enough_per_class / static_cast<double>(std::max(n, 1)));
  // Up to this limit a larger share is the advice, rounded up to two decimals so that it never
  // falls below the need: 0.125 becomes 0.13. Beyond it the advice is to add training samples.
  if (needed <= 0.4) {
    text += "a share of " + shortest(std::ceil(needed * 100) / 100) + " holds 50 samples, 5 of every class";
  } else {
    text += "more training samples are needed for a share of 50 samples, 5 of every class";
  }
  return text;
}

namespace {

// The master's validation share and the batches drawn from the rest.
void check_validation_share(findings& f, const check_context& c, const std::vector<int>& batch_labels) {
  // Called only when each label lies in 1..C and every class has a sample; the count per class
  // below indexes with the labels directly and relies on it.
  const run_configuration& optional = c.reading.optional;
  const int C = static_cast<int>(c.integer(&rc::number_of_classes));
  std::vector<int> labels = batch_labels, per_class(static_cast<size_t>(C), 0);
  for (int label : labels) ++per_class[label - 1];
  // Uses the share and the seed of the configuration, so the sizes reported below belong to the
  // draw that these settings give.
  const std::vector<int> held_out = take_validation_share(labels, C, optional.share(), optional.seed());
  // Without held-out samples there is nothing to measure or to take away, so the rest is skipped.
  if (held_out.empty()) {
    f.error(c.line_at(c.reading[&rc::validation_share].line),
            "`validation_share` takes no sample: every class has one training sample");
    return;
  }
  // Asked while the labels are still as they were read, because the held-out samples are looked up
  // among them.
  if (const std::string small = small_validation_share(labels, C, held_out); !small.empty()) {
    f.warning(c.line_at(c.reading[&rc::validation_share].line), small);
  }
  const int largest = hold_out_samples(labels, per_class, held_out);
  f.note("validation: " + std::to_string(held_out.size()) + " training samples are held out of the batches (" +
         validation_samples_name + ")");
  // What counts is the size of the largest class after the share is taken. If it has 12 samples
  // left, 15 per class and batch is refused, even when the whole class would have been enough.
  if (c.integer(&rc::batchwise_class_sample) > largest) {
    f.error(c.where(&rc::batchwise_class_sample), "`batchwise_class_sample` " + c.text(&rc::batchwise_class_sample) +
                                                      " is larger than the largest class left for the batches (" +
                                                      std::to_string(largest) + " samples)");
  }
}

// The training label file (the master's batches); its labels, when they fit
// the configuration.
std::vector<int> check_training_labels(findings& f, const check_context& c) {
  // Returns the labels for the later comparison with the sample files. The result can be empty or
  // of another length than the configuration says, so check_sample_set tests the size before it
  // uses them.
  const int S_train = static_cast<int>(c.integer(&rc::number_of_training_samples));
  const int C = static_cast<int>(c.integer(&rc::number_of_classes));
  const std::string label_path = c.resolve(&rc::train_label_file);
  std::vector<int> batch_labels;
  try {
    // Every label outside 1..C, each at its place.
    std::vector<fatal_error> label_problems;
    // Passing the list makes it possible to report all wrong labels in one go and not just the
    // first.
    const label_file file = read_label_file(label_path, 0, 0, &label_problems);
    for (const fatal_error& p : label_problems) {
      f.error(where_of(p.place()), plain(p.what()));
    }
    batch_labels = file.labels;
    const int label_classes = file.classes;
    if (!label_problems.empty()) {
      // Labels with errors must not be compared with the sample files. The empty vector prevents
      // it, because its size never equals the number of training samples, which sizes_usable has
      // found to be positive.
      batch_labels.clear();
    } else if (static_cast<int>(batch_labels.size()) != S_train || label_classes != C) {
      f.error(label_path + ":1: ", "header gives " + std::to_string(batch_labels.size()) + " samples and " +
                                       std::to_string(label_classes) + " classes, the configuration " +
                                       std::to_string(S_train) + " and " + std::to_string(C));
    } else {
      // Every missing class is reported, not only the first, and the flag then keeps the
      // validation share from being drawn with an empty class.
      bool every_class = true;
      for (int k = 1; k <= C; ++k) {
        if (std::count(batch_labels.begin(), batch_labels.end(), k) == 0) {
          f.error(label_path + ": ", "class " + std::to_string(k) + " has no sample; the batches need every class");
          every_class = false;
        }
      }
      if (every_class && c.reading.optional.share() > 0) check_validation_share(f, c, batch_labels);
    }
  } catch (const fatal_error& e) {
    // The error is placed at the key that names the file, since that is the line to correct when
    // the path is wrong.
    f.error(c.where(&rc::train_label_file), plain(e.what()));
  }
  return batch_labels;
}

void check_test_labels(findings& f, const check_context& c) {
  const std::string test_label_path = c.resolve(&rc::test_label_file);
  std::error_code ec;
  if (!fs::exists(test_label_path, ec)) {
    // Only a warning, because training does not depend on this file.
    f.warning(c.where(&rc::test_label_file), test_label_path +
                                                 " does not exist (the programs do not read it; zornak report "
                                                 "uses it for the confusion matrix)");
  }
}

// The architecture, as the learning program reads it; nothing when it is refused.
std::optional<architecture> check_architecture(findings& f, const check_context& c) {
  const int M = static_cast<int>(c.integer(&rc::number_of_modalities));
  const int G = static_cast<int>(c.integer(&rc::number_of_max_modspec_hidden_layers));
  // The file is read with the number of joint layers, but the configuration gives the total, so
  // the layers of the modalities are subtracted: 5 in total and 3 of them leave 2.
  const int J = static_cast<int>(c.integer(&rc::number_of_hidden_layers)) - G;
  const std::string arch_path = c.resolve(&rc::architecture_file);
  try {
    architecture arch = read_architecture_file(arch_path, M, G, J);
    check_hidden_architecture_for_MDDBM_CrossCov(arch);
    for (int m = 0; m < M; ++m) {
      const int top = arch.top(m);
      const int below = arch.modspec_rows(m, top);
      // The matrix has one row per node of the layer below and one column per node of the top
      // layer. When the two differ, as in 500 x 300, the run still works but skips the QR step for
      // this matrix, hence a note.
      if (below != arch.modspec_nodes[m][top]) {
        f.note("modality " + std::to_string(m + 1) + ": the matrix under the top layer is " + std::to_string(below) +
               " x " + std::to_string(arch.modspec_nodes[m][top]) + ", not square, so it is not orthonormalised");
      }
    }
    return arch;
  } catch (const fatal_error& e) {
    // The reader gives the place of the token at fault, when one is.
    f.error(e.place().path.empty() ? arch_path + ": " : where_of(e.place()),
            plain(e.what()) + " (number_of_modalities must be " + std::to_string(M) + ", every layer count at most " +
                std::to_string(G) + ", number_of_joint_hidden_layers " + std::to_string(J) + ")");
    // Without an architecture the shapes of the sample files are unknown, so check_run leaves both
    // sets out.
    return std::nullopt;
  }
}

// The training (set 0) or test (set 1) sample files, as the learning program
// reads them, and the data's own warnings.
void check_sample_set(findings& f, const check_context& c, const architecture& arch, int set,
                      const std::vector<int>& batch_labels) {
  // Works in two passes. The first reads all files of the set together, as a run does, and stops
  // at the first error; the second reads them one by one for the warnings about the data, and is
  // reached only if the first succeeds.
  const int M = static_cast<int>(c.integer(&rc::number_of_modalities));
  const int C = static_cast<int>(c.integer(&rc::number_of_classes));
  const int S_train = static_cast<int>(c.integer(&rc::number_of_training_samples));
  const int S = set == 0 ? S_train : static_cast<int>(c.integer(&rc::number_of_test_samples));
  std::vector<std::string> paths;
  for (int m = 0; m < M; ++m)
    paths.push_back(resolve_from(c.run_dir, set == 0 ? arch.train_file[m] : arch.test_file[m]));
  sample_set samples(arch, S);
  std::ostringstream info;
  try {
    read_input_samples(paths, samples, C, info);
  } catch (const fatal_error& e) {
    // The number of the message decides the wording: two numbers get the text made for sample
    // files, and others get an explanation of what the configuration expects.
    const bool misshapen = e.place().number == 53 || e.place().number == 54;
    std::string text = misshapen ? sample_file_error(e) : plain(e.what());
    if (e.place().number == 23) {
      text += std::string(" (the ") + (set == 0 ? "training" : "test") + " set must hold every class 1.." +
              std::to_string(C) + ")";
    }
    if (e.place().number == 22) text += " (file count, expected: samples, values, classes)";
    f.error(std::string(set == 0 ? "training" : "test") + " set: ", text);
    if (e.place().number == 23 || e.place().number == 24) {
      // Every label outside 1..C, each at its place.
      std::vector<fatal_error> problems;
      // The first pass gave only one message about the labels. The file of the first modality is
      // read again to list each wrong label with its line; there is at least one file, as
      // sizes_usable requires a modality.
      try {
        static_cast<void>(read_sample_file(paths.front(), 1, label_column::required, &problems));
      } catch (const fatal_error&) {
      }
      // Runs also when the second reading threw. That error is dropped, as the set already has
      // one, and the problems collected before it are still reported.
      for (const fatal_error& p : problems) f.error(where_of(p.place()), plain(p.what()));
    }
    return;
  }
  for (int m = 0; m < M; ++m) {
    try {
      // The try block is inside the loop, so an error in one modality does not hide the warnings
      // for the next.
      inspect_samples(f, paths[m], read_sample_file(paths[m], m + 1, label_column::required),
                      arch.visible_type[m] == scaled_visible_type);
    } catch (const fatal_error& e) {
      f.error("", sample_file_error(e));
    }
  }
  // Only the training set has a label file to be compared with, and only labels of the full length
  // can be compared sample by sample.
  if (set == 0 && static_cast<int>(batch_labels.size()) == S_train) {
    const std::string label_path = c.resolve(&rc::train_label_file);
    for (int i = 0; i < S_train; ++i) {
      // The sample set counts classes from 0 and the label file from 1, so a stored 2 agrees with
      // a label 3.
      if (samples.sample_labels[i] + 1 != batch_labels[i]) {
        f.warning(label_path + ": ", "label of sample " + std::to_string(i + 1) + " is " +
                                         std::to_string(batch_labels[i]) + ", the sample file says " +
                                         std::to_string(samples.sample_labels[i] + 1) +
                                         "; the batches would not be balanced");
        // One mismatch is enough: when the two files are in a different order, nearly every sample
        // would differ.
        break;
      }
    }
  }
}

}  // namespace

int check_result::errors() const {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [](const finding& x) { return x.what == finding::kind::error; }));
}

int check_result::warnings() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const finding& x) { return x.what == finding::kind::warning; }));
}

// Errors and warnings begin with their place, which already ends in a colon and a space. A note
// has none.
std::string finding_line(const finding& f) {
  switch (f.what) {
    case finding::kind::error: return f.where + "error: " + f.text;
    case finding::kind::warning: return f.where + "warning: " + f.text;
    case finding::kind::note: return "note: " + f.text;
  }
  return f.text;
}

// Notes are not counted, as they ask for no correction.
std::string count_line(const check_result& result) {
  return std::to_string(result.errors()) + " error(s), " + std::to_string(result.warnings()) + " warning(s)";
}

// Gives a single problem the same place and wording as check_run, without the word "error", for
// callers that have a reading but do not want a whole check.
std::string problem_line(const configuration_problem& p, const configuration_reading& reading) {
  return where_of(p.place) + problem_text(p, reading);
}

check_result check_run(const check_options& o) {
  check_result result;
  findings f(result);
  // Parse: the configuration as the master reads it, every problem with its place.
  const check_context c{o.configuration, o.run_dir,
                        read_every_problem(o.configuration, read_file_or_fail(o.configuration, "run configuration",
                                                                              run_configuration_bounds))};
  // All problems of the configuration are reported before the question whether to go on, so a file
  // with several mistakes needs only one check.
  for (const configuration_problem& p : c.reading.problems) f.error(where_of(p.place), problem_text(p, c.reading));
  // With a key missing there would be no value to test, and the checks below would report mistakes
  // that are not in the file.
  if (!c.reading.keys_complete) return result;
  // Check the values, then every file they name.
  check_values(f, c);
  note_run(f, c);
  // The findings so far are returned as they are; the file checks would need sizes that do not
  // exist.
  if (!sizes_usable(c)) return result;
  check_programs(f, c);
  check_output_directory(f, c);
  // Kept until the end, where the labels are compared with those in the training samples.
  const std::vector<int> batch_labels = check_training_labels(f, c);
  check_test_labels(f, c);
  if (const std::optional<architecture> arch = check_architecture(f, c)) {
    for (int set = 0; set < 2; ++set) check_sample_set(f, c, *arch, set, batch_labels);
  }
  return result;
}

// Returns the exit status: 1 when there is at least one error, otherwise 0. Warnings alone leave
// it at 0, so a script can go on to start the run.
int run_check(const check_options& o, std::ostream& out) {
  const check_result result = check_run(o);
  for (const finding& x : result.findings) out << finding_line(x) << "\n";
  out << count_line(result) << "\n";
  return result.errors() > 0 ? 1 : 0;
}

}  // namespace zornak::tool
