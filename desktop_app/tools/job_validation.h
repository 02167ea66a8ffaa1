// Checks a module's form before a job may start, in a fixed order, and
// creates the output folder.
#pragma once

#include "desktop_app/jobs/field_values.h"

#include <QString>

namespace pavro {

// The values unchanged when they pass. Throws ValidationError with the
// message for the user at the first rule that fails; throws OperationFailed
// (not a validation failure) when the output folder cannot be created.
FieldValues validate_job(const QString& module, const FieldValues& vals);

// The trimmed `input` path; ValidationError when it is empty, still a
// placeholder ("选择…") or does not exist.
QString _require_existing_input(const FieldValues& vals, const QString& label);

// True when the last component of `path` names a file: it holds a dot that
// is neither its first nor its last character.
bool last_component_has_suffix(const QString& path);

// The folder a job's `output` value asks for: its parent when it names a
// file (always for "AI图生文", whose output is a table), else itself.
QString output_folder_for(const QString& module, const QString& output);

}  // namespace pavro
