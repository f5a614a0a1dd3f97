// `zornak sweep GRID`: the grid file, its combinations and the folders made
// from them.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/architecture_file.h"
#include "formats/run_configuration.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

using rc = run_configuration;

// Whether a token names the key of that field.
bool is_key(const std::string& text, const key_field& field) { return text == key_of(field).name; }

// The keys whose values name files. folder_word shortens such a value to its stem, and
// combination_configuration rewrites it so that it still works from the combination's folder.
bool is_path_key(const std::string& key) {
  return is_key(key, &rc::architecture_file) || is_key(key, &rc::train_label_file) || is_key(key, &rc::test_label_file);
}

// A value as part of a folder name: a path by its file name without the
// extension, then every other character than [A-Za-z0-9.-] as '_'.
std::string folder_word(const std::string& key, const std::string& value) {
  // Only paths lose their extension: `data/train_a.txt` gives `train_a`, while a number such as
  // 0.01 has to stay whole, since stem() would cut it to `0`.
  std::string word = is_path_key(key) ? fs::path(value).stem().string() : value;
  for (char& c : word) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  // An empty word or one made only of dots gets a leading underscore, so `..` becomes `_..`.
  if (word.empty() || word.find_first_not_of('.') == std::string::npos) word = "_" + word;
  return word;
}

// Asks the system for the running executable, so the result depends neither on the working
// directory nor on how the command was typed. An unreadable link gives an empty path.
fs::path own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Key-value pairs of a configuration or architecture file, in order.
std::vector<std::pair<std::string, std::string>> read_pairs(const std::string& path, const char* what,
                                                            line_bounds bounds) {
  // Tokens are paired purely by position, so every value must be a single token. A last key
  // without a value is dropped, and an empty file gives no pairs.
  const std::vector<token> tokens = tokenize(read_file_or_fail(path, what, bounds));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < tokens.size(); i += 2) pairs.push_back({tokens[i].text, tokens[i + 1].text});
  return pairs;
}

// The counterpart of read_pairs: one pair per line with a single space between, in the given
// order. The spacing of the file the pairs came from is not kept.
std::string write_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) text += key + " " + value + "\n";
  return text;
}

// A grid file: a line per setting with its values; a sweep list: a line per
// combination (at most max_combinations) with its values.
constexpr line_bounds grid_file_bounds{64 << 10, 1 << 20};
constexpr line_bounds sweep_list_bounds{64 << 10, 32 << 20};

}  // namespace

std::vector<grid_axis> read_grid(const std::string& path) {
  const std::string content = read_file_or_fail(path, "grid file", grid_file_bounds);
  std::vector<grid_axis> axes;
  std::size_t combinations = 1;
  std::istringstream lines(content);
  std::string line;
  // Blank lines are counted too, so the number in a message is the one an editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    const size_t hash = line.find('#');
    // The cut comes before the line is split into words, so `batch_size 10 #20` holds the one
    // value 10, and no value can contain a `#`.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    grid_axis axis;
    if (!(words >> axis.key)) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (find_key(axis.key) == nullptr) {
      fail_tool(where + "`" + axis.key + "` is not a run configuration key");
    }
    // combination_configuration writes both keys after the grid's values, so values given here
    // would be lost without notice.
    if (is_key(axis.key, &rc::output_path) || is_key(axis.key, &rc::starting_epoch)) {
      fail_tool(where + "`" + axis.key + "` is set by the sweep (every combination has its own output directory)");
    }
    // Each axis is one column of the sweep list and one assignment in the configuration; with a
    // repeated key the later axis would overwrite the earlier one.
    for (const grid_axis& a : axes) {
      if (a.key == axis.key) fail_tool(where + "`" + axis.key + "` is given twice");
    }
    // Values are compared as text: 0.1 and 0.10 count as two values and make two combinations.
    std::set<std::string> seen;
    for (std::string value; words >> value;) {
      if (!seen.insert(value).second) fail_tool(where + "`" + axis.key + "` lists " + value + " twice");
      axis.values.push_back(value);
    }
    if (axis.values.empty()) fail_tool(where + "`" + axis.key + "` needs at least one value");
    combinations *= axis.values.size();  // at most max_combinations x values: no overflow
    // Checked after every line, which keeps the product small before the next multiplication and
    // lets the message name the line that crosses the limit: 200 values and then 60 make 12000, so
    // the second line fails.
    if (combinations > max_combinations) {
      fail_tool(where + "the grid has " + std::to_string(combinations) +
                " combinations up to this line, more than the " + std::to_string(max_combinations) +
                " a sweep holds; split it into several sweeps");
    }
    axes.push_back(std::move(axis));
  }
  if (axes.empty()) fail_tool(path + ": no settings (lines such as `learning_rate 0.002 0.01`)");
  return axes;
}

