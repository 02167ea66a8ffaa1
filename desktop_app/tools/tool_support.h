// Small routines several tools share.
#pragma once

#include "backend/file_io.h"
#include "backend/relay_catalog.h"
#include "desktop_app/jobs/job_context.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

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

// ---- Items of a job ----

// What a retry says when none of the items it was to run is still there.
inline const QString NOTHING_LEFT_TO_RETRY =
    QStringLiteral("上次失败的项已不在输入中（已处理、已被移走或已删除），没有可重试的内容");

[[noreturn]] void throw_nothing_left_to_retry();

// The items a job runs: for a retry (`retry`, the failed items of the
// earlier run, not empty) those of `all` whose key it names, in the order of
// `all`; every item otherwise. Throws OperationFailed(NOTHING_LEFT_TO_RETRY)
// when a retry finds none of its items.
template <typename Item, typename Key>
std::vector<Item> retried_items(const std::vector<Item>& all, const QStringList& retry,
                                const Key& key_of) {
    if (retry.isEmpty()) {
        return all;
    }
    const QSet<QString> wanted(retry.begin(), retry.end());
    std::vector<Item> kept;
    for (const Item& item : all) {
        if (wanted.contains(key_of(item))) {
            kept.push_back(item);
        }
    }
    if (kept.empty()) {
        throw_nothing_left_to_retry();
    }
    return kept;
}
QStringList retried_items(const QStringList& all, const QStringList& retry);

// How a job over items ends: tells the job its tally, returns `result` when
// no item failed, and otherwise throws ItemsFailed with `result` and the
// count of failures as its message and `failed_names` (how the user knows
// the failed items) as its names.
QString items_result(JobContext& job, const ItemCounts& counts, const QString& result,
                     const QStringList& failed_names);

// ---- Images ----

// The image files named by `input` (input_entries kept by is_image_file_name),
// in walk order.
QStringList walked_image_files(const QString& input);

// The whole file at `source`; throws OperationFailed with the cause worded
// for a line that names the file already.
QByteArray read_image_bytes(const QString& source);

// Decodes `bytes` completely or not at all: an image is only returned when
// the reader reports no error and the file holds all of its data (a JPEG or
// BMP cut short is refused before decoding), so that no made-up or left-over
// pixels are ever written. `prepare`, when given, sets the reader's options
// (scaled size, orientation) once its format and size are known. Throws
// OperationFailed with the cause in Chinese.
QImage decode_image(const QByteArray& bytes,
                    const std::function<void(QImageReader&)>& prepare = {});
// decode_image of read_image_bytes.
QImage read_image(const QString& source);

// The image as the bytes of a file in `encoder`'s format ("PNG", "JPEG",
// "WEBP"), made in memory so that pool threads can encode while the job
// thread writes; `quality` as QImageWriter takes it (-1: the codec's
// default). Throws OperationFailed "无法保存图片：{reason}".
QByteArray encode_image(const QImage& image, const QByteArray& encoder, int quality = -1);

// Which result goes under which name in one output folder. Two inputs of one
// stem share their plain target "{stem}{suffix}" and the later result
// replaces the earlier, but a plain target that is itself one of the job's
// inputs is the user's image, not an earlier result: unless it is the source
// re-encoded in place, the result takes the first name "{stem}_{k}{suffix}"
// that is no input, no other input's plain target and no name already given
// this way, so that it never takes the place of an image or of another
// result of the job. With `in_place` false the source itself is spared too:
// no result ever replaces any input.
class TargetPlan {
  public:
    struct Target {
        QString path;
        QString spared;  // the input whose name the result would have taken, if any
    };

    TargetPlan(const QStringList& inputs, const QString& out, const QString& suffix,
               bool in_place = true);

    Target target_for(const QString& source) const;

    // The name of the renamed result of `source` at its `attempt`-th try
    // (from 0): the attempt-th "{stem}_{k}{suffix}" that no input and no
    // other result holds; a try fails when an entry of that name exists.
    QString renamed(const QString& source, int attempt) const;

    // The renamed result of `source` was written at its `attempt`-th try.
    void took(const QString& source, int attempt);

    // For a retry of `retried` (some of `inputs`, the walk the plan was made
    // from): those whose plain target a later input that is not retried
    // writes too. In a run over every input that later result replaces
    // theirs, so a retry that wrote them would replace a result the user
    // already has.
    QStringList superseded(const QStringList& inputs, const QStringList& retried) const;

  private:
    QString _plain(const QString& source) const;
    // "{stem}_{k}{suffix}", the stem cut short where the name would be too long.
    QString _name(const QString& stem, int k) const;
    int _free_k(const QString& stem, int attempt) const;

    QDir _folder;
    QString _suffix;
    QSet<QString> _inputs;
    QSet<QString> _taken;         // inputs, plain targets and the renamed results written
    QHash<QString, int> _next_k;  // per stem: the first k that may be free
    bool _in_place;
};

}  // namespace pavro
