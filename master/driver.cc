#include "master/driver.h"
#include "core/parent_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/batch_files.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/stage_commands.h"
#include "formats/validation_samples.h"

extern char** environ;

namespace zornak {

bool run_stage(const std::vector<std::string>& command, std::ostream& info,
               const std::vector<std::string>& environment_entries) {
  std::string line;
  for (const std::string& argument : command) line += (line.empty() ? "" : " ") + argument;
  info << line << "\n" << std::flush;
  std::cout << std::flush;

  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The stage ends with the master, however the master ends.
  std::vector<std::string> environment = child_environment(environment_entries);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child;
  const int spawn_error = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  int status;
  if (spawn_error != 0) {
    info << "ERROR the program " << command[0] << " could not be started: " << std::strerror(spawn_error) << "\n";
    status = 127 * 256;  // the status a shell gives a command it cannot run
  } else {
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  info << "Return code: " << status << "..\n" << std::flush;
  return status == 0;
}

namespace {

// Before anything is written: the learning program would refuse the output
// directory (a finished run, a fresh start beside checkpoints, a
// resume beside a newer pair), and pretraining must not replace the initial
// parameters of a run there. A finished run whose checkpoints a kill left
// behind is finished here: the line that says so, and nothing else is run.
std::string check_output_directory(const run_configuration& r) {
  const std::string& directory = r.output_path;
  if (std::string finished = finish_cut_short_cleanup(directory); !finished.empty()) return finished;
  refuse_starting_point_problem(
      directory, r.starting_epoch,
      {.finished_run = 39, .unfinished_run = 40, .newer_checkpoint = 41, .earlier_results = 47});
  return "";
}

// The training labels per class, with the validation share held out when
// the configuration has one (its samples listed in the output directory);
// returns the largest class's count. A resumed run must draw the samples it
// started with.
struct class_samples {
  std::vector<int> labels;
  std::vector<int> samples_per_class;
  int largest = 0;
};
// A resumed run is validated on the samples it started with: another share,
// seed or label file would mix two validation sets in one report and
// validate on samples the run has trained on.
[[noreturn]] void refuse_other_validation_samples(const run_configuration& r, const char* why) {
  fail(format_message(
      "48. ERROR validation_share %lf with rule_seed %llu draws other validation samples than the run in %s "
      "started with (%s): a resumed run keeps them; resume with the run's own validation_share, rule_seed and "
      "label file, or start again in another output directory..\n",
      r.share(), static_cast<unsigned long long>(r.seed()), r.output_path.c_str(), why));
}

class_samples read_class_samples(const run_configuration& r, bool resumed_run, std::ostream& info) {
  class_samples c;
  c.largest = obtain_samples_per_class(r.train_label_file, c.labels, c.samples_per_class, r.number_of_training_samples,
                                       r.number_of_classes);
  const std::string path = validation_samples_path(r);
  if (!(r.share() > 0)) {
    // A run validated on its share keeps it: resumed without one, it would
    // go on unvalidated (and the learning program refuses it only after the
    // batches are made again).
    if (resumed_run && file_digest(path)) refuse_other_validation_samples(r, "its validation_samples.csv lists others");
    return c;
  }
  // The validation share never enters a batch, so the pretraining and the
  // training never see it.
  const std::vector<int> held_out = take_validation_share(c.labels, r.number_of_classes, r.share(), r.seed());
  if (held_out.empty()) {
    fail(
        format_message("45. ERROR validation_share %lf takes no sample: every class of label file %s has one "
                       "sample..\n",
                       r.share(), r.train_label_file.c_str()));
  }
  const std::string list = format_validation_samples(held_out);
  if (resumed_run) {
    const std::optional<std::uint64_t> existing = file_digest(path);
    if (!existing || *existing != text_digest(list)) {
      refuse_other_validation_samples(r, existing ? "its validation_samples.csv lists others" : "it has none");
    }
  }
  if (!write_file_atomically(path, list)) {
    fail(format_message("46. ERROR validation sample file can not be written %s..\n", path.c_str()));
  }
  info << "validation samples: " << held_out.size() << ", held out of the batches..\n";
  c.largest = hold_out_samples(c.labels, c.samples_per_class, held_out);
  return c;
}

// The class sample file and the batch file of the samples; returns the batch
// file's path.
std::string write_batches(const run_configuration& r, const class_samples& c, std::ostream& info) {
  const auto matrix = obtain_class_sample_matrix(r.output_path + "/" + class_sample_file_name, c.labels,
                                                 c.samples_per_class, c.largest);
  // A batch takes no more samples of a class than the largest class holds,
  // and a run must be able to count its states (mean_count, an int). Both
  // keep the batch file to what the labels can fill.
  if (r.batchwise_class_sample > c.largest) {
    fail(
        format_message("36. ERROR batchwise_class_sample %d is larger than the largest class of label file %s (%d "
                       "samples)..\n",
                       r.batchwise_class_sample, r.train_label_file.c_str(), c.largest));
  }
  const int batches =
      static_cast<int>(std::ceil(static_cast<double>(c.largest) / static_cast<double>(r.batchwise_class_sample)));
  check_state_count(batches, r.batch_size, r.number_of_fantasy_particles, 37);
  info << "number of batches: " << batches << "..\n";
  const std::string batch_file = batch_file_path(r);
  segment_training_samples_into_batches(batch_file, matrix, c.samples_per_class, batches, r.batch_size,
                                        r.batchwise_class_sample);
  return batch_file;
}

// The pretraining (on a fresh start) and the learning program, one after the
// other.
void run_stages(const run_configuration& r, const std::string& batch_file,
                const std::vector<std::string>& stage_environment, std::ostream& info) {
  if (r.starting_epoch == 0 && !run_stage(pretraining_command(r, batch_file), info, stage_environment)) {
    fail("30. ERROR Greedy layerwise pretraining has exited abruptly..\n");
  }
  if (!run_stage(learning_command(r, batch_file), info, stage_environment))
    fail("2. ERROR Learning ZORNAK has exited abruptly..\n");
}

}  // namespace

int run_master(const std::string& configuration_path, std::ostream& info) {
  const run_configuration r = process_input_file(configuration_path, info);
  const bool stages_run = r.Model_type == "discriminative" && r.method == "MF_PMC";
  // The directory is the run's from before the first file is written (every
  // master writes the class sample and batch files there) to the end of the
  // last stage, which takes the lock over: a second master on it is refused
  // before it changes anything.
  const output_directory_lock lock(r.output_path);
  if (lock.busy()) {
    fail(
        format_message("38. ERROR output directory %s is in use by another run; wait for it to end or use another "
                       "output directory..\n",
                       r.output_path.c_str()));
  }
  std::vector<std::string> stage_environment;
  if (stages_run) {
    if (const std::string finished = check_output_directory(r); !finished.empty()) {
      info << finished;
      return 0;
    }
    if (std::string handed = lock.hand_down(); !handed.empty()) stage_environment.push_back(std::move(handed));
  }
  const class_samples samples = read_class_samples(r, stages_run && r.starting_epoch > 0, info);
  const std::string batch_file = write_batches(r, samples, info);
  if (stages_run) run_stages(r, batch_file, stage_environment, info);
  info << "Almost Done...\n";
  info << "Done.\n";
  return 0;
}

}  // namespace zornak
