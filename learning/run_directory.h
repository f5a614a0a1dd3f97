// The output directory of a learning run: one run at a time, finished runs
// and checkpoints recognised, temporaries of killed writes removed, and the
// report and prediction files kept to whole records of the epochs that the
// run's starting point has behind it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "inference/evaluation.h"

namespace zornak {

// Ends with message 62 when another run holds the lock of the directory.
void refuse_busy_directory(const output_directory_lock& lock, const std::string& directory);

// Ends with message 63 when the directory holds a finished run (both final
// files), with 65 when a fresh start (epoch 0) would begin over an unfinished
// run's checkpoints, with 81 when it would destroy an earlier run's results,
// and with 66 when a newer checkpoint than the one of starting_epoch exists.
void check_starting_point(const std::string& directory, int starting_epoch);

// Ends with message 83 when a resumed run would keep other files than the
// run did (keep_epoch_files, -K): prediction blocks in the appended files and
// in per-epoch files of one run would not say which block is which epoch's.
void check_kept_epoch_files(const std::string& directory, kept_epoch_files kept);

// Removes the per-epoch prediction files (-K chosen_and_last) of the epochs
// after the starting epoch; those of the starting epoch stay, and an
// evaluation made again replaces them whole.
void remove_later_epoch_prediction_files(const std::string& directory, int starting_epoch, std::ostream& info);

// Removes the temporaries ("NAME.partial.PID") of every process but this
// one: the caller holds the directory's lock, so they are what killed writes
// left behind, whether or not their pid runs again.
void remove_stale_temporaries(const std::string& directory, std::ostream& info);

// Cuts a report of "Epoch:k\t..." lines ("accuracy.ods", "validation.ods")
// back to its leading lines with k <= last_epoch (message 64 when it cannot
// be cut) and returns their count.
long long cut_back_report(const std::string& path, int last_epoch, std::ostream& info);

// Whether the whole records of a report of "Epoch:k\t..." lines, up to
// epoch, end with the record of epoch - 1: the evaluation of epoch, which
// follows it, was cut short.
bool report_ends_before(const std::string& path, int epoch);

// Cuts the report and the eight prediction files back to the records of the
// evaluations of epochs up to last_epoch (-1: none): the report keeps its
// leading "Epoch:k" lines with k <= last_epoch, every test prediction file as
// many whole records as the report kept, and every training prediction file
// as many as it kept lines that classified the training set (message 64 when
// a file cannot be cut). A record cut off by a kill or a full disk goes with
// it.
void cut_back_records(const evaluation_settings& files, int last_epoch, int training_samples, int test_samples,
                      std::ostream& info);

}  // namespace zornak