// Grows the list one axis at a time, so values[k] of a combination belongs to axes[k]. For axes
// {1, 2} and {x, y}, the single empty start becomes {1}, {2} and then {1,x}, {1,y}, {2,x}, {2,y}.
// The start must hold that one empty combination: from an empty list nothing would ever grow.
std::vector<std::vector<std::string>> grid_combinations(const std::vector<grid_axis>& axes) {
  std::vector<std::vector<std::string>> combinations = {{}};
  for (const grid_axis& axis : axes) {
    std::vector<std::vector<std::string>> longer;
    for (const std::vector<std::string>& c : combinations) {
      for (const std::string& value : axis.values) {
        longer.push_back(c);
        longer.back().push_back(value);
      }
    }
    combinations = std::move(longer);
  }
  return combinations;
}

std::string combination_folder(int index, const std::vector<grid_axis>& axes, const std::vector<std::string>& values) {
  std::string number = std::to_string(index);
  // Pads to three digits, so 7 becomes `007` and folders sort by name in grid order up to 999;
  // 1000 and above keep their own length.
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  std::string name = number;
  for (size_t k = 0; k < axes.size(); ++k) {
    // Settings that are the same in every combination do not tell folders apart.
    if (axes[k].values.size() == 1 && axes.size() > 1) continue;
    // With learning_rate 0.002 and 0.01 beside a setting of one value, the second combination is
    // `002_learning_rate-0.01`. When several axes all have one value, the name is the number
    // alone.
    name += "_" + axes[k].key + "-" + folder_word(axes[k].key, values[k]);
  }
  return name;
}

// Reads back what run_sweep_create writes: a header naming the keys, then one line per
// combination. Any malformed line fails the whole read, so a caller never gets part of a list.
sweep_manifest read_manifest(const std::string& sweep_dir) {
  const std::string path = (fs::path(sweep_dir) / manifest_name).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) fail_tool(sweep_dir + " is not a sweep directory: " + path + " is missing");
  std::istringstream lines(read_file_or_fail(path, "sweep list", sweep_list_bounds));
  sweep_manifest m;
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    std::vector<std::string> fields = split(line, '\t');
    // Empty keys mean that the header is still to come, so the first line that is not empty is
    // taken as the header.
    if (m.keys.empty()) {
      if (fields.empty() || fields[0] != "folder") fail_tool(path + ":1: expected the header `folder<TAB>key...`");
      m.keys.assign(fields.begin() + 1, fields.end());
      continue;
    }
    // The folder comes before the values: a list with two keys needs three fields on every line.
    if (fields.size() != m.keys.size() + 1) {
      fail_tool(path + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) + " fields, expected " +
                std::to_string(m.keys.size() + 1));
    }
    // An entry has to be one plain name directly inside the sweep directory; a slash, `.` or `..`
    // would lead somewhere else.
    const std::string folder = fields[0];
    if (folder.empty() || folder.find('/') != std::string::npos || folder == "." || folder == "..")
      fail_tool(path + ":" + std::to_string(number) + ": `" + folder + "` is not a folder name");
    m.entries.push_back({folder, std::vector<std::string>(fields.begin() + 1, fields.end())});
  }
  if (m.entries.empty()) fail_tool(path + " lists no combination");
  return m;
}

