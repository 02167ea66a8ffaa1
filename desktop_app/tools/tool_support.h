// Small routines several tools share.
#pragma once

#include "backend/relay_catalog.h"

#include <QString>
#include <QStringList>

namespace pavro {

// Every entry below `folder`: its own entries in listing order, then those of
// each subfolder in turn. Links to folders are listed but not entered, so a
// link back up the tree cannot make the walk endless.
QStringList walk_entries(const QString& folder);

// The relay copy's chat model; "gpt-4o-mini" when it has none.
QString relay_chat_model(const RelayRecord& relay);

}  // namespace pavro
