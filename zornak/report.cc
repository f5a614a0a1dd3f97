/*
 * Turns the results of a training run into a short text summary and a self-contained HTML page
 * with inline SVG charts. run_report calls read_inputs once, which gathers files, labels, class
 * names and the evaluation with absent modalities into one report_inputs; the functions that
 * render the report then take it as const. headline feeds both outputs: the text prints it, and
 * the page picks its note and warning lines out again by their prefixes. A run without any
 * evaluated epoch is refused at the start, so later code may use the first and last accuracy lines
 * without a check.
 */
#include "zornak/report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/architecture_file.h"
#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "formats/result_files.h"
#include "formats/run_configuration.h"
#include "inference/answer_spread.h"
#include "runs/chosen_epoch.h"
#include "runs/run_reader.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/label_map.h"
#include "zornak/model_files.h"
#include "zornak/report_absent.h"
#include "zornak/run_text.h"

namespace zornak::tool {

namespace fs = std::filesystem;

// Works character by character, so the & of an entity just written is not escaped again.
// Apostrophes pass unchanged: the result belongs between tags or inside double-quoted attributes,
// not single-quoted ones.
std::string html_escape(const std::string& text) {
  std::string e;
  for (char c : text) {
    switch (c) {
      case '&': e += "&amp;"; break;
      case '<': e += "&lt;"; break;
      case '>': e += "&gt;"; break;
      case '"': e += "&quot;"; break;
      default: e += c;
    }
  }
  return e;
}

namespace {

std::string num(double v, int decimals = 1) {
  std::ostringstream s;
  // Fixed notation keeps large or tiny values out of exponent form: 12.345 becomes "12.3" with one
  // decimal.
  s.setf(std::ios::fixed);
  s.precision(decimals);
  s << v;
  return s.str();
}

// A "nice" step for about `count` ticks over span.
double tick_step(double span, int count) {
  // The span must be above zero, as its logarithm is taken. A span of 37 for 5 ticks gives raw 7.4
  // and magnitude 1, so the step is 10; a span of 0.9 gives raw 0.18 and magnitude 0.1, so the
  // step is 0.2.
  const double raw = span / count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  // A fallback for when no candidate fits, as when rounding in the logarithm puts the magnitude
  // one power too low.
  return 10 * magnitude;
}

}  // namespace

// Draws one chart as a complete SVG element. NAN for y_min or y_max means fit that end to the
// data; a number is a starting bound that the data may still push outwards. The steps build on
// each other: ranges first, then round ticks, then the px and py mappings, then the drawing.
std::string line_chart(const std::string& title, const std::string& y_label, const std::vector<series>& lines,
                       double y_min, double y_max, const std::vector<chart_marker>& markers) {
  // The legend sits right of the plot, as wide as its longest name needs
  // (about 7 pixels a character at its font size).
  size_t longest = 0;
  for (const series& s : lines) longest = std::max(longest, s.name.size());
  for (const chart_marker& m : markers) longest = std::max(longest, m.name.size());
  // 56 pixels cover the legend's symbol and margins. A longest name of 30 characters asks for 56 +
  // 210 = 266; short names get the minimum of 180.
  const double right = std::max(180.0, 56.0 + 7.0 * static_cast<double>(longest));
  // The legend's width is added to the total, so the plot itself stays 540 - 64 = 476 wide and 360
  // - 36 - 48 = 276 high whatever the names.
  const double W = 540 + right, H = 360, left = 64, top = 36, bottom = 48;
  double x_min = INFINITY, x_max = -INFINITY;
  for (const series& s : lines) {
    for (const auto& [x, y] : s.points) {
      x_min = std::min(x_min, x);
      x_max = std::max(x_max, x);
      // An open end is seeded with the first value seen. std::min and std::max would otherwise
      // return the NaN each time, because every comparison with it is false.
      if (std::isnan(y_min)) y_min = y;
      if (std::isnan(y_max)) y_max = y;
    }
  }
  for (const series& s : lines) {
    for (const auto& [x, y] : s.points) {
      y_min = std::min(y_min, y);
      y_max = std::max(y_max, y);
    }
  }
  // Markers widen the ranges like points do, so that one off the curves still falls inside the
  // plot.
  for (const chart_marker& m : markers) {
    x_min = std::min(x_min, m.x);
    x_max = std::max(x_max, m.x);
    if (std::isnan(y_min)) y_min = m.y;
    if (std::isnan(y_max)) y_max = m.y;
    y_min = std::min(y_min, m.y);
    y_max = std::max(y_max, m.y);
  }
  // A single epoch, or a flat curve, has no extent. One unit is added so that tick_step gets a
  // positive span and px and py do not divide by zero.
  if (!(x_max > x_min)) x_max = x_min + 1;
  if (!(y_max > y_min)) y_max = y_min + 1;
  const double ys = tick_step(y_max - y_min, 5);
  // Both ends move outwards to whole ticks. Values from 83.2 to 97.9 give a step of 5 and an axis
  // from 80 to 100.
  y_min = std::floor(y_min / ys) * ys;
  y_max = std::ceil(y_max / ys) * ys;
  const double xs = tick_step(x_max - x_min, 10);
  auto px = [&](double x) { return left + (x - x_min) / (x_max - x_min) * (W - left - right); };
  // SVG counts y downwards, so the value is subtracted from the bottom: y_min lands at 312 and
  // y_max at 36.
  auto py = [&](double y) { return H - bottom - (y - y_min) / (y_max - y_min) * (H - top - bottom); };

  std::ostringstream svg;
  // As wide as the page (up to a size where text stays readable), the
  // height from the view box's proportions.
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" viewBox=\"0 0 " << W << " " << H
      << "\" style=\"display:block;max-width:" << 2 * W << "px;height:auto\" role=\"img\" aria-label=\""
      << html_escape(title) << "\">\n";
  svg << "<rect x=\"0\" y=\"0\" width=\"" << W << "\" height=\"" << H << "\" fill=\"#ffffff\"/>\n";
  svg << "<text x=\"" << W / 2 - right / 2
      << "\" y=\"22\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">" << html_escape(title)
      << "</text>\n";
  // Decimals follow the tick step: a step of 5 shows none, 0.2 shows one, 0.05 shows two.
  const int decimals = ys >= 1 ? 0 : ys >= 0.1 ? 1 : 2;
  // Half a step is added to the limit so that rounding in the repeated addition does not drop the
  // topmost line.
  for (double y = y_min; y <= y_max + ys / 2; y += ys) {
    svg << "<line x1=\"" << left << "\" y1=\"" << num(py(y)) << "\" x2=\"" << W - right << "\" y2=\"" << num(py(y))
        << "\" stroke=\"#dddddd\"/>\n";
    svg << "<text x=\"" << left - 6 << "\" y=\"" << num(py(y) + 4) << "\" text-anchor=\"end\" font-size=\"11\">"
        << num(y, decimals) << "</text>\n";
  }
  // Unlike the y axis, the x range is not rounded. Ticks start at the first multiple of the step
  // inside it: epochs 3 to 20 have a step of 2 and a first tick at 4.
  for (double x = std::ceil(x_min / xs) * xs; x <= x_max + xs / 2; x += xs) {
    svg << "<line x1=\"" << num(px(x)) << "\" y1=\"" << H - bottom << "\" x2=\"" << num(px(x)) << "\" y2=\""
        << H - bottom + 4 << "\" stroke=\"#333333\"/>\n";
    svg << "<text x=\"" << num(px(x)) << "\" y=\"" << H - bottom + 17 << "\" text-anchor=\"middle\" font-size=\"11\">"
        << num(x, 0) << "</text>\n";
  }
  svg << "<line x1=\"" << left << "\" y1=\"" << H - bottom << "\" x2=\"" << W - right << "\" y2=\"" << H - bottom
      << "\" stroke=\"#333333\"/>\n";
  svg << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << H - bottom
      << "\" stroke=\"#333333\"/>\n";
  // The axis title is fixed, so x has to be an epoch in every chart drawn with this function.
  svg << "<text x=\"" << (left + W - right) / 2 << "\" y=\"" << H - 10
      << "\" text-anchor=\"middle\" font-size=\"12\">epoch</text>\n";
  svg << "<text x=\"16\" y=\"" << (top + H - bottom) / 2
      << "\" text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 16 " << (top + H - bottom) / 2 << ")\">"
      << html_escape(y_label) << "</text>\n";
  // Counts legend rows across the lines and then the markers, so that the markers' entries
  // continue below those of the lines.
  int k = 0;
  for (const series& s : lines) {
    // Colours go into the attributes without escaping; callers pass fixed colour codes.
    svg << "<polyline fill=\"none\" stroke=\"" << s.color << "\" stroke-width=\"2\""
        << (s.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
    for (const auto& [x, y] : s.points) svg << num(px(x)) << "," << num(py(y)) << " ";
    svg << "\"/>\n";
    // A polyline of one point paints nothing, so a dot stands in for it. Series such as the
    // pretrained model at epoch 0 are visible only because of this.
    if (s.points.size() == 1) {
      svg << "<circle cx=\"" << num(px(s.points[0].first)) << "\" cy=\"" << num(py(s.points[0].second))
          << "\" r=\"3\" fill=\"" << s.color << "\"/>\n";
    }
    // Legend rows are 22 pixels apart, at heights 46, 68, 90 and so on.
    const double ly = top + 10 + 22 * k++;
    svg << "<line x1=\"" << W - right + 12 << "\" y1=\"" << ly << "\" x2=\"" << W - right + 40 << "\" y2=\"" << ly
        << "\" stroke=\"" << s.color << "\" stroke-width=\"2\"" << (s.dashed ? " stroke-dasharray=\"6 4\"" : "")
        << "/>\n";
    svg << "<text x=\"" << W - right + 46 << "\" y=\"" << ly + 4 << "\" font-size=\"12\">" << html_escape(s.name)
        << "</text>\n";
  }
  // The markers last, over every line: a guide down to the epoch axis and a
  // large dot with a white ring, so that no curve hides them.
  for (const chart_marker& m : markers) {
    svg << "<g class=\"marker\"><line x1=\"" << num(px(m.x)) << "\" y1=\"" << top << "\" x2=\"" << num(px(m.x))
        << "\" y2=\"" << H - bottom << "\" stroke=\"" << m.color
        << "\" stroke-width=\"1.5\" stroke-dasharray=\"3 3\"/>";
    svg << "<circle cx=\"" << num(px(m.x)) << "\" cy=\"" << num(py(m.y)) << "\" r=\"7\" fill=\"" << m.color
        << "\" stroke=\"#ffffff\" stroke-width=\"2.5\"/></g>\n";
    const double ly = top + 10 + 22 * k++;
    svg << "<circle cx=\"" << W - right + 26 << "\" cy=\"" << ly << "\" r=\"6\" fill=\"" << m.color << "\"/>\n";
    svg << "<text x=\"" << W - right + 46 << "\" y=\"" << ly + 4 << "\" font-size=\"12\">" << html_escape(m.name)
        << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

namespace {

// A confusion matrix with the class names (when known), each class's recall
// beside its row and the totals under it.
std::string confusion_table(const std::string& title, const std::vector<int>& truth, const std::vector<int>& predicted,
                            int C, const label_map& names) {
  // Indexed by true class, then predicted class, both shifted to start at 0.
  std::vector<std::vector<int>> m(static_cast<size_t>(C), std::vector<int>(static_cast<size_t>(C)));
  // Starts at 1, not 0, because the cell shading divides by it even when nothing was counted.
  int largest = 1;
  // `truth` and `predicted` must be equally long; report_inputs::confusion checks that before this
  // is called.
  for (size_t i = 0; i < truth.size(); ++i) {
    // Labels outside 1 to C are skipped, so they are missing from the row, column and overall
    // totals too.
    if (truth[i] >= 1 && truth[i] <= C && predicted[i] >= 1 && predicted[i] <= C) {
      largest = std::max(largest, ++m[truth[i] - 1][predicted[i] - 1]);
    }
  }
  auto name = [&](int c) {
    // Falls back to the bare number for a class the map does not cover; otherwise class 3 reads
    // like "3 (name)", with the name already escaped for the page.
    return names.empty() || c > names.size() ? std::to_string(c)
                                             : std::to_string(c) + " (" + html_escape(names.name_of(c)) + ")";
  };
  std::ostringstream t;
  t << "<table class=\"confusion\"><caption>" << html_escape(title) << "</caption>\n<tr><th>true \\ predicted"
    << (names.empty() ? "" : "<br>class (label)") << "</th>";
  for (int c = 1; c <= C; ++c) t << "<th>" << name(c) << "</th>";
  t << "<th>recall</th></tr>\n";
  std::vector<int> predicted_totals(static_cast<size_t>(C), 0);
  int correct = 0, total = 0;
  for (int r = 0; r < C; ++r) {
    t << "<tr><th>" << name(r + 1) << "</th>";
    int row_total = 0;
    for (int c = 0; c < C; ++c) {
      const double share = static_cast<double>(m[r][c]) / largest;
      // Blue stays at 255 while red and green fade. A count of 0 is white, half the largest count
      // gives 178, and the largest gives 100.
      const int shade = static_cast<int>(std::lround(255 - 155 * share));
      t << "<td style=\"background:rgb(" << shade << "," << shade << ",255)\">" << m[r][c] << "</td>";
      row_total += m[r][c];
      predicted_totals[c] += m[r][c];
    }
    correct += m[r][r];
    total += row_total;
    // A class without test items shows "-" in place of a division by zero. With 8 of 10 items
    // right, the cell reads "80.0 % of 10".
    t << "<td>" << (row_total > 0 ? num(100.0 * m[r][r] / row_total) + " %" : std::string("-")) << " of " << row_total
      << "</td></tr>\n";
  }
  t << "<tr><th>total</th>";
  for (int c = 0; c < C; ++c) t << "<td>" << predicted_totals[c] << "</td>";
  // The corner cell is the overall accuracy over the counted items, since `correct` summed the
  // diagonal.
  t << "<td>" << (total > 0 ? num(100.0 * correct / total) + " %" : std::string("-")) << " of " << total
    << "</td></tr>\n</table>\n";
  return t.str();
}

// One evaluation of the test set: its line of the report and the answers of
// both rules (empty when the prediction label files do not hold it).
struct test_answers {
  // Points into report.lines of the same report_inputs. That vector must not grow after this is
  // set, and a copy of the inputs would still point into the original.
  const accuracy_line* line = nullptr;
  std::vector<int> by_probability, by_energy;
};

// Everything the page shows, read from the output directory and, when given,
// the run configuration.
struct report_inputs {
  fs::path dir;
  accuracy_report report;
  std::vector<validation_record> validation;
  std::optional<chosen_epoch> choice;                               // the epoch chosen on the validation share
  std::optional<int> best_epoch;                                    // its epoch
  validation_criterion criterion = validation_criterion::accuracy;  // its criterion
  std::vector<double> energies;                                     // mean energy per epoch
  std::string energy_source;                                        // the parameter file they came from
  std::vector<int> truth;                                           // test labels
  test_answers last, chosen;                                        // the last evaluation, and that of the chosen model
  // Settled in read_inputs as the largest class seen or named, and at least 2; it sizes the
  // confusion matrices.
  int classes = 0;
  label_map names;
  std::string settings, architecture;  // the texts of the run configuration and the architecture file
  pretraining_log pretraining;
  rule_preference preference;  // the rule to trust, and why
  // The chosen model with modalities absent: its test accuracy and pictures
  // of completed test items; or why there is none.
  std::optional<absent_evaluation> absent;
  // Filled in on each path that leaves `absent` empty; absent_section prints it as the reason.
  std::string absent_note;
  conversion_record record;  // the data's conversion, when recorded beside the test labels
  bool pictures = false;     // the record says the features are pixels, and fits the architecture
  // The chosen model is the best validation epoch's (best_parameters.csv);
  // without a validation share, the last epoch's (final_parameters.csv).
  bool chosen_by_validation() const { return best_epoch.has_value() && chosen.line != nullptr; }
  // The matrices need both rules' answers to match the labels in count. Missing labels, or answers
  // that could not be found, make this false.
  bool confusion(const test_answers& t) const {
    return !truth.empty() && truth.size() == t.by_probability.size() && truth.size() == t.by_energy.size();
  }
};

// Finds and reads the predictions that belong to one accuracy line. A null line stands for an
// epoch the report does not hold and gives empty answers.
test_answers answers_of(const fs::path& dir, const accuracy_line* line) {
  test_answers t;
  t.line = line;
  if (line == nullptr) return t;
  // The evaluation's own files when the run kept only the chosen and the last epoch's.
  const answers_place by_probability = test_answers_place(dir.string(), "prob", line->epoch, line->evaluation);
  const answers_place by_energy = test_answers_place(dir.string(), "energy", line->epoch, line->evaluation);
  t.by_probability = read_label_line(by_probability.path, by_probability.line);
  t.by_energy = read_label_line(by_energy.path, by_energy.line);
  return t;
}

// The conversion recorded beside the test labels, when it records images
// that fit the architecture's modalities.
bool read_pictured_record(report_inputs& in, const std::string& labels_path, const architecture& arch) {
  std::error_code ec;
  const fs::path path = fs::path(labels_path).parent_path() / conversion_record_name;
  // The error_code form makes an unreadable path count as no record instead of throwing.
  if (labels_path.empty() || !fs::is_regular_file(path, ec)) return false;
  try {
    in.record = read_conversion_record(path.string());
  } catch (const tool_error&) {
    // Pictures are an extra: a record that can not be read costs the pictures, not the report.
    return false;
  }
  // On a mismatch the record stays in `in.record` although the answer is false; read_absent still
  // takes class names from it.
  if (!in.record.images() || static_cast<int>(in.record.modalities.size()) != arch.modalities) return false;
  for (int m = 0; m < arch.modalities; ++m) {
    // Each modality must have as many columns as the model has inputs for it, or values would be
    // painted at the wrong pixels.
    if (static_cast<int>(in.record.modalities[m].size()) != arch.visible_nodes[m]) return false;
  }
  return true;
}

// The chosen model (the last one without a validation share) on the test
// set with modalities absent.
void read_absent(report_inputs& in, absent_evaluation_inputs model, const std::string& labels_path) {
  // The choice follows best_epoch, so the parameters evaluated here belong to the model the
  // headline names.
  const fs::path parameters = in.dir / (in.best_epoch ? best_parameters_name : final_parameters_name);
  std::error_code ec;
  if (!fs::is_regular_file(parameters, ec)) {
    in.absent_note = "the chosen model's parameters (" + parameters.string() + ") are not written yet";
    return;
  }
  model.parameters = parameters.string();
  // The configuration's class count takes precedence. The fallback needs in.classes and in.truth,
  // so read_inputs has to settle those before it calls this.
  if (model.classes <= 0) model.classes = in.classes;
  model.truth = in.truth;
  try {
    const architecture arch = read_checked_architecture(model.architecture);
    // With a single modality, nothing would be left to predict from once it is absent.
    if (arch.modalities < 2) {
      in.absent_note = "the model has one modality";
      return;
    }
    // Has to run before the evaluation, because the number of items to keep as pictures depends on
    // it.
    in.pictures = read_pictured_record(in, labels_path, arch);
    // Names from a label map are kept; the record's classes only fill a gap.
    if (in.names.empty() && !in.record.classes.empty()) in.names = in.record.classes;
    model.picture_items = in.pictures ? 10 : 0;
    in.absent = evaluate_absent(model);
  } catch (const tool_error& e) {
    // A failed evaluation becomes a note on the page, and the rest of the report is still written.
    in.absent_note = e.what();
  }
}

// Collects everything the report shows. The order matters: the run comes first, then the
// configuration that may supply the label path, the labels, the answers, the class count and
// names, and last the evaluation with absent modalities, which uses them all.
report_inputs read_inputs(const report_options& o) {
  report_inputs in;
  std::error_code ec;
  if (!fs::is_directory(o.output_dir, ec)) fail_tool("output directory " + o.output_dir + " does not exist");
  in.dir = o.output_dir;
  run_reading run = read_run(o.output_dir, configured_plan(o.configuration));
  in.report = std::move(run.accuracy);
  // From here on at least one accuracy line exists; the front() and back() calls throughout the
  // report depend on it.
  if (in.report.lines.empty()) {
    fail_tool((in.dir / accuracy_report_name).string() + " is missing or empty: no epoch has been evaluated yet");
  }
  in.validation = std::move(run.validation);
  in.pretraining = read_pretraining_log((in.dir / pretraining_log_name).string());
  in.choice = run.chosen;
  // Without a chosen epoch, best_epoch stays empty, and that is what the rest of the report tests
  // for.
  if (in.choice) {
    in.best_epoch = in.choice->epoch;
    in.criterion = in.choice->criterion;
  }

  // Epoch energies: from the final parameters, else from the newest checkpoint.
  if (fs::exists(in.dir / final_parameters_name)) {
    in.energy_source = (in.dir / final_parameters_name).string();
  } else if (!run.checkpoints.empty()) {
    in.energy_source = (in.dir / checkpoint_parameters.of(run.newest_checkpoint())).string();
  }
  // With neither final parameters nor a checkpoint, the source stays empty and the page says that
  // there are no energies yet.
  if (!in.energy_source.empty()) in.energies = read_epoch_energies(in.energy_source);

  in.preference = preferred_rule(in.choice);

  // The settings, and the true test labels for the confusion matrices.
  std::string labels_path = o.test_labels;
  absent_evaluation_inputs model;
  if (!o.configuration.empty()) {
    // process_input_file wants a stream to write to; what it writes there is not used.
    std::ostringstream echo;
    try {
      const run_configuration r = process_input_file(o.configuration, echo);
      // A label path given as an option wins over the one in the configuration.
      if (labels_path.empty()) labels_path = resolve_from(o.run_dir, r.test_label_file);
      // The page shows the file's own text, not the parsed values.
      in.settings = read_file_or_fail(o.configuration, "run configuration", run_configuration_bounds);
      const std::string architecture = resolve_from(o.run_dir, r.architecture_file);
      // A missing architecture file is no error: model.architecture stays empty, and the absent
      // section later explains what it needs.
      if (fs::is_regular_file(architecture, ec)) {
        in.architecture = read_file_or_fail(architecture, "architecture file", architecture_file_bounds);
        model.architecture = architecture;
      }
      model.run_dir = o.run_dir;
      model.rule = r.training_rule.value_or("specified");
      model.classes = r.number_of_classes;
    } catch (const fatal_error& e) {
      // Rethrown as a tool error with the configuration's path in front, so that the message tells
      // which file was at fault.
      fail_tool("run configuration " + o.configuration + ": " + std::string(e.what()));
    }
  }
  if (!labels_path.empty()) {
    try {
      in.truth = read_true_labels(labels_path);
    } catch (const fatal_error& e) {
      fail_tool(e);
    }
  }
  // The predictions of the last complete evaluation line of the report
  // (while an evaluation is being appended, the label files may hold one
  // more) and of the chosen epoch's line.
  in.last = answers_of(in.dir, &in.report.lines.back());
  const accuracy_line* chosen = &in.report.lines.back();
  // A chosen epoch without an accuracy line leaves `chosen` null. The loop does not stop at the
  // first match, so if an epoch has several lines the last one counts.
  if (in.best_epoch) {
    chosen = nullptr;
    for (const accuracy_line& a : in.report.lines) {
      if (a.epoch == *in.best_epoch) chosen = &a;
    }
  }
  // When both are the same line, the answers are copied, not read from the files a second time.
  // The equal line pointers later tell the report to show that evaluation once.
  in.chosen = chosen == in.last.line ? in.last : answers_of(in.dir, chosen);
  in.classes = 2;  // a classification has two classes at least
  for (const std::vector<int>* labels : {&in.truth, &in.last.by_probability, &in.last.by_energy}) {
    // Classes are numbered from 1, so the largest label is the count: labels up to 7 make 7
    // classes.
    for (int l : *labels) in.classes = std::max(in.classes, l);
  }
  // Class names: the label map given, else the one `zornak convert` left
  // beside the label file.
  std::string map_path = o.label_map;
  if (map_path.empty() && !labels_path.empty()) {
    const fs::path beside = fs::path(labels_path).parent_path() / "label_map.csv";
    if (fs::is_regular_file(beside, ec)) map_path = beside.string();
  }
  if (!map_path.empty()) in.names = read_label_map(map_path);
  // A named class that occurs in no test item still gets its row and column: labels up to 2 with a
  // map of 4 names give 4 classes.
  in.classes = std::max(in.classes, in.names.size());
  // The three cases go from a deliberate omission to missing files to the evaluation itself; the
  // first two only leave a note.
  if (o.skip_absent) {
    in.absent_note = "left out (--no-absent)";
  } else if (model.architecture.empty()) {
    in.absent_note = "it needs the run configuration (--config) and its architecture file";
  } else {
    read_absent(in, model, labels_path);
  }
  return in;
}

// The validation record of the chosen epoch; null when the report has none.
const validation_record* chosen_record(const report_inputs& in) {
  // The pointer leads into in.choice, so it is valid as long as the inputs are.
  return in.choice && in.choice->record ? &*in.choice->record : nullptr;
}

// How the run chose the model that best_parameters.csv holds, in the words
// of the report's headline: "by validation cross-entropy 0.388900".
std::string choice_criterion(const report_inputs& in) {
  const validation_record* chosen = chosen_record(in);
  // The criterion is known but its value is not, so only its name is given. Both results begin
  // with "by ", which answer_section cuts off by length.
  if (chosen == nullptr) {
    return std::string("by validation ") +
           (in.criterion == validation_criterion::accuracy ? "accuracy" : "cross-entropy");
  }
  return "by " + criterion_text(in.criterion, *chosen);
}

// The epochs that share the chosen epoch's validation result by its
// criterion, when more than it does: the choice was a tie, the first won.
std::vector<int> tied_epochs(const report_inputs& in) {
  std::vector<int> tied;
  const validation_record* chosen = chosen_record(in);
  if (chosen == nullptr) return tied;
  for (const validation_record& v : in.validation) {
    // Two results tie when neither is better than the other under the same criterion, so the
    // comparison's own idea of better applies here too.
    if (!better_validation(v, *chosen, in.criterion) && !better_validation(*chosen, v, in.criterion)) {
      tied.push_back(v.epoch);
    }
  }
  // The chosen epoch ties with itself, so a list of one is no tie.
  if (tied.size() < 2) tied.clear();
  return tied;
}

// "5, 6, 7, 8 and 12 more"
std::string epoch_list(const std::vector<int>& epochs) {
  std::string text;
  const size_t shown = std::min<size_t>(epochs.size(), 8);
  for (size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + std::to_string(epochs[k]);
  // Nine epochs give the first eight and "and 1 more".
  if (epochs.size() > shown) text += " and " + std::to_string(epochs.size() - shown) + " more";
  return text;
}

// The failed classifications of one evaluation of the test set, one line each.
std::string classification_warnings(const report_inputs& in, const test_answers& t, const std::string& which) {
  std::string text;
  // Both rules go through the same steps; the pairs hold pointers, so the answers are not copied
  // into the list.
  for (const auto& [rule, answers] : {std::pair{"probability", &t.by_probability}, std::pair{"energy", &t.by_energy}}) {
    if (answers->empty()) continue;
    // Labels that do not match the answers in count are replaced by an empty vector, so that items
    // are not compared with the wrong labels.
    const std::vector<int> truth = in.truth.size() == answers->size() ? in.truth : std::vector<int>{};
    const std::string trouble = failed_classification(spread_of(truth, *answers, in.classes));
    if (!trouble.empty()) {
      // The "warning: " at the start and the line break at the end are what headline_notes and
      // summary_table use to split the text again.
      text += "warning: " + which + " classification of the test set by " + rule + " " + trouble + "\n";
    }
  }
  return text;
}

// Whether training after epoch 0 did not help: the validation share chose
// the pretrained model, or (without one) no later epoch classified the test
// set better by either rule.
bool training_did_not_help(const report_inputs& in) {
  // With a validation share, its choice alone decides, and the test accuracies are not consulted.
  if (in.best_epoch) return *in.best_epoch == 0;
  const accuracy_line& first = in.report.lines.front();
  // The comparison needs a line for epoch 0 and at least one later one; otherwise nothing is
  // claimed.
  if (first.epoch != 0 || in.report.lines.size() < 2) return false;
  return std::all_of(in.report.lines.begin() + 1, in.report.lines.end(), [&](const accuracy_line& a) {
    // Equal accuracy counts as no help, while one later epoch that is better by a single rule is
    // enough to make the answer false.
    return a.test_probability <= first.test_probability && a.test_energy <= first.test_energy;
  });
}

// "by probability", "by energy"
std::string rule_words(class_rule rule) { return std::string("by ") + class_rule_name(rule); }

// The rule to trust, where its answers are, and why.
std::string rule_line(const report_inputs& in) {
  // This line starts with two blanks but not with "  note: ", so headline_notes leaves it out and
  // answer_section words the rule itself.
  return std::string("  rule to use: ") + rule_words(in.preference.rule) +
         " (zornak predict's predicted column follows it; the run's predicted_test_" +
         (in.preference.rule == class_rule::probability ? "prob" : "energy") +
         "_labels files): " + in.preference.reason + "\n";
}

// The headline: the model the run chose, its test accuracy by both rules.
std::string headline(const report_inputs& in) {
  // Every statement goes on a line of its own. Notes must start with "  note: " and warnings with
  // "warning: ", because headline_notes recognises them by these words.
  std::ostringstream h;
  const auto accuracies = [](const accuracy_line& a) {
    return "test " + fixed6(a.test_probability) + " % by probability, " + fixed6(a.test_energy) + " % by energy";
  };
  // Two shapes of headline: a model picked on the validation share, or simply the last epoch when
  // there was none. In the first, the test accuracy may be unavailable while the choice itself is
  // known.
  if (in.best_epoch) {
    h << "chosen model (epoch " << *in.best_epoch << ", " << choice_criterion(in) << "): ";
    if (in.chosen.line != nullptr) {
      h << accuracies(*in.chosen.line) << "\n";
    } else {
      h << "its test accuracy is not in " << accuracy_report_name << "\n";
    }
    h << rule_line(in);
    h << "  its parameters: " << chosen_parameters_text(in.dir.string());
    if (const validation_record* v = chosen_record(in)) {
      h << "; validation " << fixed6(v->accuracy_by_probability()) << " % by probability (" << v->correct_by_probability
        << " of " << v->samples << ")";
    }
    h << "\n";
    // tied_epochs returns an empty list when the choice was clear, and then no note is written.
    if (const std::vector<int> tied = tied_epochs(in); !tied.empty()) {
      h << "  note: a tie: " << tied.size() << " epochs (" << epoch_list(tied)
        << ") share that validation result and the first was chosen: the validation share does not tell them "
           "apart\n";
    }
  } else {
    const accuracy_line& last = in.report.lines.back();
    h << "final model (epoch " << last.epoch << ", no validation share to choose by): " << accuracies(last) << "\n";
    h << rule_line(in);
  }
  if (training_did_not_help(in)) {
    h << "  note: training after epoch 0 did not help: "
      << (in.best_epoch ? "the validation share chose the pretrained model of epoch 0"
                        : "no later epoch classified the test set better than the pretrained model of epoch 0")
      << "\n";
  }
  // Covers the chosen evaluation only; summary_text adds the last epoch's warnings when that is a
  // different one.
  h << classification_warnings(in, in.chosen, in.best_epoch ? "the chosen model's" : "the final model's");
  return h.str();
}

// The epochs the report holds, as ranges: "0 to 100", or "0 to 28, 30 to
// 100 (epoch 29 has no record)" when records are missing.
std::string evaluated_epochs(const std::vector<accuracy_line>& lines) {
  // The set sorts the epochs and drops repeats, which the search for consecutive runs needs.
  std::set<int> epochs;
  for (const accuracy_line& line : lines) epochs.insert(line.epoch);
  std::string ranges, missing;
  int missing_count = 0;
  // Each pass takes one unbroken run from k to last. Epochs 0, 1, 2, 5, 6 give "0 to 2, 5 to 6
  // (epochs 3 to 4 have no record)".
  for (auto k = epochs.begin(); k != epochs.end();) {
    auto last = k;
    while (std::next(last) != epochs.end() && *std::next(last) == *last + 1) ++last;
    ranges += (ranges.empty() ? "" : ", ") + std::to_string(*k) + " to " + std::to_string(*last);
    k = std::next(last);
    if (k == epochs.end()) break;
    // The gap lies between the end of this run and the start of the next; the break above
    // guarantees that there is a next one.
    const int from = *last + 1, to = *k - 1;
    missing += (missing.empty() ? "" : ", ") + std::to_string(from) + (from == to ? "" : " to " + std::to_string(to));
    missing_count += to - from + 1;
  }
  if (missing.empty()) return ranges;
  return ranges + " (" + (missing_count == 1 ? "epoch " : "epochs ") + missing +
         (missing_count == 1 ? " has" : " have") + " no record)";
}

// Builds the text printed to the terminal. It shows six decimals where the page shows two, and it
// lists gaps in the evaluated epochs.
std::string summary_text(const report_inputs& in) {
  const accuracy_line& last = in.report.lines.back();
  std::ostringstream summary;
  summary << headline(in);
  summary << "epochs evaluated: " << evaluated_epochs(in.report.lines);
  if (in.report.training_time_ms) {
    summary << "; training time " << num(static_cast<double>(*in.report.training_time_ms) / 1000.0) << " s";
  }
  summary << "\n";
  // The training set's accuracy is that of the newest epoch that classified
  // it (with -E not every epoch does).
  const accuracy_line* trained = last_training_line(in.report);
  // The pointer to member lets one lambda serve both rules. When no epoch classified the training
  // set, it gives "-".
  const auto training = [&](double accuracy_line::*percent) {
    return trained == nullptr ? std::string("-") : fixed6(trained->*percent) + " %";
  };
  summary << "last epoch " << last.epoch << " (training"
          << (trained != nullptr && trained != &last ? " at epoch " + std::to_string(trained->epoch) : "")
          << " / test):\n";
  summary << "  by probability: " << training(&accuracy_line::train_probability) << " / "
          << fixed6(last.test_probability) << " %\n";
  summary << "  by energy:      " << training(&accuracy_line::train_energy) << " / " << fixed6(last.test_energy)
          << " %\n";
  // The headline has already warned about the chosen evaluation, so the same warnings are not
  // repeated when the last one is identical.
  if (in.chosen.line != in.last.line) summary << classification_warnings(in, in.last, "the last epoch's");
  if (!in.validation.empty()) {
    const validation_record& v = in.validation.back();
    summary << "validation, epoch " << v.epoch << ": " << fixed6(v.accuracy_by_probability()) << " % by probability, "
            << fixed6(v.accuracy_by_energy()) << " % by energy\n";
  }
  return summary.str();
}

// The chosen epoch's marker: one colour no curve has.
constexpr const char* chosen_color = "#e0007a";

// Accuracy per epoch on an axis fitted to it, with epoch 0 (the pretrained
// model), the epoch of the highest test accuracy and, over everything, the
// chosen epoch marked.
std::string accuracy_chart(const report_inputs& in) {
  // The order is fixed, as the loop fills the curves by index: test in 0 and 1, training in 2 and
  // 3. A colour stands for a rule, and dashes stand for training.
  std::vector<series> lines = {
      {"test, probability", "#1f77b4", false, {}},
      {"test, energy", "#d62728", false, {}},
      {"training, probability", "#1f77b4", true, {}},
      {"training, energy", "#d62728", true, {}},
  };
  for (const accuracy_line& a : in.report.lines) {
    lines[0].points.push_back({a.epoch, a.test_probability});
    lines[1].points.push_back({a.epoch, a.test_energy});
    // The training curves join the epochs that classified the training set.
    if (!a.training_classified) continue;
    lines[2].points.push_back({a.epoch, a.train_probability});
    lines[3].points.push_back({a.epoch, a.train_energy});
  }
  const accuracy_line& first = in.report.lines.front();
  if (first.epoch == 0)
    lines.push_back({"epoch 0 (pretrained), test", "#7f7f7f", false, {{0, first.test_probability}}});
  const accuracy_line* best = find_best_test_lines(in.report).by_probability;
  // A curve of one point, which line_chart draws as a dot. The highest accuracy is looked up by
  // probability alone; the report has at least one line, so there is a best one.
  lines.push_back({"highest test accuracy, epoch " + std::to_string(best->epoch) + " (hindsight)",
                   "#2ca02c",
                   false,
                   {{best->epoch, best->test_probability}}});
  std::vector<chart_marker> markers;
  // Without a choice on the validation share, or without its accuracy line, nothing is marked.
  if (in.chosen_by_validation()) {
    const accuracy_line& chosen = *in.chosen.line;
    // The height is taken from the preferred rule, so that the dot lies on the curve the reader is
    // told to use.
    markers.push_back({"chosen model, epoch " + std::to_string(chosen.epoch) + ", " + rule_words(in.preference.rule),
                       chosen_color, static_cast<double>(chosen.epoch),
                       in.preference.rule == class_rule::probability ? chosen.test_probability : chosen.test_energy});
  }
  return line_chart("Accuracy per epoch", "accuracy (%)", lines, NAN, NAN, markers);
}

// Draws the validation accuracy by both rules.
std::string validation_chart(const report_inputs& in) {
  std::vector<series> lines = {
      {"validation, probability", "#9467bd", false, {}},
      {"validation, energy", "#ff7f0e", false, {}},
  };
  for (const validation_record& v : in.validation) {
    lines[0].points.push_back({v.epoch, v.accuracy_by_probability()});
    lines[1].points.push_back({v.epoch, v.accuracy_by_energy()});
  }
  std::vector<chart_marker> markers;
  if (const validation_record* v = chosen_record(in)) {
    // This marker sits on the probability curve whichever rule is preferred.
    markers.push_back({"chosen epoch " + std::to_string(v->epoch), chosen_color, static_cast<double>(v->epoch),
                       v->accuracy_by_probability()});
  }
  // The axis starts from a top of 100 and fits its lower end to the data.
  return line_chart("Validation accuracy per epoch", "accuracy (%)", lines, NAN, 100, markers);
}

// The validation cross-entropy per epoch, the criterion the run chooses by
// unless told otherwise; empty when the records hold none.
std::string cross_entropy_chart(const report_inputs& in) {
  std::vector<series> lines = {
      {"validation cross-entropy, probability", "#9467bd", false, {}},
      {"validation cross-entropy, energy", "#ff7f0e", true, {}},
  };
  for (const validation_record& v : in.validation) {
    // A record may hold either value without the other, so each curve joins only the epochs that
    // have its own.
    if (v.cross_entropy) lines[0].points.push_back({v.epoch, *v.cross_entropy});
    if (v.cross_entropy_by_energy) lines[1].points.push_back({v.epoch, *v.cross_entropy_by_energy});
  }
  // The curve by probability decides: without it, there is no chart even if values by energy
  // exist, and page() leaves the section out.
  if (lines[0].points.empty()) return "";
  std::vector<chart_marker> markers;
  if (const validation_record* v = chosen_record(in); v != nullptr && v->cross_entropy) {
    markers.push_back(
        {"chosen epoch " + std::to_string(v->epoch), chosen_color, static_cast<double>(v->epoch), *v->cross_entropy});
  }
  // Zero is the starting lower bound, so small differences are seen against the full height of the
  // error.
  return line_chart("Validation cross-entropy per epoch", "cross-entropy", lines, 0, NAN, markers);
}

// The reconstruction error of every machine of the pretraining per epoch.
std::string pretraining_chart(const pretraining_log& log) {
  static const char* colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2"};
  std::vector<series> lines;
  for (const pretraining_epoch& e : log.epochs) {
    // A new curve starts whenever the name changes, which relies on the epochs of one machine
    // standing together in the log.
    if (lines.empty() || lines.back().name != e.machine) {
      // There are seven colours. The eighth machine takes the first colour again, but dashed, so
      // the two stay apart.
      lines.push_back({e.machine, colors[lines.size() % std::size(colors)], lines.size() >= std::size(colors), {}});
    }
    lines.back().points.push_back({e.epoch, e.error});
  }
  return line_chart("Pretraining: reconstruction error per epoch", "reconstruction error", lines, NAN, NAN);
}

// What a reader needs where a machine's reconstruction error rises: the
// machines whose last epoch ends above their lowest error, and what the
// error measures. Empty when none rises.
std::string rising_errors_text(const pretraining_log& log) {
  std::vector<std::string> rising;
  // Each pass covers one machine: k is its first entry, and end stops one past its last.
  for (size_t k = 0; k < log.epochs.size();) {
    size_t end = k;
    double lowest = log.epochs[k].error;
    int lowest_epoch = log.epochs[k].epoch;
    while (end < log.epochs.size() && log.epochs[end].machine == log.epochs[k].machine) {
      if (log.epochs[end].error < lowest) {
        lowest = log.epochs[end].error;
        lowest_epoch = log.epochs[end].epoch;
      }
      ++end;
    }
    const pretraining_epoch& last = log.epochs[end - 1];
    // Both limits must be passed. With a lowest error of 0.05, a final 0.0504 is within one
    // percent and ignored, while 0.052 is listed. The absolute limit keeps errors close to zero
    // from being reported over tiny changes.
    if (last.error > lowest * 1.01 && last.error - lowest > 1e-6) {
      rising.push_back(log.epochs[k].machine + " (lowest " + fixed6(lowest) + " at epoch " +
                       std::to_string(lowest_epoch) + ", " + fixed6(last.error) + " at epoch " +
                       std::to_string(last.epoch) + ")");
    }
    // `end` is past k by now, since the first entry matches its own name, so the loop moves on.
    k = end;
  }
  if (rising.empty()) return "";
  std::string list;
  for (size_t k = 0; k < rising.size(); ++k) list += (k ? "; " : "") + rising[k];
  return "<p class=\"note\">The reconstruction error rises for " + html_escape(list) +
         ". It measures how far a machine's one-step reconstruction of its input (down again from the hidden "
         "units it infers) lies from that input, not how well the model tells the classes apart. Its training "
         "does not minimise this error, and as the weights grow and the hidden units become more decided it "
         "may rise while the features, and the class accuracy after training, improve: the accuracy and "
         "validation curves above tell whether the model got better.</p>\n";
}

// The notes and warnings of the headline (a tie, training that did not
// help, a classification that fails), one paragraph each.
std::string headline_notes(const report_inputs& in) {
  // Reads the finished headline back line by line, so that the page and the terminal give the same
  // notes in the same words.
  std::string html;
  std::istringstream lines(headline(in));
  for (std::string line; std::getline(lines, line);) {
    const bool note = line.starts_with("  note: ");
    if (note || line.starts_with("warning: ")) {
      html += std::string("<p class=\"") + (note ? "note" : "warning") + "\">" +
              html_escape(line.substr(note ? 8 : 0)) + "</p>\n";
    }
  }
  return html;
}

// The answer first: the chosen model, the criterion that chose it and its
// value, the rule to use and why, and its test accuracy by that rule.
std::string answer_section(const report_inputs& in) {
  // The rule, the criterion and the validation record each come from the inputs as already
  // decided; nothing is judged anew here.
  std::ostringstream h;
  const accuracy_line* line = in.chosen.line;
  const bool by_probability = in.preference.rule == class_rule::probability;
  h << "<section id=\"answer\">\n<h2>The answer</h2>\n<table class=\"answer\">\n";
  if (in.best_epoch) {
    h << "<tr><th>Chosen model</th><td>epoch " << *in.best_epoch
      << " (its parameters: " << html_escape(chosen_parameters_text(in.dir.string())) << ")</td></tr>\n";
    // "by validation cross-entropy 0.388900": the criterion and its value.
    h << "<tr><th>Chosen by</th><td>" << html_escape(choice_criterion(in).substr(3)) << " ("
      << (in.criterion == validation_criterion::accuracy ? "highest" : "lowest") << " wins)</td></tr>\n";
  } else {
    const accuracy_line& last = in.report.lines.back();
    h << "<tr><th>Model</th><td>the final model, epoch " << last.epoch << " (" << final_parameters_name
      << "): no validation share to choose by</td></tr>\n";
  }
  h << "<tr><th>Rule to use</th><td><b>" << rule_words(in.preference.rule)
    << "</b>: the column <code>predicted</code> of <code>zornak predict</code> follows it, the files "
       "<code>predicted_test_"
    << (by_probability ? "prob" : "energy") << "_labels</code> of the run; why: " << html_escape(in.preference.reason)
    << "</td></tr>\n";
  h << "<tr><th>Test accuracy</th><td>";
  // The chosen epoch has no accuracy line, so the row says where the figure is absent instead of
  // showing another epoch's.
  if (line == nullptr) {
    h << "not in " << accuracy_report_name;
  } else {
    // The preferred rule's accuracy comes first and in bold; the other follows in brackets for
    // comparison.
    const double chosen = by_probability ? line->test_probability : line->test_energy;
    const double other = by_probability ? line->test_energy : line->test_probability;
    h << "<b>" << num(chosen, 2) << " %</b> " << rule_words(in.preference.rule) << " (" << num(other, 2) << " % "
      << rule_words(by_probability ? class_rule::energy : class_rule::probability)
      << "); the test set only reports, it chose nothing";
  }
  h << "</td></tr>\n";
  if (const validation_record* v = chosen_record(in)) {
    h << "<tr><th>Validation</th><td>" << num(v->accuracy_by_probability(), 2) << " % by probability ("
      << v->correct_by_probability << " of " << v->samples << "), " << num(v->accuracy_by_energy(), 2)
      << " % by energy";
    if (v->cross_entropy) h << "; cross-entropy " << fixed6(*v->cross_entropy);
    h << "</td></tr>\n";
  }
  h << "</table>\n" << headline_notes(in) << "</section>\n";
  return h.str();
}

// The run at a glance, as a table.
std::string summary_table(const report_inputs& in) {
  const accuracy_line& first = in.report.lines.front();
  const accuracy_line& last = in.report.lines.back();
  // Null when no epoch classified the training set; the cells then show "-".
  const accuracy_line* trained = last_training_line(in.report);
  const auto training = [&](double accuracy_line::*percent) {
    return trained == nullptr ? std::string("-") : num(trained->*percent, 2) + " %";
  };
  std::ostringstream t;
  // Only the first and last epoch are given here; gaps between them are listed in the text
  // summary.
  t << "<table class=\"summary\">\n<tr><th>Epochs evaluated</th><td colspan=\"2\">" << first.epoch << " to "
    << last.epoch;
  if (in.report.training_time_ms) {
    t << "; training time " << num(static_cast<double>(*in.report.training_time_ms) / 1000.0) << " s";
  }
  t << "</td></tr>\n<tr><th>Last epoch, " << last.epoch << "</th><th>training"
    << (trained != nullptr && trained != &last ? " (epoch " + std::to_string(trained->epoch) + ")" : "")
    << "</th><th>test</th></tr>\n";
  t << "<tr><th>by probability</th><td>" << training(&accuracy_line::train_probability) << "</td><td>"
    << num(last.test_probability, 2) << " %</td></tr>\n";
  t << "<tr><th>by energy</th><td>" << training(&accuracy_line::train_energy) << "</td><td>" << num(last.test_energy, 2)
    << " %</td></tr>\n";
  if (!in.validation.empty()) {
    const validation_record& v = in.validation.back();
    t << "<tr><th>Validation, epoch " << v.epoch << "</th><td colspan=\"2\">" << num(v.accuracy_by_probability(), 2)
      << " % by probability, " << num(v.accuracy_by_energy(), 2) << " % by energy";
    if (v.cross_entropy) t << "; cross-entropy " << fixed6(*v.cross_entropy);
    t << "</td></tr>\n";
  }
  t << "</table>\n";
  // The chosen model's warnings are already in the answer section, so only a different last
  // evaluation adds its own.
  if (in.chosen.line != in.last.line) {
    std::istringstream lines(classification_warnings(in, in.last, "the last epoch's"));
    for (std::string line; std::getline(lines, line);) t << "<p class=\"warning\">" << html_escape(line) << "</p>\n";
  }
  return t.str();
}

// "1 and 3"
std::string modality_list(const std::vector<int>& modalities) {
  std::string text;
  for (size_t k = 0; k < modalities.size(); ++k) {
    // The last item is joined by "and", the ones before it by commas: 1, 2 and 4. A single
    // modality stands alone, because k == 0 is tested first.
    text += (k == 0 ? "" : k + 1 == modalities.size() ? " and " : ", ") + std::to_string(modalities[k]);
  }
  return text;
}

// One item as a picture: the features in column order are its pixels, row
// by row. Given values in grey, inferred ones in blue, values not given
// pale.
enum class pixel_kind : unsigned char { given, inferred, not_given };

// `values` and `kinds` need H * W entries each, in row order, and both sides must be at least 1.
std::string picture_svg(int H, int W, const std::vector<double>& values, const std::vector<pixel_kind>& kinds,
                        const std::string& title) {
  // The longer side aims at 84 pixels: 28 x 28 gets cells of 3, 8 x 8 cells of 10. An image of 100
  // rows would get 0, so 2 is the least.
  const int cell = std::max(2, 84 / std::max(H, W));
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W * cell + 2 << "\" height=\"" << H * cell + 2
      << "\" shape-rendering=\"crispEdges\"><title>" << html_escape(title) << "</title>"
      << "<rect x=\"0.5\" y=\"0.5\" width=\"" << W * cell + 1 << "\" height=\"" << H * cell + 1
      << "\" fill=\"#ffffff\" stroke=\"#999999\"/>";
  for (int p = 0; p < H * W; ++p) {
    const double v = std::clamp(values[static_cast<size_t>(p)], 0.0, 1.0);
    std::string fill;
    // The kind is tested before the value, so a pixel that was not given is pale whatever number
    // stands in its place.
    if (kinds[static_cast<size_t>(p)] == pixel_kind::not_given) {
      fill = "#f6e7b4";
    } else if (v * 255 >= 1) {
      // Blends from white towards the dark colour as v grows: v = 0 gives 255, v = 1 gives `dark`,
      // and 0.5 with dark 8 gives 132.
      const auto mix = [&](int dark) { return std::to_string(static_cast<int>(std::lround(255 - v * (255 - dark)))); };
      fill = kinds[static_cast<size_t>(p)] == pixel_kind::inferred
                 ? "rgb(" + mix(8) + "," + mix(48) + "," + mix(160) + ")"
                 : "rgb(" + mix(0) + "," + mix(0) + "," + mix(0) + ")";
    }
    // Pixels below one grey level are not drawn; the white background shows through and the page
    // stays smaller.
    if (fill.empty()) continue;
    // With W = 28 and cells of 3, pixel 30 is column 2 of row 1 and lands at x = 7, y = 4. The
    // leading 1 leaves room for the frame.
    svg << "<rect x=\"" << 1 + (p % W) * cell << "\" y=\"" << 1 + (p / W) * cell << "\" width=\"" << cell
        << "\" height=\"" << cell << "\" fill=\"" << fill << "\"/>";
  }
  svg << "</svg>";
  return svg.str();
}

// Test items with one modality absent: the bands given, the absent band as
// the model filled it in, and the true item.
std::string picture_strip(const report_inputs& in) {
  // Needs in.absent to be set and in.pictures to be true; absent_section checks both before it
  // calls this.
  const absent_evaluation& a = *in.absent;
  const conversion_record& r = in.record;
  const int H = r.image_height, W = r.image_width, M = a.modalities;
  std::vector<int> columns = r.features();
  // A pixel's number is the rank of its column among all feature columns, so that a label or id
  // column in between leaves no hole.
  std::sort(columns.begin(), columns.end());
  // The pixel of every modality's k-th value.
  std::vector<std::vector<int>> place(static_cast<size_t>(M));
  // With feature columns {1, 2, 3, 4}, column 3 has rank 2 and so is pixel 2.
  for (int m = 0; m < M; ++m) {
    for (int c : r.modalities[m]) {
      place[m].push_back(static_cast<int>(std::lower_bound(columns.begin(), columns.end(), c) - columns.begin()));
    }
  }
  std::ostringstream h;
  h << "<p>Test items as pictures (" << H << " x " << W
    << " pixels, as the model reads them: each modality rescaled per item): the bands given, the absent band as "
       "the model fills it in (blue; pale where not given) and the true item.</p>\n";
  for (int absent = 0; absent < M; ++absent) {
    // Modalities for which no values were generated get no strip.
    if (a.generated[absent].empty()) continue;
    h << "<h3>Modality " << absent + 1 << " absent</h3>\n<div class=\"strip\">\n";
    for (size_t k = 0; k < a.items.size(); ++k) {
      // Three versions of each item are built at once: as given, as filled in, and the true one.
      // The copies share the size of H * W.
      std::vector<double> given(static_cast<size_t>(H * W), 0.0), filled(given), truth(given);
      std::vector<pixel_kind> given_kinds(given.size(), pixel_kind::given), filled_kinds(given_kinds),
          truth_kinds(given_kinds);
      for (int m = 0; m < M; ++m) {
        for (size_t v = 0; v < place[m].size(); ++v) {
          const size_t p = static_cast<size_t>(place[m][v]);
          truth[p] = a.truth[m][k][v];
          if (m == absent) {
            // The value stays at 0, but the kind makes picture_svg paint it pale, so it can not be
            // taken for a dark or empty pixel.
            given_kinds[p] = pixel_kind::not_given;
            filled[p] = a.generated[m][k][v];
            filled_kinds[p] = pixel_kind::inferred;
          } else {
            given[p] = filled[p] = truth[p];
          }
        }
      }
      const int sample = a.items[k];
      // 0 stands for an unknown class. Labels are used only when there is one for each evaluated
      // item; otherwise the caption would name the wrong class.
      const int label = static_cast<int>(in.truth.size()) == a.samples ? in.truth[static_cast<size_t>(sample)] : 0;
      // Items are counted from 0 inside and from 1 for the reader.
      std::string caption = "test item " + std::to_string(sample + 1);
      if (label > 0) {
        caption += ", class " + std::to_string(label);
        if (!in.names.empty() && label <= in.names.size()) caption += " (" + in.names.name_of(label) + ")";
      }
      h << "<figure>" << picture_svg(H, W, given, given_kinds, "given")
        << picture_svg(H, W, filled, filled_kinds, "filled in") << picture_svg(H, W, truth, truth_kinds, "true")
        << "<figcaption>" << html_escape(caption) << "</figcaption></figure>\n";
    }
    h << "</div>\n";
  }
  return h.str();
}

// The chosen model's test accuracy with modalities absent, both rules,
// beside the complete case; and the picture strip.
std::string absent_section(const report_inputs& in) {
  std::ostringstream h;
  h << "<h2>Accuracy with modalities absent</h2>\n";
  // The reason left by read_inputs or read_absent takes the table's place.
  if (!in.absent) {
    h << "<p>Not computed: " << html_escape(in.absent_note) << ".</p>\n";
    return h.str();
  }
  const absent_evaluation& a = *in.absent;
  const auto percent = [&](int correct) {
    // 450 right of 500 items reads "90.00 %" with the count in small print.
    return num(100.0 * correct / a.samples, 2) + " % <small>(" + std::to_string(correct) + ")</small>";
  };
  const bool by_probability = in.preference.rule == class_rule::probability;
  h << "<table class=\"absent\">\n<caption>The chosen model on the " << a.samples
    << " test items, the absent modalities' values inferred (as <code>zornak predict --missing M</code> does)"
    << "</caption>\n<tr><th>modalities absent</th><th>" << (by_probability ? "<b>by probability</b>" : "by probability")
    << "</th><th>" << (by_probability ? "by energy" : "<b>by energy</b>") << "</th></tr>\n";
  for (const absent_accuracy& p : a.patterns) {
    h << "<tr><th>" << (p.absent.empty() ? "none (complete)" : modality_list(p.absent)) << "</th><td>"
      << percent(p.by_probability) << "</td><td>" << percent(p.by_energy) << "</td></tr>\n";
  }
  h << "</table>\n";
  // `pictures` may be true without a finished evaluation, but the early return above has already
  // handled that case.
  if (in.pictures) h << picture_strip(in);
  return h.str();
}

// Both confusion matrices of one evaluation, or why there are none.
std::string confusion_tables(const report_inputs& in, const test_answers& t) {
  // Otherwise two causes are told apart: no true labels at all, or labels and predictions that
  // differ in count.
  if (in.confusion(t)) {
    return confusion_table("by largest probability", in.truth, t.by_probability, in.classes, in.names) +
           confusion_table("by smallest energy", in.truth, t.by_energy, in.classes, in.names);
  }
  if (in.truth.empty()) return "<p>No true labels given (use --config or --test-labels).</p>\n";
  return "<p>The label file holds " + std::to_string(in.truth.size()) + " labels, the prediction files " +
         std::to_string(t.by_probability.size()) + ".</p>\n";
}

// Puts the page together as one string, with the answer first and the details after it. Sections
// whose data are missing are left out or say why.
std::string page(const report_options& o, const report_inputs& in) {
  // The run is named by the folder it ran in, not by its output folder's name.
  std::error_code ec;
  // Made absolute and normalised first, so that an output directory given as "." still yields real
  // folder names.
  const fs::path output = fs::weakly_canonical(fs::absolute(o.output_dir), ec);
  // For an output folder "out" inside "trial", the run is called "trial/out".
  const std::string run_name =
      (output.has_parent_path() ? output.parent_path().filename() / output.filename() : output.filename()).string();
  std::ostringstream html;
  // Styles are written inline, so the page needs no other file. The border of the answer table has
  // the same colour code as chosen_color, which ties it to the marker in the charts.
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Run report: "
       << html_escape(run_name) << "</title>\n<style>\n"
       << "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
       << "h1{font-size:22px}h2{font-size:18px;margin-top:28px}\n"
       << "pre{background:#f4f4f4;padding:10px}\n"
       << "table.confusion{border-collapse:collapse;margin:12px 24px 12px 0;display:inline-table}\n"
       << "table.confusion td,table.confusion th{border:1px solid #999;padding:4px 10px;text-align:right}\n"
       << "caption{font-weight:bold;padding:4px;text-align:left}\n"
       << "table.answer,table.summary,table.absent{border-collapse:collapse;margin:8px 0}\n"
       << "table.answer th,table.answer td,table.summary th,table.summary td,table.absent th,table.absent td"
          "{border:1px solid #bbb;padding:5px 10px;text-align:left;vertical-align:top}\n"
       << "table.answer th,table.summary th,table.absent th{background:#f4f4f4}\n"
       << "table.absent td{text-align:right}\n"
       << "table.answer{font-size:16px;border:2px solid #e0007a}\n"
       << "p.note{color:#444}p.warning{color:#a00000}\n"
       << "div.strip{display:flex;flex-wrap:wrap;gap:14px}\n"
       << "div.strip figure{margin:0}div.strip svg{margin-right:3px}\n"
       << "figcaption{font-size:12px;color:#444}\n</style>\n</head>\n<body>\n";
  html << "<h1>Run report: " << html_escape(run_name) << "</h1>\n";
  html << answer_section(in);
  html << "<h2>Summary</h2>\n" << summary_table(in);
  html << absent_section(in);
  html << "<h2>Accuracy per epoch</h2>\n" << accuracy_chart(in);
  html << "<p>The chosen model is marked over the curves (by the rule to use). The highest test accuracy is marked "
          "for the shape of the curve only: it is known in hindsight, and the test set chose nothing.</p>\n";
  if (!in.validation.empty()) {
    const std::string cross_entropy = cross_entropy_chart(in);
    // The accuracy chart below needs only validation records, but this one also needs
    // cross-entropy values in them.
    if (!cross_entropy.empty()) {
      html << "<h2>Validation cross-entropy per epoch</h2>\n" << cross_entropy;
      html << "<p>The cross-entropy of the validation share's true classes under the model's class "
              "probabilities, lower for a better model"
           << (in.best_epoch && in.criterion == validation_criterion::cross_entropy
                   ? ": the criterion that chose the model, by probability"
                   : "")
           << ".</p>\n";
    }
    html << "<h2>Validation accuracy per epoch</h2>\n" << validation_chart(in);
    if (in.best_epoch) {
      html << "<p>The chosen epoch is " << *in.best_epoch << " (" << html_escape(choice_criterion(in))
           << "); best_parameters.csv holds its parameters.</p>\n";
    }
  }
  html << "<h2>Mean energy per epoch</h2>\n";
  if (in.energies.empty()) {
    html << "<p>No epoch energies yet (they are stored in the checkpoints and in final_parameters.csv).</p>\n";
  } else {
    series e{"mean energy", "#2ca02c", false, {}};
    // The first stored energy belongs to epoch 1, so this curve has no point for epoch 0.
    for (size_t k = 0; k < in.energies.size(); ++k) e.points.push_back({static_cast<double>(k + 1), in.energies[k]});
    html << line_chart("Mean energy of the clamped training states", "energy", {e}, NAN, NAN);
    html << "<p>From " << html_escape(in.energy_source) << ".</p>\n";
  }
  if (!in.pretraining.epochs.empty()) {
    html << "<h2>Pretraining</h2>\n" << pretraining_chart(in.pretraining) << rising_errors_text(in.pretraining);
    if (!in.pretraining.class_fit.empty()) {
      html << "<p>The class layer was fitted " << html_escape(in.pretraining.class_fit) << ".</p>\n";
    }
  }
  if (in.chosen.line == nullptr) {
    // `line` is null only when a chosen epoch was looked for and not found, so best_epoch holds a
    // value here.
    html << "<h2>Confusion matrices of the chosen model</h2>\n<p>Epoch " << *in.best_epoch << " has no line in "
         << accuracy_report_name << ".</p>\n";
  } else {
    html << "<h2>Confusion matrices of the test set, " << (in.best_epoch ? "chosen model, " : "") << "epoch "
         << in.chosen.line->epoch << "</h2>\n"
         << confusion_tables(in, in.chosen);
  }
  // True as well when the chosen epoch has no line, so the last evaluation's matrices are then
  // shown in any case.
  if (in.chosen.line != in.last.line) {
    html << "<h2>Confusion matrices of the test set, last epoch " << in.last.line->epoch << "</h2>\n"
         << confusion_tables(in, in.last);
  }
  if (!in.settings.empty()) {
    html << "<h2>Settings</h2>\n<p>" << html_escape(o.configuration) << "</p>\n<pre>" << html_escape(in.settings)
         << "</pre>\n";
  }
  if (!in.architecture.empty()) html << "<h2>Architecture</h2>\n<pre>" << html_escape(in.architecture) << "</pre>\n";
  html << "</body>\n</html>\n";
  return html.str();
}

}  // namespace

// Reads, writes the page, then prints. Errors that are not turned into notes leave through an
// exception, so returning at all means success.
int run_report(const report_options& o, std::ostream& out) {
  const report_inputs in = read_inputs(o);
  const std::string summary = summary_text(in);
  const std::string html_path = o.html.empty() ? (in.dir / "report.html").string() : o.html;
  remove_stale_partials(html_path);  // what a killed report left
  // The whole page is built in memory before the write starts, and the summary is printed only
  // once the file is in place.
  if (!write_file_atomically(html_path, page(o, in))) fail_tool(html_path + " can not be written");
  out << summary;
  // Labels were given, yet the matrices of the last evaluation could not be built from them. The
  // reader of the terminal is told, because the page alone would show it.
  if (!in.confusion(in.last) && !in.truth.empty()) {
    out << "note: the true labels do not match the prediction files in count\n";
  }
  out << "report: " << html_path << "\n";
  return 0;
}

}  // namespace zornak::tool
