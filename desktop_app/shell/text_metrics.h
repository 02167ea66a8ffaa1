// Heights of text as the window really draws it. The window's Latin fonts
// ("Consolas", "Microsoft YaHei UI" where missing, the system's default) draw
// Chinese characters from a fallback font that is usually taller, so a size
// computed from the Latin font alone cuts Chinese lines short.
#pragma once

class QFont;

namespace pavro {

// The height one line of mixed Chinese and Latin text takes in `font`, the
// fallback fonts and the line gap included, as text boxes and item views lay
// it out.
int text_line_height(const QFont& font);

}  // namespace pavro
