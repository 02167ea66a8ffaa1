// Small routines several tools share.
#pragma once

#include "backend/file_io.h"
#include "backend/relay_catalog.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace pavro {

// The image files the tools take as input, by suffix (compared lower-cased).
inline const QStringList IMAGE_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                           QStringLiteral(".jpeg"), QStringLiteral(".webp"),
                                           QStringLiteral(".bmp")};

// file_suffix and file_stem, the one rule for a file name's suffix, come
// with backend/file_io.h.

// Whether the name's file_suffix is one of IMAGE_SUFFIXES.
bool is_image_file_name(const QString& name);

// A decimal whole number with an optional sign and nothing else (no blanks,
// decimals or full-width digits); one too large for 64 bits is held at the
// nearest end, which every caller clamps anyway.
std::optional<long long> whole_number(const QString& text);

// Creates `folder` with its parents when missing; throws OperationFailed
// "无法创建输出文件夹：{folder}" when it cannot.
void make_output_folder(const QString& folder);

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

// `cell` as a spreadsheet shows it as text: a cell that begins with "=",
// "+", "-", "@", a tab or a carriage return would be evaluated as a formula
// (a relay answer or a file name can be made to run one), so it gets a
// leading apostrophe. A cell that already begins with one is left as it is,
// so a table read back and written again does not grow.
QString spreadsheet_text(const QString& cell);

// One row of the CSV files the tools write (the TRO report, the image-to-text
// table): every cell made safe with spreadsheet_text, separated by commas,
// quoted only when it holds a comma, a double quote or a line break (inner
// quotes doubled), in UTF-8 and ended by CR LF.
QByteArray csv_row(const QStringList& fields);

}  // namespace pavro
