// zornak._native: the loaded model of loaded_model.h for Python. Arrays come
// in as numpy arrays (taken as they are when they hold C-ordered doubles,
// converted otherwise) and results go out as numpy arrays that own their
// values; the classification runs without the interpreter's lock. Every
// error of the model is a zornak.Error carrying the program's message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "formats/run_configuration.h"
#include "python/loaded_model.h"
#include "zornak/common.h"
#include "zornak/model_files.h"

namespace py = pybind11;

namespace zornak::python {

namespace {

using input_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One array per modality; `held` keeps them alive while their values are read.
std::vector<modality_block> blocks_of(const py::sequence& arrays, std::vector<input_array>& held) {
  std::vector<modality_block> blocks;
  for (size_t m = 0; m < arrays.size(); ++m) {
    const py::object item = arrays[m];
    const std::string which = "modality " + std::to_string(m + 1);
    if (item.is_none()) {  // absent: its values are inferred
      // An absent modality still takes its place here, so the block at index m belongs to modality
      // m. Nothing goes into `held` for it, so after a None the indexes of the two vectors no
      // longer match.
      blocks.push_back({nullptr, 0, 0});
      continue;
    }
    // An array that already holds C-ordered doubles comes back as another reference to itself;
    // integers or column-ordered values become a new array. What can't be converted gives an empty
    // handle, which the test below turns into an error naming the modality.
    input_array a = input_array::ensure(item);
    if (!a) {
      PyErr_Clear();
      tool::fail_tool(which + ": not an array of numbers");
    }
    // The calls of shape(0) and shape(1) below need two dimensions. A single sample passed as a
    // plain vector, say of shape (5,), is refused rather than guessed to be a row or a column.
    if (a.ndim() != 2) {
      tool::fail_tool(which + ": an array of 2 dimensions (samples x values) is needed, this one has " +
                      std::to_string(a.ndim()));
    }
    // The pointer is taken before the move. Moving `a` hands over the reference to the numpy array
    // and leaves its values where they are, so the pointer stays good even when `held` grows.
    blocks.push_back({a.data(), static_cast<long>(a.shape(0)), static_cast<long>(a.shape(1))});
    held.push_back(std::move(a));
  }
  return blocks;
}

// Hands the values to numpy without copying them. They must be stored row by row and number rows x
// cols, since the shape is simply laid over them. It creates Python objects, so the caller must
// hold the interpreter's lock.
py::array_t<double> matrix(std::vector<double>&& values, size_t rows, size_t cols) {
  auto* owned = new std::vector<double>(std::move(values));
  // The capsule owns the vector and is the array's base: the vector is deleted when the last array
  // or view that refers to it is gone. Without a base, the constructor below would copy the values
  // and leave the vector without an owner.
  py::capsule free_values(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>({rows, cols}, owned->data(), free_values);
}

// `held` lives until this returns, so the blocks' pointers can be read throughout prepared_rows
// but not afterwards. The lock is held here because numpy arrays are created and released.
prepared_input prepared(const loaded_model& model, const py::sequence& arrays) {
  std::vector<input_array> held;
  const std::vector<modality_block> blocks = blocks_of(arrays, held);
  return model.prepared_rows(blocks);
}

// Probabilities and energies of every row.
py::tuple classify(const loaded_model& model, const py::sequence& arrays) {
  // All reading of Python arrays happens in this call, so the unlocked part below works on `in`
  // and the model alone.
  const prepared_input in = prepared(model, arrays);
  sample_classes classified;
  {
    // The inner braces end the release before matrix() creates Python objects. The lock is also
    // taken back when classify throws, which the exception translator needs.
    py::gil_scoped_release unlocked;
    classified = model.classify(in);
  }
  const size_t S = static_cast<size_t>(in.rows.rows), C = static_cast<size_t>(model.classes());
  return py::make_tuple(matrix(std::move(classified.probabilities), S, C),
                        matrix(std::move(classified.energies), S, C));
}

// "joint1".."jointJ", "top1".."topM", "modality1_layer1"...: the layer.
layer_id layer_named(const loaded_model& model, const std::string& name) {
  // Names count from 1 and layer_id counts from 0: "joint2" becomes joint(1), and "top2" the
  // highest layer of the modality with index 1.
  const architecture& arch = model.arch();
  auto number_after = [&](const std::string& prefix, long& value) {
    return name.starts_with(prefix) && tool::parse_int(std::string_view(name).substr(prefix.size()), value);
  };
  long k = 0;
  if (name == "joint") return layer_id::joint(arch.joint_layers - 1);
  // The range is checked while k is still a long, so a huge number is refused here instead of
  // being cut down to a valid int.
  if (number_after("joint", k) && k >= 1 && k <= arch.joint_layers) return layer_id::joint(static_cast<int>(k - 1));
  if (number_after("top", k) && k >= 1 && k <= arch.modalities) {
    const int m = static_cast<int>(k - 1);
    return layer_id::modspec(m, arch.top(m));
  }
  // For "modality12_layer3" the cut is at 10: substr(8, 2) gives "12" and substr(16) gives "3". A
  // name that starts with "modality" can't have its cut before 8, so cut - 8 doesn't wrap around.
  // The order of the tests matters: npos is ruled out before the cut is used, and m is checked
  // before it indexes modspec_layers.
  const size_t cut = name.find("_layer");
  long m = 0, l = 0;
  if (name.starts_with("modality") && cut != std::string::npos &&
      tool::parse_int(std::string_view(name).substr(8, cut - 8), m) &&
      tool::parse_int(std::string_view(name).substr(cut + 6), l) && m >= 1 && m <= arch.modalities && l >= 1 &&
      l <= arch.modspec_layers[static_cast<size_t>(m - 1)]) {
    return layer_id::modspec(static_cast<int>(m - 1), static_cast<int>(l - 1));
  }
  // Unknown names and numbers out of range both end here, so the message gives this model's own
  // limits.
  tool::fail_tool("layer `" + name + "`: the layers are joint (the highest), joint1..joint" +
                  std::to_string(arch.joint_layers) + ", top1..top" + std::to_string(arch.modalities) +
                  " (the top layer of a modality) and modality<m>_layer<l>");
}

py::array_t<double> transform(const loaded_model& model, const py::sequence& arrays, const std::string& layer) {
  // The name is resolved first, so a wrong one fails before any array is converted.
  const layer_id id = layer_named(model, layer);
  const prepared_input in = prepared(model, arrays);
  std::vector<double> values;
  {
    py::gil_scoped_release unlocked;
    values = model.layer_values(in, id);
  }
  const architecture& arch = model.arch();
  // A joint layer is found by its index alone, a modality's layer by modality and then index. The
  // width must be that of the layer whose values were computed, as it becomes the number of
  // columns.
  const int width = id.which == layer_id::kind::joint ? arch.joint_nodes[id.index] : arch.modspec_nodes[id.m][id.index];
  return matrix(std::move(values), static_cast<size_t>(in.rows.rows), static_cast<size_t>(width));
}

// A column of a data frame, scaled in place as the conversion scaled its
// feature (0-based, in modality order).
void scale_feature(const loaded_model& model, int feature, py::array_t<double, py::array::c_style> values) {
  if (values.ndim() != 1) tool::fail_tool("a column of one dimension is needed");
  // The model writes straight into the array's memory, which is why nothing is returned.
  // mutable_data throws for a read-only array before a value is changed.
  model.scale_feature(feature, {values.mutable_data(), static_cast<size_t>(values.shape(0))});
}

}  // namespace

}  // namespace zornak::python

PYBIND11_MODULE(_native, m) {
  using namespace zornak;
  using namespace zornak::python;
  m.doc() = "The native part of zornak: a trained model loaded once.";
  // Static, because the translator below captures nothing and uses it long after this function has
  // returned. With ValueError as its base, Python code that catches ValueError catches it too.
  static py::exception<tool::tool_error> error(m, "Error", PyExc_ValueError);
  // Rethrowing is how the stored exception's type is found. Anything but the two types caught here
  // leaves the translator again, and pybind11 passes it on to its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tool::tool_error& e) {
      error(e.what());
    } catch (const fatal_error& e) {
      error(tool::located(e).c_str());
    }
  });

  // No constructor is bound, so Python gets a Model through load(). Lists are converted anew at
  // each access, so changing one in Python doesn't change the model. Note that `joint_layers`
  // gives the nodes of the joint layers, not their number.
  py::class_<loaded_model>(m, "Model")
      .def_property_readonly("modalities", [](const loaded_model& x) { return x.arch().modalities; })
      .def_property_readonly("widths", [](const loaded_model& x) { return x.arch().visible_nodes; })
      .def_property_readonly("joint_layers", [](const loaded_model& x) { return x.arch().joint_nodes; })
      .def_property_readonly("classes", &loaded_model::classes)
      .def_property_readonly("rule", &loaded_model::rule)
      .def_property_readonly("parameters", &loaded_model::parameters_path)
      .def_property_readonly("architecture", &loaded_model::architecture_path)
      .def_property_readonly("data_dir", &loaded_model::data_dir)
      .def_property_readonly("preferred_rule",
                             [](const loaded_model& x) {
                               // Worked out at each access rather than kept with the model; Python
                               // sees a tuple of the rule's name and the reason.
                               const zornak::rule_preference p = zornak::tool::preferred_rule_of(x.parameters_path());
                               return std::make_pair(std::string(zornak::class_rule_name(p.rule)), p.reason);
                             })
      .def_property_readonly("record_format",
                             [](const loaded_model& x) { return x.record() ? x.record()->format : std::string(); })
      .def_property_readonly(
          "class_names",
          [](const loaded_model& x) { return x.record() ? x.record()->classes.labels : std::vector<std::string>(); })
      .def_property_readonly("feature_columns",
                             [](const loaded_model& x) {
                               // The record holds column indexes per modality: columns {0, 2} of
                               // the names a, b, c give [a, c]. Without a record the list is
                               // empty, not None, as with `class_names`.
                               std::vector<std::vector<std::string>> names;
                               if (!x.record()) return names;
                               for (const std::vector<int>& columns : x.record()->modalities) {
                                 names.emplace_back();
                                 for (int c : columns)
                                   names.back().push_back(x.record()->names[static_cast<size_t>(c)]);
                               }
                               return names;
                             })
      .def("classify", &classify, py::arg("arrays"))
      .def("transform", &transform, py::arg("arrays"), py::arg("layer"))
      .def("scale_feature", &scale_feature, py::arg("feature"), py::arg("values"));

  m.def(
      "settings",
      [] {
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        for (const configuration_key& k : optional_keys()) rows.emplace_back(k.name, k.type_name(), k.rule_text());
        return rows;
      },
      "The optional keys of the run configuration's table of settings: (key, type, rule).");
  m.def(
      "load",
      [](const std::string& source, const std::string& config, const std::string& parameters,
         const std::string& architecture, const std::string& rule, int classes, const std::string& data_dir) {
        // The options are filled by position, so this order must follow the fields of
        // load_options. The unique_ptr passes ownership to the Python object, which deletes the
        // model when it is released.
        return std::make_unique<loaded_model>(
            load_options{source, config, parameters, architecture, rule, classes, data_dir});
      },
      py::arg("source"), py::arg("config") = "", py::arg("parameters") = "", py::arg("architecture") = "",
      py::arg("rule") = "", py::arg("classes") = 0, py::arg("data_dir") = "");
}
