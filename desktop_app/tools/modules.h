// The table of modules: what the sidebar lists, what each form asks for, what
// a job checks before it starts and which tool runs it. Adding a module is
// one row of MODULE_SPECS in modules.cpp.
#pragma once

#include "desktop_app/jobs/job.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace pavro {

enum class FieldKind {
    Entry,          // one line, with a "选择" button when it names a path
    Text,           // the multi-line prompt box (key "prompt")
    ImageSettings,  // the parameter box of the image tools
    ChatModel,      // the chat-model row of the vision tools
    Choice,         // a read-only drop-down of `choices`
};

// Where a row's default text comes from.
enum class DefaultFrom {
    Text,          // `default_value` as written
    OutputFolder,  // the program's output folder
    OutputFile,    // `default_value` as a file name inside the output folder
};

struct FieldSpec {
    FieldKind kind = FieldKind::Entry;
    QString label;
    QString key;
    QString default_value;
    DefaultFrom default_from = DefaultFrom::Text;
    bool pick_folder = false;
    bool pick_file = false;
    bool pick_save = false;
    // Rows with a file picker: the kinds of file its dialog offers, each as
    // "名称 (*.a *.b)", the first one selected at first.
    QStringList file_kinds;
    QStringList choices;  // Choice rows: the drop-down's entries
    // A button beside the row (its text) that opens a file with the system's
    // default application: `open_file`, given the program's config folder,
    // returns the file's path, making the file first when it is missing.
    QString open_button;
    std::function<QString(const QString& config_dir)> open_file;
    // Choice rows: the other fields (key, text) that choosing an entry fills in.
    std::function<std::vector<std::pair<QString, QString>>(const QString& choice)> fills;
};

struct ModuleSpec {
    QString name;
    QString group;  // the sidebar group it is listed under
    std::vector<FieldSpec> fields;
    bool needs_source = false;              // a keyword or web address must be given
    bool needs_input = false;               // an existing input file or folder must be given
    bool needs_prompt = false;              // the prompt must not be empty
    bool output_is_file = false;            // `output` names a file; its folder is created
    QString verb = QStringLiteral("生成");  // what its job does: "开始{verb}", "停止{verb}"
    // The module's own checks of its fields; throws ValidationError.
    std::function<void(const FieldValues&)> validate;
    ToolFunction tool;
};

// Every module in sidebar order.
const std::vector<ModuleSpec>& module_specs();

// The row of `name`; nullptr for a name no module has.
const ModuleSpec* module_spec(const QString& name);

// The module names in sidebar order; the first nine are the
// collection modules, which share one form.
QStringList module_names();
inline const QStringList MODULES = module_names();
inline constexpr int COLLECTION_MODULE_COUNT = 9;

// The sidebar's groups in order, each with its modules.
struct ModuleGroup {
    QString title;
    QStringList modules;
};
std::vector<ModuleGroup> module_groups();

// Whether `name` is one of the collection modules, which share one form.
bool is_collection_module(const QString& name);

// The default text of a row, given the program's output folder.
QString field_default(const FieldSpec& field, const QString& output_dir);

}  // namespace pavro
