// Small routines several tools share.
#pragma once

#include "backend/relay_catalog.h"

#include <QString>
#include <QStringList>

#include <exception>

namespace pavro {

// Every entry below `folder`: its own entries in listing order, then those of
// each subfolder in turn. Links to folders are listed but not entered, so a
// link back up the tree cannot make the walk endless.
QStringList walk_entries(const QString& folder);

// The input itself when it is a file, every entry below it (walk_entries)
// when it is a folder, nothing otherwise.
QStringList input_entries(const QString& input);

// The message of a failure taken from a worker (JobInterrupted included).
QString error_message(const std::exception_ptr& error);

// The relay copy's chat model; "gpt-4o-mini" when it has none.
QString relay_chat_model(const RelayRecord& relay);

}  // namespace pavro
