#include "learning/run_directory.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> file_names(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
  return names;
}

// Offset just after the first `lines` line ends of the file; the file's
// length when it has fewer.
long long offset_after_lines(const std::string& path, long long lines) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  long long offset = 0, seen = 0;
  char buffer[1 << 16];
  size_t got;
  while (seen < lines && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t i = 0; i < got && seen < lines; ++i) {
      ++offset;
      seen += buffer[i] == '\n';
    }
  }
  std::fclose(file);
  return offset;
}

void cut_file(const std::string& path, long long length, int last_epoch, std::ostream& info) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || static_cast<long long>(size) <= length) return;
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
    fail(format_message("64. ERROR output file %s can not be cut back to the records of epoch %d..\n", path.c_str(),
                        last_epoch));
  }
  info << path << " cut back from " << size << " to " << length << " bytes (the evaluations up to epoch " << last_epoch
       << ")\n";
}

// The leading whole "Epoch:k\t..." lines of a report with k <= last_epoch.
struct kept_records {
  long long lines = 0;
  long long training_lines = 0;  // of them, those whose first field is not "-": the training set was classified
  long long length = 0;          // the offset after them
  int last_epoch = -1;           // of the last of them; -1: none
};

kept_records report_records(const std::string& path, int last_epoch) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  kept_records kept;
  long long offset = 0;
  std::string line;
  int c;
  for (;;) {
    line.clear();
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      if (line.size() < 32) line.push_back(static_cast<char>(c));
      ++offset;
    }
    if (c == EOF) break;  // a line without its end is a record cut off
    ++offset;
    if (line.rfind("Epoch:", 0) != 0) break;
    int epoch = -1;
    const char* first = line.data() + 6;
    const auto [end, error] = std::from_chars(first, line.data() + line.size(), epoch);
    if (error != std::errc() || end == first || *end != '\t' || epoch > last_epoch) break;
    ++kept.lines;
    kept.last_epoch = epoch;
    kept.training_lines += std::string_view(end + 1, line.data() + line.size()).substr(0, 2) != "-\t";
    kept.length = offset;
  }
  std::fclose(file);
  return kept;
}

}  // namespace

void refuse_busy_directory(const output_directory_lock& lock, const std::string& directory) {
  if (lock.busy()) {
    fail(
        format_message("62. ERROR output directory %s is in use by another run; wait for it to end or use another "
                       "output directory..\n",
                       directory.c_str()));
  }
}

void check_starting_point(const std::string& directory, int starting_epoch) {
  refuse_starting_point_problem(
      directory, starting_epoch,
      {.finished_run = 63, .unfinished_run = 65, .newer_checkpoint = 66, .earlier_results = 81, .names_option = true});
}

void check_kept_epoch_files(const std::string& directory, kept_epoch_files kept) {
  std::error_code error;
  const auto appended = fs::file_size(fs::path(directory) / prediction_file_name("test", "prob", false), error);
  const bool holds_appended = !error && appended > 0;
  const bool holds_own = !epochs_with_prediction_files(directory).empty();
  const kept_epoch_files found = holds_own ? kept_epoch_files::chosen_and_last : kept_epoch_files::all;
  if ((holds_appended || holds_own) && found != kept) {
    fail(format_message(
        "83. ERROR output directory %s holds the prediction files of a run with -K %s: a resumed run keeps the files "
        "its run kept; resume with -K %s (keep_epoch_files %s), or start again in another output directory..\n",
        directory.c_str(), kept_epoch_files_name(found), kept_epoch_files_name(found), kept_epoch_files_name(found)));
  }
}

void remove_later_epoch_prediction_files(const std::string& directory, int starting_epoch, std::ostream& info) {
  const int removed = remove_epoch_prediction_files(directory, [&](int e) { return e > starting_epoch; });
  if (removed > 0) {
    info << "Removed " << removed << " prediction files of the evaluations after epoch " << starting_epoch << "\n";
  }
}

void remove_stale_temporaries(const std::string& directory, std::ostream& info) {
  for (const std::string& name : file_names(directory)) {
    long pid = 0;
    // The caller holds the directory's lock: no other process writes here,
    // so a temporary of any other pid (even one still alive, a zombie or a
    // reused pid) is a killed write's.
    if (!is_partial_file_name(name, pid) || pid == ::getpid()) continue;
    std::error_code error;
    if (fs::remove(directory + "/" + name, error)) info << "Removed the temporary " << name << " of a killed write\n";
  }
}

long long cut_back_report(const std::string& path, int last_epoch, std::ostream& info) {
  const kept_records report = report_records(path, last_epoch);
  cut_file(path, report.length, last_epoch, info);
  return report.lines;
}

bool report_ends_before(const std::string& path, int epoch) {
  return report_records(path, epoch).last_epoch == epoch - 1 && epoch > 0;
}

void cut_back_records(const evaluation_settings& files, int last_epoch, int training_samples, int test_samples,
                      std::ostream& info) {
  const kept_records report = report_records(files.report_path, last_epoch);
  cut_file(files.report_path, report.length, last_epoch, info);
  const auto cut_set = [&](const prediction_paths& paths, int samples, long long records) {
    // A values file holds per evaluation a line per sample and an empty
    // line; a labels file one line.
    const long long value_lines = records * (static_cast<long long>(samples) + 1);
    cut_file(paths.probability_values, offset_after_lines(paths.probability_values, value_lines), last_epoch, info);
    cut_file(paths.energy_values, offset_after_lines(paths.energy_values, value_lines), last_epoch, info);
    cut_file(paths.probability_labels, offset_after_lines(paths.probability_labels, records), last_epoch, info);
    cut_file(paths.energy_labels, offset_after_lines(paths.energy_labels, records), last_epoch, info);
  };
  // The training files hold a record only for the lines that classified the
  // training set.
  cut_set(files.train_paths, training_samples, report.training_lines);
  cut_set(files.test_paths, test_samples, report.lines);
}

}  // namespace zornak
