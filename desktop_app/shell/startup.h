// Start-up: folders beside the executable, the single-instance guard and the
// main window, with failures reported to the user instead of a crash.
#pragma once

#include "desktop_app/store/app_paths.h"

#include <QStringList>

#include <functional>

class QCoreApplication;

namespace pavro {

class App;
class Dialogs;

// Loads Qt's Simplified Chinese texts (确定, 取消, the file dialogs) from the
// toolkit's installation or a "translations" folder beside the executable.
// Returns false when none was found; the toolkit's English texts stay then.
bool install_chinese_translations(QCoreApplication& app);

// Creates DATA_DIR, OUTPUT_DIR and CONFIG_DIR in this order, each only when
// missing and without creating parents. Throws OperationFailed naming the folder.
void create_app_folders(const AppPaths& paths);

// Closes the folders that hold the database, saved settings and the log to
// other users of the machine (mode 0700) when they are this user's own but
// open to others, as a folder made by hand or by another tool often is: the
// user's data folder of an installed program, and DATA_DIR. Returns, in
// Chinese, what could not be closed and why (empty when all is closed). Does
// nothing where folders carry no POSIX modes.
QStringList protect_data_folders(const AppPaths& paths);

struct StartResult {
    App* app = nullptr;  // the window; it deletes itself when closed
    int exit_code = 0;   // when there is no window: 0 for a refused second copy, 1 for a failure
};

// Runs the start-up sequence once the toolkit exists. A failure is shown in an
// error box and printed to standard error; no window is made then.
StartResult start_app(const AppPaths& paths, Dialogs& dialogs,
                      const std::function<bool()>& acquire_single_instance);

}  // namespace pavro
