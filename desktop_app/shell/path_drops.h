// Files and folders dragged from the file manager onto a path field: the
// field takes the dropped item's local path, with the platform's separators,
// in place of its text (a plain line edit would insert the "file://" address
// into whatever it held).
#pragma once

class QLineEdit;

namespace pavro {

void accept_path_drops(QLineEdit* entry);

}  // namespace pavro
