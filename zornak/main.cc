// zornak: the companion program of the three training programs. Converts a
// user's data, sets up and checks a run, predicts with a trained model, and
// reports how a run went.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "learning/model/error.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/convert.h"
#include "zornak/init.h"
#include "zornak/predict.h"
#include "zornak/report.h"
#include "zornak/status.h"
#include "zornak/sweep.h"

namespace {

using namespace zornak::tool;

constexpr const char* overview =
    "zornak: data conversion, run set-up, prediction and reports for the multimodal\n"
    "deep Boltzmann machine trained by master_zornak.\n\n"
    "A run from your own data:\n"
    "  zornak convert data.csv --label class --modality 1-15 --modality 16-30 --test-fraction 0.2 --scale minmax -o "
    "data\n"
    "  zornak init --data-dir data --run-dir run --link-programs\n"
    "  cd run && zornak check run_configuration.txt && ./master_zornak run_configuration.txt\n"
    "  zornak report output --config run_configuration.txt\n"
    "  zornak predict -p output/final_parameters.csv -a architecture.txt -i new_modality1.txt -i new_modality2.txt\n"
    "Many runs over a grid of settings:\n"
    "  zornak sweep grid.txt --config run/run_configuration.txt -o sweep\n"
    "  zornak sweep run sweep --jobs 2    (or: zornak sweep slurm sweep --submit)\n"
    "  zornak sweep summary sweep\n";

// The help of one command (or of the program), whatever was selected.
std::string help_of(const CLI::App& command) {
  std::string name;
  for (const CLI::App* c = &command; c->get_parent() != nullptr; c = c->get_parent()) name = " " + c->get_name() + name;
  return command.get_formatter()->make_help(&command, "zornak" + name, CLI::AppFormatMode::Normal);
}

int usage_failure(const CLI::App& command, const std::string& message) {
  std::cerr << "zornak: error: " << message << "\n\n" << help_of(command) << std::flush;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{overview, "zornak"};
  app.option_defaults()->always_capture_default();
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  // help [command]
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Show the commands, or the options of one command");
  help->add_option("command", help_topic, "A command name");

  convert_options co;
  CLI::App* convert =
      app.add_subcommand("convert", "Convert a CSV/TSV/white-space table or idx files to sample files and label files");
  convert->add_option("input", co.input, "Table (.csv, .tsv, text) or idx image file (optionally .gz)")->required();
  convert->add_option("--idx-labels", co.labels_input, "idx label file that goes with an idx image file");
  convert->add_option("--format", co.format, "Input format")
      ->check(CLI::IsMember({"auto", "csv", "tsv", "space", "idx"}));
  convert->add_option("--header", co.header, "Whether the first (non-skipped) line names the columns")
      ->check(CLI::IsMember({"auto", "yes", "no"}));
  convert->add_option("--skip-lines", co.skip_lines, "Lines to skip before the header or the data")
      ->check(CLI::NonNegativeNumber);
  convert->add_option("--label", co.label, "Label column: a name, a 1-based index, first, last or none");
  convert->add_option("--id", co.id,
                      "Identifier column (a name or a 1-based index): kept out of the features and written beside "
                      "each sample's original row number in <set>_rows.csv");
  convert->add_option("-m,--modality", co.modalities,
                      "Columns of one modality, 1-based ranges such as 1-15 or 2,4-9 or names a:b; "
                      "repeat once per modality (default: every column but the label, one modality)");
  convert->add_option("--test-fraction", co.test_fraction, "Share of every class put into a test set (0: no split)")
      ->check(CLI::Range(0.0, 0.9));
  convert->add_option("--seed", co.seed, "Seed of the stratified split");
  convert->add_option("--scale", co.scale, "Per-feature scaling fitted on the training rows and saved as scaling.csv")
      ->check(CLI::IsMember({"none", "minmax"}));
  convert->add_option("--apply-scaling", co.apply_scaling, "Apply a saved scaling.csv (for new data)");
  convert->add_option("--label-map", co.label_map, "Use a saved label_map.csv (for new data)");
  convert->add_option("--limit", co.limit, "Keep only the first N rows (0: all)")->check(CLI::NonNegativeNumber);
  convert->add_option("-o,--out-dir", co.out_dir, "Directory for the files written (created when missing)");
  convert->add_option("--name", co.name,
                      "File prefix when there is no split (<name>_modality1.txt, <name>_labels.txt)");

  init_options io;
  CLI::App* init = app.add_subcommand("init", "Write an architecture file and a run configuration for converted data");
  init->add_option("-d,--data-dir", io.data_dir,
                   "Directory with train_modality<m>.txt, test_modality<m>.txt, train_labels.txt, test_labels.txt");
  init->add_option("--train", io.train, "Training sample files, one per modality (instead of --data-dir)");
  init->add_option("--test", io.test, "Test sample files, one per modality");
  init->add_option("--train-labels", io.train_labels, "Training label file (default: <data-dir>/train_labels.txt)");
  init->add_option("--test-labels", io.test_labels, "Test label file (default: <data-dir>/test_labels.txt)");
  init->add_option("-r,--run-dir", io.run_dir, "Directory where master_zornak will run (created when missing)");
  init->add_option("--output-path", io.output_path, "Output directory of the run, relative to the run directory");
  init->add_option("--hidden", io.hidden, "Nodes of every modality-specific layer (0: from the data)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--joint", io.joint, "Nodes of the joint layer (0: from the hidden size)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--layers", io.layers, "Modality-specific layers per modality")->check(CLI::Range(1, 10));
  init->add_option("--batchwise-class-sample", io.batchwise_class_sample,
                   "Samples of every class in one batch (batch size: classes x this)")
      ->check(CLI::PositiveNumber);
  init->add_option("--fantasy-particles", io.fantasy_particles, "Fantasy particles (0: the batch size)")
      ->check(CLI::NonNegativeNumber);
  init->add_option("--steps", io.steps, "Mean-field steps")->check(CLI::PositiveNumber);
  init->add_option("--learning-rate", io.learning_rate, "Initial learning rate")->check(CLI::PositiveNumber);
  init->add_option("--discriminative-weight", io.discriminative_weight,
                   "Weight of the class gradient in the sampled rule")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  init->add_option("--momentum", io.momentum, "Momentum")->check(CLI::PositiveNumber);
  init->add_option("--weight-decay", io.weight_decay, "Weight decay (at least 0.000001)")->check(CLI::PositiveNumber);
  init->add_option("--pretrain-epochs", io.pretrain_epochs, "Epochs of pretraining")->check(CLI::PositiveNumber);
  init->add_option("--rule", io.rule, "Training rule of the learning program")
      ->check(CLI::IsMember({"specified", "sampled"}));
  init->add_option("--validation-share", io.validation_share,
                   "Share of every class held out of the batches to choose the best epoch (default: 0.1 with the "
                   "sampled rule, 0 with the specified rule)")
      ->check(CLI::Range(0.0, 0.4999999));
  init->add_flag("--link-programs", io.link_programs, "Link the three programs into the run directory");
  init->add_flag("-f,--force", io.force, "Replace existing architecture and configuration files");

  check_options ko;
  CLI::App* check = app.add_subcommand("check", "Check a run configuration and every file it names before a run");
  check->add_option("config", ko.configuration, "Run configuration file")->required();
  check->add_option("-r,--run-dir", ko.run_dir, "Directory where master_zornak will run (relative paths start there)");

  predict_options po;
  CLI::App* predict = app.add_subcommand("predict", "Classify samples with a trained parameter file");
  predict
      ->add_option("-p,--parameters", po.parameters,
                   "final_parameters.csv, best_parameters.csv or a checkpoint parameters_epoch<e>.csv")
      ->required();
  predict->add_option("-a,--architecture", po.architecture, "The run's architecture file")->required();
  predict->add_option("-i,--samples", po.samples,
                      "Sample files, one per modality in modality order (default: the architecture's test files)");
  predict->add_option("-r,--run-dir", po.run_directory,
                      "Directory the architecture's relative sample paths start from");
  predict->add_option("-c,--classes", po.classes, "Number of classes (0: from the sample files' header)")
      ->check(CLI::NonNegativeNumber);
  predict->add_option("--label-map", po.label_map, "label_map.csv of zornak convert: adds the original label names");
  predict->add_option("-o,--output", po.output, "CSV file of the predictions (-: standard output)");

  report_options ro;
  CLI::App* report = app.add_subcommand("report", "Write an HTML report of a run and print a summary");
  report->add_option("output_dir", ro.output_dir, "Output directory of the run")->required();
  report->add_option("-o,--html", ro.html, "HTML file to write (default: <output_dir>/report.html)");
  report->add_option("--test-labels", ro.test_labels, "Test label file (or sample file) for the confusion matrix");
  report->add_option("--config", ro.configuration, "Run configuration: its test_label_file gives the true labels");
  report->add_option("-r,--run-dir", ro.run_dir, "Directory the configuration's relative paths start from");

  status_options so;
  CLI::App* status = app.add_subcommand("status", "Show how far a run is and how to resume it");
  status->add_option("output_dir", so.output_dir, "Output directory of the run")->required();
  status->add_option("--config", so.configuration, "Run configuration: gives the exact command to resume");
  status->add_option("-r,--run-dir", so.run_dir, "Directory where master_zornak runs");

  sweep_create_options wo;
  CLI::App* sweep = app.add_subcommand(
      "sweep", "Runs over a grid of settings: make the folders (GRID), run them here or under Slurm, summarize");
  sweep->require_subcommand(0, 1);
  sweep->add_option("grid", wo.grid,
                    "Grid file: one line per setting, a run configuration key and the values to try "
                    "(e.g. `learning_rate 0.002 0.01`)");
  sweep->add_option("-c,--config", wo.configuration, "Base run configuration (every key the grid does not set)");
  sweep->add_option("-r,--run-dir", wo.run_dir,
                    "Directory the base configuration's relative paths start from (default: its own directory)");
  sweep->add_option("-o,--out-dir", wo.out_dir, "Sweep directory: one folder per combination");
  sweep->add_option("--programs", wo.programs, "Directory of the three programs (default: beside zornak)");
  sweep->add_flag("-f,--force", wo.force, "Rewrite the folders of an existing sweep (folders with results are kept)");

  sweep_run_options wr;
  CLI::App* sweep_run =
      sweep->add_subcommand("run",
                            "Run a sweep's combinations here, N at a time; finished ones are skipped, "
                            "stopped ones resume from their newest checkpoint");
  sweep_run->add_option("dir", wr.sweep_dir, "Sweep directory")->required();
  sweep_run->add_option("-j,--jobs", wr.jobs, "Runs at a time")->check(CLI::PositiveNumber);
  sweep_run->add_option("--task", wr.task, "Run only combination N (1-based: a Slurm array task)")
      ->check(CLI::NonNegativeNumber);
  sweep_run
      ->add_option("--threads", wr.threads,
                   "ZORNAK_THREADS of every run (0: the environment's, else the cores divided by --jobs)")
      ->check(CLI::NonNegativeNumber);
  sweep_run->add_option("--interval", wr.interval, "Seconds between progress tables on standard error (0: none)")
      ->check(CLI::NonNegativeNumber);

  sweep_slurm_options wl;
  CLI::App* sweep_slurm = sweep->add_subcommand(
      "slurm", "Write an sbatch array-job script (one task per combination) and, with --submit, submit it");
  sweep_slurm->add_option("dir", wl.sweep_dir, "Sweep directory")->required();
  sweep_slurm->add_option("--job-name", wl.job_name, "Job name");
  sweep_slurm->add_option("--time", wl.time, "Time limit of every task");
  sweep_slurm->add_option("--mem", wl.memory, "Memory of every task");
  sweep_slurm->add_option("--cpus-per-task", wl.cpus_per_task, "CPUs of every task (its ZORNAK_THREADS)")
      ->check(CLI::PositiveNumber);
  sweep_slurm->add_option("--partition", wl.partition, "Partition");
  sweep_slurm->add_option("--account", wl.account, "Account");
  sweep_slurm->add_option("--max-parallel", wl.max_parallel, "Tasks running at once (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  sweep_slurm->add_flag("--submit", wl.submit, "Submit the script with sbatch");
  sweep_slurm->add_option("--sbatch", wl.sbatch, "The sbatch program");

  sweep_summary_options wy;
  CLI::App* sweep_summary = sweep->add_subcommand(
      "summary", "One table of every combination: best and last test accuracy, best epochs, wall time, status");
  sweep_summary->add_option("dir", wy.sweep_dir, "Sweep directory")->required();
  sweep_summary->add_option("--csv", wy.csv, "CSV file to write (default: <dir>/summary.csv)");
  sweep_summary->add_option("--html", wy.html, "HTML page to write (default: <dir>/summary.html)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The usage of the (innermost) subcommand at fault, when there is one.
    const CLI::App* at_fault = &app;
    while (!at_fault->get_subcommands().empty()) at_fault = at_fault->get_subcommands().front();
    return usage_failure(*at_fault, e.what());
  }

  if (*help) {
    if (help_topic.empty()) {
      std::cout << help_of(app);
      return 0;
    }
    try {
      std::cout << help_of(*app.get_subcommand(help_topic));
      return 0;
    } catch (const CLI::OptionNotFound&) {
      return usage_failure(app, "no command `" + help_topic + "`");
    }
  }
  if (app.get_subcommands().empty()) return usage_failure(app, "a command is needed");

  try {
    if (*convert) return run_convert(co, std::cout, std::cerr);
    if (*init) return run_init(io, std::cout, std::cerr);
    if (*check) return run_check(ko, std::cout);
    if (*predict) {
      if (po.output == "-") return run_predict(po, std::cout, std::cerr, std::cerr);
      std::ofstream file(po.output, std::ios::binary);
      if (!file) throw tool_error("the predictions file " + po.output + " can not be created");
      const int result = run_predict(po, file, std::cout, std::cerr);
      file.close();
      if (!file) throw tool_error("the predictions file " + po.output + " can not be written");
      std::cerr << "predictions written to " << po.output << "\n";
      return result;
    }
    if (*report) return run_report(ro, std::cout);
    if (*status) return run_status(so, std::cout);
    if (*sweep_run) return run_sweep_run(wr, std::cout, std::cerr);
    if (*sweep_slurm) return run_sweep_slurm(wl, std::cout, std::cerr);
    if (*sweep_summary) return run_sweep_summary(wy, std::cout);
    if (*sweep) {
      if (wo.grid.empty()) return usage_failure(*sweep, "a grid file or one of run, slurm, summary is needed");
      if (wo.configuration.empty()) return usage_failure(*sweep, "a base configuration is needed (--config)");
      return run_sweep_create(wo, std::cout);
    }
  } catch (const tool_error& e) {
    std::cout << std::flush;
    std::cerr << "zornak: error: " << e.what() << "\n";
    return 1;
  } catch (const zornak::fatal_error& e) {
    std::cout << std::flush;
    std::cerr << "zornak: error: " << e.what();
    return 1;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "zornak: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