namespace {

using key_values = std::vector<std::pair<std::string, std::string>>;

// What every combination starts from.
struct sweep_base {
  fs::path run_dir;  // where the base's relative paths start
  key_values pairs;  // the base configuration's keys and values, in its order
  // Fantasy particles as many as the batch has samples stay so when a grid
  // changes the batch.
  bool particles_follow_batch = false;
  fs::path programs;  // the directory of the three programs
};

// Gathers and checks what all combinations share. It runs before run_sweep_create makes any
// directory, so a bad base leaves nothing behind.
sweep_base read_base(const sweep_create_options& o, const std::vector<grid_axis>& axes) {
  if (o.configuration.empty()) fail_tool("a base run configuration is needed (--config)");
  sweep_base base;
  // By default relative paths start at the configuration's own directory, not at the working
  // directory.
  base.run_dir = o.run_dir.empty() ? fs::absolute(o.configuration).parent_path() : fs::absolute(o.run_dir);
  // A value of several words (a path holding a space) in check's words: the
  // master's message would only name the key after it.
  const configuration_reading reading = read_every_problem(
      o.configuration, read_file_or_fail(o.configuration, "run configuration", run_configuration_bounds));
  for (const configuration_problem& p : reading.problems) {
    if (p.what == configuration_problem::kind::spaced_value)
      fail_tool("base configuration " + problem_line(p, reading));
  }
  // The parsed values serve only the particle comparison below, and the echoed text is not shown.
  // The pairs are read from the file separately, so a key that the base leaves out stays out of
  // them.
  std::ostringstream echo;
  run_configuration values;
  try {
    values = process_input_file(o.configuration, echo);
  } catch (const fatal_error& e) {
    fail_tool("base configuration " + o.configuration + ": " + std::string(e.what()));
  }
  base.pairs = read_pairs(o.configuration, "run configuration", run_configuration_bounds);
  // A base with batch size 100 and 100 particles follows the batch; one with 100 and 50 keeps its
  // 50. A grid that lists the particles itself takes precedence.
  base.particles_follow_batch = values.number_of_fantasy_particles == values.batch_size &&
                                std::none_of(axes.begin(), axes.end(), [](const grid_axis& a) {
                                  return is_key(a.key, &rc::number_of_fantasy_particles);
                                });
  // A given directory is made absolute because it becomes the target of links inside the folders,
  // and a relative target would be looked up from the link's place.
  base.programs = o.programs.empty() ? own_directory() : fs::absolute(o.programs);
  for (const char* program : program_names) {
    if (!fs::exists(base.programs / program))
      fail_tool(std::string(program) + " is not in " + base.programs.string() + " (give --programs)");
  }
  return base;
}

// The configuration of one combination in its folder: the base with the
// grid's values, paths as seen from the folder, its own output directory.
// architecture_source: the base's architecture file, which the folder gets a
// copy of.
key_values combination_configuration(const sweep_base& base, const std::vector<grid_axis>& axes,
                                     const std::vector<std::string>& values, const fs::path& folder,
                                     std::string& architecture_source) {
  key_values pairs = base.pairs;
  // An optional key that the base does not name goes after the others.
  auto set = [&](const std::string& key, const std::string& value) {
    // The loop does not stop at the first match, so a key that occurs twice in the base gets the
    // new value in both places.
    bool found = false;
    for (auto& [k, v] : pairs) {
      if (k == key) {
        v = value;
        found = true;
      }
    }
    if (!found) pairs.push_back({key, value});
  };
  // The grid's values go in first: the particle count and the path rewriting below must work on
  // them, not on the base's.
  for (size_t k = 0; k < axes.size(); ++k) set(axes[k].key, values[k]);
  if (base.particles_follow_batch) {
    // The batch is the number of classes times the samples per class: 10 classes with 20 samples
    // each give 200 particles. Unless both numbers are positive, the particle count stays as it
    // is.
    long classes = 0, per_class = 0;
    for (const auto& [k, v] : pairs) {
      if (is_key(k, &rc::number_of_classes)) (void)parse_int(v, classes);
      if (is_key(k, &rc::batchwise_class_sample)) (void)parse_int(v, per_class);
    }
    if (classes > 0 && per_class > 0) {
      set(key_of(&rc::number_of_fantasy_particles).name, std::to_string(classes * per_class));
    }
  }
  // The architecture file goes into the folder with its sample paths as
  // seen from there; the label files are named from there.
  for (auto& [k, v] : pairs) {
    // Paths from the grid pass through here as well, so they too start at run_dir, not at the grid
    // file. The architecture file's real place goes back to the caller, because the configuration
    // now names only the copy.
    if (is_key(k, &rc::architecture_file)) {
      architecture_source = resolve_from(base.run_dir, v);
      v = architecture_file_name;
    } else if (is_path_key(k)) {
      v = relative_to(resolve_from(base.run_dir, v), folder);
    }
  }
  set(key_of(&rc::output_path).name, "output");
  set(key_of(&rc::starting_epoch).name, "0");
  return pairs;
}

// Writes the folder's configuration, its architecture file and the links to
// the programs; returns the configuration's path.
std::string write_combination(const sweep_base& base, const fs::path& folder, const key_values& configuration,
                              const std::string& architecture_source) {
  key_values architecture = read_pairs(architecture_source, "architecture file", architecture_file_bounds);
  for (auto& [k, v] : architecture) {
    // Sample paths inside the architecture file start at run_dir, not at that file's directory.
    // Other keys are copied unchanged.
    if (architecture_key::names_sample_file(k)) v = relative_to(resolve_from(base.run_dir, v), folder);
  }
  const std::string architecture_path = (folder / architecture_file_name).string();
  const std::string configuration_path = (folder / configuration_name).string();
  if (!write_file_atomically(architecture_path, write_pairs(architecture)))
    fail_tool(architecture_path + " can not be written");
  // Written after the architecture file, so a newly made folder that has a configuration also has
  // the architecture it names.
  if (!write_file_atomically(configuration_path, write_pairs(configuration)))
    fail_tool(configuration_path + " can not be written");
  std::error_code ec;
  for (const char* program : program_names) {
    const fs::path link = folder / program;
    // An old link is removed first so that it points to the current programs directory; is_symlink
    // also recognizes a link whose target is gone. A real file of that name is left in place.
    if (fs::is_symlink(link)) fs::remove(link, ec);
    if (!fs::exists(link)) fs::create_symlink(base.programs / program, link, ec);
    if (ec) fail_tool(link.string() + " can not be created: " + ec.message());
  }
  return configuration_path;
}

// Every rule of the programs, before anything runs: the errors of check.
void require_runnable(const std::string& name, const std::string& configuration_path, const fs::path& folder) {
  // The check reads the files just written, with the folder as run directory, so it also tests the
  // rewritten paths. On failure the folder stays, but the sweep list has not been written yet.
  const check_result checked = check_run({configuration_path, folder.string()});
  if (checked.errors() == 0) return;
  std::string errors;
  for (const finding& x : checked.findings) {
    if (x.what == finding::kind::error) errors += "\n  " + finding_line(x);
  }
  fail_tool("combination " + name + " would not run:" + errors + "\n  " + count_line(checked));
}

}  // namespace

