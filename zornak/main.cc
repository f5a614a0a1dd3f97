// zornak: the companion program of the three training programs. Converts a
// user's data, sets up and checks a run, predicts with a trained model, and
// reports how a run went.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/text_io.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/convert.h"
#include "zornak/init.h"
#include "zornak/predict.h"
#include "zornak/report.h"
#include "zornak/run.h"
#include "zornak/status.h"
#include "zornak/streamed_file.h"
#include "zornak/sweep.h"

namespace {

using namespace zornak::tool;

// Passed to the CLI::App in main as its description, so it heads the help of the program as a
// whole. The help of a single command starts from that command's own description instead.
constexpr const char* overview =
    "zornak: data conversion, run set-up, prediction and reports for the multimodal\n"
    "deep Boltzmann machine trained by master_zornak.\n\n"
    "A run from your own data:\n"
    "  zornak convert data.csv --label class --modality 1-15 --modality 16-30 --test-fraction 0.2 --scale minmax -o "
    "data\n"
    "  zornak init --data-dir data --run-dir run --link-programs\n"
    "  cd run && zornak check run_configuration.txt && zornak run run_configuration.txt\n"
    "  zornak report output --config run_configuration.txt\n"
    "  zornak predict -p output/best_parameters.csv -a architecture.txt --data-dir ../data --csv new.csv -o -\n"
    "Many runs over a grid of settings:\n"
    "  zornak sweep grid.txt --config run/run_configuration.txt -o sweep\n"
    "  zornak sweep run sweep --jobs 2    (or: zornak sweep slurm sweep --submit)\n"
    "  zornak sweep summary sweep\n";

// The help of one command (or of the program), whatever was selected.
std::string help_of(const CLI::App& command) {
  // Collects the words between the program name and the command, each with a leading space, so
  // that it can follow "zornak" directly and stays empty for the program itself.
  std::string name;
  // Walks from the command up to the root, putting each name in front. For the run command below
  // sweep, name goes from " run" to " sweep run". The root has no parent, so the loop stops there
  // without adding its name, and the usage line reads "zornak sweep run".
  for (const CLI::App* c = &command; c->get_parent() != nullptr; c = c->get_parent()) name = " " + c->get_name() + name;
  // Asks the formatter directly rather than calling command.help(), because CLI11's help() hands
  // over to a selected subcommand. Here the text has to describe exactly the command passed in.
  return command.get_formatter()->make_help(&command, "zornak" + name, CLI::AppFormatMode::Normal);
}

// Used for calls that are wrong in themselves: the message and the help of the command concerned
// go to standard error, and the status is 2. Errors raised while a command works end with status 1
// in run_command, so a script can tell the two apart.
int usage_failure(const CLI::App& command, const std::string& message) {
  std::cerr << "zornak: error: " << message << "\n\n" << help_of(command) << std::flush;
  return 2;
}

// One command: its subcommand, and what runs when the call chose it.
struct command {
  // Not owned: the subcommand belongs to the CLI::App it was added to, so the pointer is valid
  // only while the app in main lives. After parsing, it converts to true when the call selected
  // this subcommand.
  CLI::App* app;
  // Holds a shared pointer to the command's options, which keeps them alive after the add_
  // function that made them has returned.
  std::function<int()> run;
};

// The predictions on standard output (-) or in a file, the summary then on
// standard output. The file is written as the predictions come and put in
// place whole once they are complete: an error or a full disk leaves an
// earlier file as it was.
int predict_to_output(const predict_options& po) {
  // With the predictions on standard output, the summary goes to standard error, so that a program
  // reading the pipe gets nothing but predictions.
  if (po.output == "-") return run_predict(po, std::cout, std::cerr, std::cerr);
  zornak::remove_stale_partials(po.output);
  // Held back in memory until the file is in place. If run_predict throws or the file can not be
  // completed, no summary of predictions appears on standard output.
  std::ostringstream summary;
  streamed_file file(po.output);
  // A stream over the file's buffer, so run_predict writes to a file just as it writes to
  // std::cout. A failed write leaves its mark in the state of this stream, which is tested before
  // the commit.
  std::ostream predictions(&file);
  const int result = run_predict(po, predictions, summary, std::cerr);
  // The order matters: once a write has failed, the test stops at the stream's state and commit is
  // not called, so an incomplete file is not put in place. An exception from run_predict skips the
  // commit in the same way, while a returned status, whatever its value, does not.
  if (!predictions || !file.commit()) {
    // Caught in run_command, which prints it as one error line and ends with status 1.
    throw tool_error("the predictions file " + po.output + " can not be written (is the disk full?)");
  }
  // Flushed before the closing note on standard error, so that the two appear in this order when
  // both streams go to the same terminal.
  std::cout << summary.str() << std::flush;
  std::cerr << "predictions written to " << po.output << "\n";
  return result;
}

// zornak convert INPUT
command add_convert(CLI::App& parent) {
  // The pattern of all the add_ functions: CLI11 keeps references to the option fields and fills
  // them only when main parses the call, long after this function has returned. The options
  // therefore live on the heap, shared with the closure returned at the end. As a local variable
  // they would be gone by the time of parsing.
  auto options = std::make_shared<convert_options>();
  // A short name for binding the fields. It must not be captured in the returned closure, since a
  // reference would not keep the options alive.
  convert_options& o = *options;
  CLI::App* convert = parent.add_subcommand(
      "convert", "Convert a CSV/TSV/white-space table or idx files to sample files and label files");
  // A required option counts only when its own subcommand is selected, so calls of the other
  // commands do not need an input.
  convert->add_option("input", o.input, "Table (.csv, .tsv, text) or idx image file (optionally .gz)")->required();
  convert->add_option("--idx-labels", o.labels_input, "idx label file that goes with an idx image file");
  // A value outside the list makes the parser throw, so it ends in usage_failure with status 2
  // before run_convert is called. The other checks attached to options work in the same way.
  convert->add_option("--format", o.format, "Input format")
      ->check(CLI::IsMember({"auto", "csv", "tsv", "space", "idx"}));
  convert->add_option("--header", o.header, "Whether the first (non-skipped) line names the columns")
      ->check(CLI::IsMember({"auto", "yes", "no"}));
  convert->add_option("--skip-lines", o.skip_lines, "Lines to skip before the header or the data")
      ->check(CLI::NonNegativeNumber);
  convert->add_option("--label", o.label, "Label column: a name, a 1-based index, first, last or none");
  convert->add_option("--id", o.id,
                      "Identifier column (a name or a 1-based index): kept out of the features and written beside "
                      "each sample's original row number in <set>_rows.csv");
  convert->add_option("-m,--modality", o.modalities,
                      "Columns of one modality, 1-based ranges such as 1-15 or 2,4-9 or names a:b; "
                      "repeat once per modality (default: every column but the label, one modality)");
  // Both ends belong to the range: 0 means no split and 0.9 is the largest share. A value of 0.95
  // is refused while parsing, so at least a tenth is always left for training by the request.
  convert->add_option("--test-fraction", o.test_fraction, "Share of every class put into a test set (0: no split)")
      ->check(CLI::Range(0.0, 0.9));
  convert->add_option("--seed", o.seed, "Seed of the stratified split");
  convert->add_option("--scale", o.scale, "Per-feature scaling fitted on the training rows and saved as scaling.csv")
      ->check(CLI::IsMember({"none", "minmax"}));
  convert->add_option("--apply-scaling", o.apply_scaling, "Apply a saved scaling.csv (for new data)");
  convert->add_option("--label-map", o.label_map, "Use a saved label_map.csv (for new data)");
  convert->add_option("--limit", o.limit, "Keep only the first N rows (0: all)")->check(CLI::NonNegativeNumber);
  convert->add_option("-o,--out-dir", o.out_dir, "Directory for the files written (created when missing)");
  convert->add_option("--name", o.name, "File prefix when there is no split (<name>_modality1.txt, <name>_labels.txt)");
  // The number of pixels has to be read against the feature columns in their order: 28x28
  // describes 784 columns, of which the first 28 are the top row of the image.
  convert->add_option("--image-shape", o.image_shape,
                      "HxW: the features (every modality's columns, in column order) are the pixels of H x W "
                      "images, row by row; recorded so that the report draws test items (idx input: from its "
                      "header)");
  // Capturing the shared pointer by value is what keeps the options alive until the command runs.
  // The fields are read at that moment, so the closure sees the parsed values and not the defaults
  // present now.
  return {convert, [options] { return run_convert(*options, std::cout, std::cerr); }};
}

// zornak init
command add_init(CLI::App& parent) {
  auto options = std::make_shared<init_options>();
  init_options& o = *options;
  CLI::App* init =
      parent.add_subcommand("init", "Write an architecture file and a run configuration for converted data");
  init->add_option("-d,--data-dir", o.data_dir,
                   "Directory with train_modality<m>.txt, test_modality<m>.txt, train_labels.txt, test_labels.txt");
  init->add_option("--train", o.train, "Training sample files, one per modality (instead of --data-dir)");
  init->add_option("--test", o.test, "Test sample files, one per modality");
  init->add_option("--train-labels", o.train_labels, "Training label file (default: <data-dir>/train_labels.txt)");
  init->add_option("--test-labels", o.test_labels, "Test label file (default: <data-dir>/test_labels.txt)");
  init->add_option("-r,--run-dir", o.run_dir, "Directory where master_zornak will run (created when missing)");
  init->add_option("--output-path", o.output_path, "Output directory of the run, relative to the run directory");
  // Zero has to pass this check, because it is the value that asks for a size taken from the data;
  // only negative numbers are refused. The same holds for the other sizes here whose help gives 0
  // a meaning.
  init->add_option("--hidden", o.hidden, "Nodes of every modality-specific layer (0: from the data)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--joint", o.joint, "Nodes of the joint layer (0: from the hidden size)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--layers", o.layers, "Modality-specific layers per modality")->check(CLI::Range(1, 10));
  // Counts samples per class and not per batch: with 3 classes, a value of 2 gives batches of 6
  // samples.
  init->add_option("--batchwise-class-sample", o.batchwise_class_sample,
                   "Samples of every class in one batch (batch size: classes x this; 0: from the data, 2 or, on "
                   "large sets, batches of about 50)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--fantasy-particles", o.fantasy_particles, "Fantasy particles (0: the batch size)")
      ->check(CLI::NonNegativeNumber);
  // Unlike the sizes above, zero has no automatic meaning here, so the check demands a number
  // above zero.
  init->add_option("--steps", o.steps, "Mean-field steps")->check(CLI::PositiveNumber);
  init->add_option("--learning-rate", o.learning_rate, "Initial learning rate")->check(CLI::PositiveNumber);
  init->add_option("--discriminative-weight", o.discriminative_weight,
                   "Weight of the class gradient in the sampled rule")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  init->add_option("--momentum", o.momentum, "Momentum")->check(CLI::PositiveNumber);
  init->add_option("--weight-decay", o.weight_decay, "Weight decay (at least 0.000001)")->check(CLI::PositiveNumber);
  init->add_option("--pretrain-epochs", o.pretrain_epochs,
                   "Epochs of pretraining (0: from the data, 100 below 1000 training items, 50 from there)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--pretrain-batch", o.pretrain_batch,
                   "Rows of the pretraining's mini-batches (0: from the data, 20 from 20000 training items, the "
                   "pretraining's own 10 below)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--visible-type", o.visible_type,
                   "real: every sample row is rescaled by its own minimum and maximum; scaled: values already in "
                   "[0, 1] are taken as given; auto: scaled when the data folder holds convert's scaling.csv")
      ->check(CLI::IsMember({"auto", "real", "scaled"}));
  init->add_option("--rule", o.rule, "Training rule of the learning program")
      ->check(CLI::IsMember({"specified", "sampled"}));
  // The upper end lies just below a half, so 0.5 is refused and the share asked for is always
  // smaller than what remains for the batches.
  init->add_option("--validation-share", o.validation_share,
                   "Share of every class held out of the batches to choose the best epoch (default: 0.1 with the "
                   "sampled rule, or up to 0.4 where 0.1 holds fewer than 50 items or 5 of a class; 0 with the "
                   "specified rule)")
      ->check(CLI::Range(0.0, 0.4999999));
  init->add_option("--keep-epoch-files", o.keep_epoch_files,
                   "What the run keeps on disk: chosen_and_last (the default with the sampled rule), the newest "
                   "checkpoint and the prediction blocks of the chosen and the last epoch; or all, every checkpoint "
                   "until the end and every epoch's blocks")
      ->check(CLI::IsMember({"all", "chosen_and_last"}));
  init->add_option("--epochs", o.epochs, "The last epoch of the sampled rule, 10 to 100 (default 100)");
  init->add_option("--patience", o.patience,
                   "Stop once this many validated epochs did not improve on the best (0: none; default: 20 where "
                   "the validation share holds 25 or more of every class, none otherwise)");
  init->add_option("--train-evaluation-every", o.train_evaluation_every,
                   "Classify the training set only every n-th epoch (sampled rule; default: 10 from 20000 training "
                   "items, 1 below)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--seed", o.seed, "Seed of the sampled rule's chains and of the validation share (default 1)")
      ->check(CLI::NonNegativeNumber);
  init->add_flag("--link-programs", o.link_programs, "Link the three programs into the run directory");
  init->add_flag("-f,--force", o.force, "Replace existing architecture and configuration files");
  return {init, [options] { return run_init(*options, std::cout, std::cerr); }};
}

// zornak check CONFIG
command add_check(CLI::App& parent) {
  auto options = std::make_shared<check_options>();
  check_options& o = *options;
  CLI::App* check = parent.add_subcommand("check", "Check a run configuration and every file it names before a run");
  // Positional, so the file is given without an option name, as in "zornak check
  // run_configuration.txt".
  check->add_option("config", o.configuration, "Run configuration file")->required();
  check->add_option("-r,--run-dir", o.run_dir, "Directory where master_zornak will run (relative paths start there)");
  // The value returned by run_check becomes the exit status of the program, which is what lets
  // "zornak check ... && zornak run ..." stop at a check that returns a nonzero status.
  return {check, [options] { return run_check(*options, std::cout); }};
}

// zornak predict
command add_predict(CLI::App& parent) {
  auto options = std::make_shared<predict_options>();
  predict_options& o = *options;
  CLI::App* predict = parent.add_subcommand("predict", "Classify samples with a trained parameter file");
  predict
      ->add_option("-p,--parameters", o.parameters,
                   "final_parameters.csv, best_parameters.csv or a checkpoint parameters_epoch<e>.csv")
      ->required();
  predict->add_option("-a,--architecture", o.architecture, "The run's architecture file")->required();
  // The option pointers are kept because the rules between --samples, --csv and --data-dir can be
  // stated only once all three exist.
  CLI::Option* samples =
      predict->add_option("-i,--samples", o.samples,
                          "Sample files, one per modality in modality order (default: the architecture's test files)");
  CLI::Option* csv =
      predict->add_option("--csv", o.csv,
                          "Raw rows (a file, or - for standard input, gzipped or not) in the format of the data they "
                          "were converted from, their header's columns matched by name: converted as --data-dir's "
                          "conversion.txt records, instead of sample files; for data converted from idx images, "
                          "an idx image file or rows of pixel columns. Predicted block by block as they arrive");
  CLI::Option* data_dir = predict->add_option("-d,--data-dir", o.data_dir,
                                              "The data folder of zornak convert whose conversion --csv repeats");
  // Raw rows and sample files are two sources for the same input, so only one may be given. CLI11
  // applies an exclusion in both directions, whichever option comes first on the command line.
  csv->excludes(samples)->needs(data_dir);
  // A need, unlike an exclusion, works in one direction only, so the pair takes two calls.
  // Together they make --csv and --data-dir appear both or not at all: "-d data" alone is refused,
  // as is "--csv new.csv" alone.
  data_dir->needs(csv);
  predict->add_option("-r,--run-dir", o.run_directory, "Directory the architecture's relative sample paths start from");
  predict->add_option("-c,--classes", o.classes, "Number of classes (0: from the sample files' header)")
      ->check(CLI::NonNegativeNumber);
  predict->add_option("--label-map", o.label_map,
                      "label_map.csv of zornak convert: adds the original label names (with --csv: from the record)");
  predict->add_option("-o,--output", o.output, "CSV file of the predictions (-: standard output)");
  predict
      ->add_option("--rule", o.rule,
                   "The training rule of the run: its products give the numbers of its prediction files")
      ->check(CLI::IsMember({"specified", "sampled"}))
      ->capture_default_str();
  predict->add_option("--missing", o.missing,
                      "A modality (from 1) absent from every sample, inferred by the model; repeatable. Its sample "
                      "file may be left out (the others in modality order; -i - in its place does the same without "
                      "--missing); with --csv, a row without its columns "
                      "(by the header) or with all its fields empty lacks it too");
  CLI::Option* generate =
      predict->add_option("--generate", o.generate,
                          "Complete this modality (from 1): absent for the model, its inferred values written in "
                          "the sample-file format instead of the predictions, with their mean squared error "
                          "against the given values where there are any");
  CLI::Option* features =
      predict->add_option("--features", o.features,
                          "Write the values of this hidden layer instead of the predictions, one CSV line per "
                          "sample: joint<j> (from 1) or top<m>, the top layer of modality m");
  // Each of the two replaces the predictions with output of its own, and there is only one output
  // to write to.
  generate->excludes(features);
  predict
      ->add_option("--cycles", o.most_cycles,
                   "With absent modalities: the most cycles of up and down passes per sample")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // Zero is allowed and is the strictest setting: passes then stop early only when no absent value
  // moves at all, and otherwise the limit of --cycles ends them.
  predict
      ->add_option("--tolerance", o.tolerance,
                   "With absent modalities: a sample's passes stop once no absent value moves by more than this")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // Goes through predict_to_output instead of calling run_predict, since that is where the output
  // option decides which streams the predictions and the summary use.
  return {predict, [options] { return predict_to_output(*options); }};
}

// zornak report OUTPUT_DIR
command add_report(CLI::App& parent) {
  auto options = std::make_shared<report_options>();
  report_options& o = *options;
  CLI::App* report = parent.add_subcommand("report", "Write an HTML report of a run and print a summary");
  report->add_option("output_dir", o.output_dir, "Output directory of the run")->required();
  report->add_option("-o,--html", o.html, "HTML file to write (default: <output_dir>/report.html)");
  report->add_option("--test-labels", o.test_labels, "Test label file (or sample file) for the confusion matrix");
  report->add_option("--config", o.configuration, "Run configuration: its test_label_file gives the true labels");
  report->add_option("-r,--run-dir", o.run_dir, "Directory the configuration's relative paths start from");
  report->add_flag("--no-absent", o.skip_absent,
                   "Leave out the chosen model's test accuracy with modalities absent and the pictures of "
                   "completed test items (they classify the test set once per pattern of absent modalities)");
  report->add_option("--label-map", o.label_map,
                     "label_map.csv of zornak convert for the class names (default: the one beside the test labels)");
  return {report, [options] { return run_report(*options, std::cout); }};
}

// zornak run [CONFIG]
command add_run(CLI::App& parent) {
  auto options = std::make_shared<run_options>();
  run_options& o = *options;
  CLI::App* run = parent.add_subcommand(
      "run", "Run master_zornak with its output in a log, showing one line per epoch (a progress bar on a terminal)");
  // Not required, unlike the configuration of check: without it, the default in run_options
  // stands.
  run->add_option("config", o.configuration, "Run configuration file");
  run->add_option("-r,--run-dir", o.run_dir, "Directory where master_zornak runs (relative paths start there)");
  run->add_option("--log", o.log, "File of the master's output (default: log.txt in the output directory)");
  // Must be above zero, since this is the pause between two looks at the directory. The option of
  // the same name under sweep run accepts 0, where it turns the progress tables off.
  run->add_option("--interval", o.interval, "Seconds between looks at the output directory")
      ->check(CLI::PositiveNumber);
  run->add_flag("--show-test", o.show_test,
                "Also show the test accuracies on each epoch's line (choose by the validation share, never by these)");
  // The terminal test is made when the command runs, and on standard error rather than standard
  // output. Redirecting only standard output therefore keeps the value true, while "2> file" makes
  // it false.
  return {run, [options] { return run_master(*options, std::cout, std::cerr, isatty(STDERR_FILENO) == 1); }};
}

// zornak status OUTPUT_DIR
command add_status(CLI::App& parent) {
  auto options = std::make_shared<status_options>();
  status_options& o = *options;
  CLI::App* status = parent.add_subcommand("status", "Show how far a run is and how to resume it");
  status->add_option("output_dir", o.output_dir, "Output directory of the run")->required();
  status->add_option("--config", o.configuration, "Run configuration: gives the exact command to resume");
  status->add_option("-r,--run-dir", o.run_dir, "Directory where master_zornak runs");
  return {status, [options] { return run_status(*options, std::cout); }};
}

// zornak sweep run DIR
command add_sweep_run(CLI::App& parent) {
  auto options = std::make_shared<sweep_run_options>();
  sweep_run_options& o = *options;
  // The parent here is sweep, so this name does not collide with the run command of the program:
  // CLI11 needs names to differ only among the subcommands of one parent.
  CLI::App* sweep_run =
      parent.add_subcommand("run",
                            "Run a sweep's combinations here, N at a time; finished ones are skipped, "
                            "stopped ones resume from their newest checkpoint");
  sweep_run->add_option("dir", o.sweep_dir, "Sweep directory")->required();
  // Has to be above zero, also because the default of --threads divides the cores by it: 16 cores
  // with 2 jobs give every run 8 threads.
  sweep_run->add_option("-j,--jobs", o.jobs, "Runs at a time")->check(CLI::PositiveNumber);
  sweep_run->add_option("--task", o.task, "Run only combination N (1-based: a Slurm array task)")
      ->check(CLI::NonNegativeNumber);
  sweep_run
      ->add_option("--threads", o.threads,
                   "ZORNAK_THREADS of every run (0: the environment's, else the cores divided by --jobs)")
      ->check(CLI::NonNegativeNumber);
  sweep_run->add_option("--interval", o.interval, "Seconds between progress tables on standard error (0: none)")
      ->check(CLI::NonNegativeNumber);
  return {sweep_run, [options] { return run_sweep_run(*options, std::cout, std::cerr); }};
}

// zornak sweep slurm DIR
command add_sweep_slurm(CLI::App& parent) {
  auto options = std::make_shared<sweep_slurm_options>();
  sweep_slurm_options& o = *options;
  CLI::App* sweep_slurm = parent.add_subcommand(
      "slurm", "Write an sbatch array-job script (one task per combination) and, with --submit, submit it");
  sweep_slurm->add_option("dir", o.sweep_dir, "Sweep directory")->required();
  sweep_slurm->add_option("--job-name", o.job_name, "Job name");
  sweep_slurm->add_option("--time", o.time, "Time limit of every task");
  sweep_slurm->add_option("--mem", o.memory, "Memory of every task");
  sweep_slurm->add_option("--cpus-per-task", o.cpus_per_task, "CPUs of every task (its ZORNAK_THREADS)")
      ->check(CLI::PositiveNumber);
  sweep_slurm->add_option("--partition", o.partition, "Partition");
  sweep_slurm->add_option("--account", o.account, "Account");
  // Zero passes and lifts the limit, while --cpus-per-task above has no such special value and
  // must be positive.
  sweep_slurm->add_option("--max-parallel", o.max_parallel, "Tasks running at once (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  sweep_slurm->add_flag("--submit", o.submit, "Submit the script with sbatch");
  sweep_slurm->add_option("--sbatch", o.sbatch, "The sbatch program");
  return {sweep_slurm, [options] { return run_sweep_slurm(*options, std::cout, std::cerr); }};
}

// zornak sweep summary DIR
command add_sweep_summary(CLI::App& parent) {
  auto options = std::make_shared<sweep_summary_options>();
  sweep_summary_options& o = *options;
  CLI::App* sweep_summary = parent.add_subcommand(
      "summary", "One table of every combination: best and last test accuracy, best epochs, wall time, status");
  sweep_summary->add_option("dir", o.sweep_dir, "Sweep directory")->required();
  sweep_summary->add_option("--csv", o.csv, "CSV file to write (default: <dir>/summary.csv)");
  sweep_summary->add_option("--html", o.html, "HTML page to write (default: <dir>/summary.html)");
  return {sweep_summary, [options] { return run_sweep_summary(*options, std::cout); }};
}

// zornak sweep GRID --config BASE, with run, slurm and summary below it. The
// subcommands come first in the list: sweep itself is chosen with them.
void add_sweep(CLI::App& parent, std::vector<command>& commands) {
  auto options = std::make_shared<sweep_create_options>();
  sweep_create_options& o = *options;
  CLI::App* sweep = parent.add_subcommand(
      "sweep", "Runs over a grid of settings: make the folders (GRID), run them here or under Slurm, summarize");
  // None or one: "zornak sweep grid.txt" creates a sweep without any subcommand, and "zornak sweep
  // run DIR" selects one.
  sweep->require_subcommand(0, 1);
  // Not marked as required, because CLI11 would then demand it for "zornak sweep run DIR" as well;
  // the closure below checks it instead. Subcommand names are matched before positional values, so
  // a grid file named run, slurm or summary has to be given with a path, such as ./run.
  sweep->add_option("grid", o.grid,
                    "Grid file: one line per setting, a run configuration key and the values to try "
                    "(e.g. `learning_rate 0.002 0.01`)");
  sweep->add_option("-c,--config", o.configuration, "Base run configuration (every key the grid does not set)");
  sweep->add_option("-r,--run-dir", o.run_dir,
                    "Directory the base configuration's relative paths start from (default: its own directory)");
  sweep->add_option("-o,--out-dir", o.out_dir, "Sweep directory: one folder per combination");
  sweep->add_option("--programs", o.programs, "Directory of the three programs (default: beside zornak)");
  sweep->add_flag("-f,--force", o.force, "Rewrite the folders of an existing sweep (folders with results are kept)");
  commands.push_back(add_sweep_run(*sweep));
  commands.push_back(add_sweep_slurm(*sweep));
  commands.push_back(add_sweep_summary(*sweep));
  // Must stay behind the three pushes above. For "zornak sweep run DIR" both run and sweep count
  // as selected, and main takes the first match in the list; with sweep in front, it would
  // complain about a missing grid. The captured pointer stays valid because the app in main
  // outlives the list.
  commands.push_back({sweep, [options, sweep] {
                        // Reached only when none of the three subcommands was selected. A missing
                        // grid is treated as a wrong call, with the help of sweep and status 2.
                        if (options->grid.empty()) {
                          return usage_failure(*sweep, "a grid file or one of run, slurm, summary is needed");
                        }
                        if (options->configuration.empty()) {
                          return usage_failure(*sweep, "a base configuration is needed (--config)");
                        }
                        return run_sweep_create(*options, std::cout);
                      }});
}

// Parses the call; a status when it ends here (help, or a wrong call).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    // Fills the option fields bound by the add_ functions and applies their checks, but runs no
    // command. Every way for a call to end early arrives as an exception.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help and gives status 0. The help exceptions derive from ParseError in CLI11, so
    // their handlers have to come before it; otherwise asking for help would be reported as a
    // wrong call.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The usage of the (innermost) subcommand at fault, when there is one.
    const CLI::App* at_fault = &app;
    while (!at_fault->get_subcommands().empty()) at_fault = at_fault->get_subcommands().front();
    // Each level has at most one selected subcommand, so following the first one reaches the
    // innermost. For "zornak sweep run" without a directory, the walk goes from the program to
    // sweep to run, and the help shown is that of "zornak sweep run".
    return usage_failure(*at_fault, e.what());
  }
  // No status means that the call is well formed and main goes on to choose the command.
  return std::nullopt;
}

