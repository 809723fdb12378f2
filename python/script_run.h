#pragma once
// A sequence run by a script on its Motor (Motor.run_sequence): the check,
// the point log and the outcomes of the program's own runs, made with the
// Motor's calls instead of the session's queue.
//
// One point: the speed level if it sets one, its moves channel by channel
// (each checked against the Motor's limits, the read-back compared with the
// plan), its dwell, then on_point (the go-ahead: the script measures there),
// then its line in the point log. A Ctrl+C lets the move under way finish,
// then aborts: a dwell ends at once, the point under way counts as not done,
// the abort behaviour's moves are made. A failure moves nothing more.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "py_motor.h"
#include "run_check.h"
#include "sequence.h"

namespace kvtrn5::python {

struct ScriptRunOptions {
    sequence::Sequence sequence;
    std::optional<std::filesystem::path> log_folder;  // none: no point log
    std::vector<sequence::NamedPosition> positions;   // where an end behaviour "position" goes
    pybind11::object on_point;                        // None, or called after each point's dwell
};

// What a run of `options` would start from on `motor` now: its positions,
// types, limits and speed, as the check takes them.
sequence::RunSetup script_setup(PyMotor& motor, const ScriptRunOptions& options);

// Runs the sequence to its end. Returns a dict (outcome, done, total, log);
// raises SequenceRefused when the check refuses it (nothing sent), RunFailed
// or RunAborted naming the point, after the log's last line is written.
pybind11::dict run_script_sequence(PyMotor& motor, ScriptRunOptions options);

// kvtrn5.SequenceError and the others; once, as the module loads.
void add_sequence_errors(pybind11::module_& module);

}  // namespace kvtrn5::python