int run_sweep_create(const sweep_create_options& o, std::ostream& out) {
  const std::vector<grid_axis> axes = read_grid(o.grid);
  const sweep_base base = read_base(o, axes);

  const fs::path sweep_dir = fs::absolute(o.out_dir);
  std::error_code ec;
  // The sweep list marks a completed creation. An attempt that failed before writing it can be
  // repeated without --force.
  if (fs::exists(sweep_dir / manifest_name) && !o.force)
    fail_tool((sweep_dir / manifest_name).string() + " exists; give --force to rewrite the sweep's folders");
  fs::create_directories(sweep_dir, ec);
  if (!fs::is_directory(sweep_dir)) fail_tool("sweep directory " + o.out_dir + " can not be created");

  const std::vector<std::vector<std::string>> combinations = grid_combinations(axes);
  std::string manifest = "folder";
  for (const grid_axis& a : axes) manifest += "\t" + a.key;
  manifest += "\n";
  std::set<std::string> names;
  for (size_t c = 0; c < combinations.size(); ++c) {
    const std::vector<std::string>& values = combinations[c];
    const std::string name = combination_folder(static_cast<int>(c + 1), axes, values);
    if (!names.insert(name).second) fail_tool("two combinations would share the folder " + name);
    const fs::path folder = sweep_dir / name;
    fs::create_directories(folder / "output", ec);
    if (!fs::is_directory(folder / "output")) fail_tool((folder / "output").string() + " can not be created");
    // A folder with results is left alone even with --force, so its configuration still matches
    // what was run. One without results is written anew.
    if (fs::exists(folder / configuration_name) && !is_fresh(folder.string())) {
      out << "kept " << name << " (it has results; remove the folder to start it again)\n";
    } else {
      std::string architecture_source;
      const key_values configuration = combination_configuration(base, axes, values, folder, architecture_source);
      require_runnable(name, write_combination(base, folder, configuration, architecture_source), folder);
    }
    manifest += name;
    // Values are words split at white space, so they can not hold a tab or a line break and need
    // no escaping.
    for (const std::string& v : values) manifest += "\t" + v;
    manifest += "\n";
  }
  // The list comes last, once every combination is kept or has passed the check, and kept folders
  // are in it too. Folders left from an earlier grid stay on disk but are no longer listed.
  if (!write_file_atomically((sweep_dir / manifest_name).string(), manifest))
    fail_tool((sweep_dir / manifest_name).string() + " can not be written");
  out << "wrote " << combinations.size() << " combination(s) to " << o.out_dir
      << " (list: " << (fs::path(o.out_dir) / manifest_name).string() << ")\n";
  if (base.particles_follow_batch) {
    out << "  number_of_fantasy_particles follows the batch size in every combination\n";
  }
  // The directory is quoted so that the printed commands can be pasted even when its name holds a
  // space.
  out << "next:\n  zornak sweep run " << shell_quote(o.out_dir) << " --jobs 2\n  or: zornak sweep slurm "
      << shell_quote(o.out_dir) << " --submit\n";
  return 0;
}

}  // namespace zornak::tool