// zornak help [COMMAND]
int show_help(const CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    std::cout << help_of(app);
    return 0;
  }
  try {
    // Looks only among the direct subcommands of the program: "run" finds the top-level command,
    // and "slurm", which exists only below sweep, is not found. The lookup throws in that case,
    // before anything is printed.
    std::cout << help_of(*app.get_subcommand(topic));
    return 0;
  } catch (const CLI::OptionNotFound&) {
    // An unknown topic is a wrong call: the message is followed by the help of the whole program,
    // which lists the commands to choose from.
    return usage_failure(app, "no command `" + topic + "`");
  }
}

// Runs a command: an error of the command ends it with status 1 and one line
// on standard error.
int run_command(const std::function<int()>& run) {
  // The first matching handler wins, so the two specific error types stand before std::exception,
  // which takes the rest, such as a failed allocation or a file system error.
  try {
    return run();
  } catch (const tool_error& e) {
    // Whatever the command has already printed is written out before the error, so that the error
    // line comes last when both streams share a terminal or a log.
    std::cout << std::flush;
    std::cerr << "zornak: error: " << e.what() << "\n";
  } catch (const zornak::fatal_error& e) {
    std::cout << std::flush;
    // The text goes out as it stands, without the line end that the two other handlers add.
    std::cerr << "zornak: error: " << e.what();
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "zornak: error: " << e.what() << "\n";
  }
  // Reached only through one of the handlers; a command that returns gives its own status above.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the parsing and before any command can open a file, so its effect covers the
  // whole call.
  zornak::report_file_size_limit_as_write_error();
  CLI::App app{overview, "zornak"};
  // Has to precede the add_ functions: a subcommand copies these defaults from its parent when it
  // is created. With it, the help shows the initial value of each bound field as the option's
  // default.
  app.option_defaults()->always_capture_default();
  // The minimum of zero leaves a call without a command to the check further down, which words the
  // message itself. The maximum of one also lets "zornak help run" work: once help is selected,
  // run is no longer taken as a command and becomes the topic.
  app.require_subcommand(0, 1);
  // An option unknown to a subcommand is an error there and is not offered to its parent. "zornak
  // sweep run DIR --config x" is thus refused, instead of setting an option of sweep that run
  // would not look at.
  app.fallthrough(false);

  // Bound to the topic argument by reference, so it has to live in main until the call is parsed.
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Show the commands, or the options of one command");
  help->add_option("command", help_topic, "A command name");
  // The order sets how the commands are listed in the help. It does not affect the choice between
  // these seven, since at most one of them can be selected.
  std::vector<command> commands = {add_convert(app), add_init(app),   add_check(app), add_run(app),
                                   add_predict(app), add_report(app), add_status(app)};
  // Appends its commands in an order that does matter, with sweep itself behind its subcommands.
  add_sweep(app, commands);

  // A returned status may also be 0, after a request for help, so the test is whether there is a
  // status and not what its value is.
  if (const std::optional<int> status = parse(app, argc, argv)) return *status;
  // The help command has no entry in the list of commands, so it must be handled before the loop.
  if (*help) return show_help(app, help_topic);
  if (app.get_subcommands().empty()) return usage_failure(app, "a command is needed");
  // Takes the first selected entry. For "zornak sweep summary DIR", the entries of sweep's run and
  // slurm are passed over, summary matches, and the entry of sweep behind it is not reached. Every
  // subcommand except help has an entry, so a call that gets this far returns from within the
  // loop.
  for (const command& c : commands) {
    if (*c.app) return run_command(c.run);
  }
  return 0;
}
