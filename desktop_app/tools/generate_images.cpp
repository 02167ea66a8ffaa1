// Image generation and image editing jobs: the input images and the prompt
// document, the request pool, and the completion loop that reports each
// request as it finishes and marks the document's finished lines.
#include "desktop_app/tools/generate_images.h"

#include "backend/api_client_support.h"
#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/json_text.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/store/text_decoding.h"
#include "desktop_app/tools/rewrite_pacer.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pavro {
namespace {

const QString DEFAULT_MODEL = QStringLiteral("gpt-image-1");
const QString DEFAULT_SIZE = QStringLiteral("1024x1024");
const QString DEFAULT_QUALITY = QStringLiteral("1K");
const QString DEFAULT_RATIO = QStringLiteral("1:1");
constexpr long long DEFAULT_WORKERS = 5;
constexpr qsizetype SUMMARY_FAILURES = 5;
const QString MODIFIED_DURING_JOB = QStringLiteral("提示词文档已在任务期间被修改");

// One request of the job.
struct ImageTask {
    QString prompt;                       // the full prompt sent
    QString label;                        // names the task in log lines and failures
    QString source;                       // edit tasks: the input image
    std::optional<qsizetype> line_index;  // document tasks: the line it belongs to
    QString item;                         // what a retry names it by
    long long copy = 1;                   // document tasks: which copy of its line
};

// The retry names of the three kinds of task: an input image by its path, a
// document line by its text (its number may have moved when the user edited
// the document), a copy of the common prompt by the prompt.
QString image_item(const QString& path) {
    return QStringLiteral("image:") + QDir::toNativeSeparators(path);
}
QString line_item(const QString& text) {
    return QStringLiteral("line:") + text;
}
QString prompt_item(const QString& prompt) {
    return QStringLiteral("prompt:") + prompt;
}

struct TaskResult {
    QStringList saved;
};

// What every request of one job shares.
struct RequestSetup {
    JobContext* job = nullptr;
    APIClient* client = nullptr;
    QString model;
    QString size;
    QString quality;
    QString aspect_ratio;
    QString completed;  // done folder of edit inputs
    long long workers = 0;
};

// Orders paths component by component, each lower-cased and compared by
// code point (not by UTF-16 unit, which misorders characters beyond the BMP).
bool path_less(const QString& a, const QString& b) {
    const QStringList left = a.split(u'/');
    const QStringList right = b.split(u'/');
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const QList<uint> x = left.at(i).toLower().toUcs4();
        const QList<uint> y = right.at(i).toLower().toUcs4();
        if (x != y) {
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        }
    }
    return left.size() < right.size();
}

// A decimal whole number, empty giving `fallback`, held within low..high.
long long bounded_number(const QString& text, long long fallback, long long low, long long high,
                         const QString& label) {
    if (text.isEmpty()) {
        return fallback;
    }
    const std::optional<long long> value = whole_number(text);
    if (!value) {
        throw OperationFailed(QStringLiteral("%1必须是数字").arg(label));
    }
    return std::clamp(*value, low, high);
}

// The document's bytes, read whole.
QByteArray read_document(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw OperationFailed(QStringLiteral("无法读取提示词文档 %1：%2")
                                  .arg(QDir::toNativeSeparators(path), last_system_error_reason()));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw OperationFailed(QStringLiteral("无法读取提示词文档 %1：%2")
                                  .arg(QDir::toNativeSeparators(path), last_system_error_reason()));
    }
    return bytes;
}

// The lines of the document's bytes: UTF-8 or GB18030, split at every line
// boundary.
QStringList prompt_lines_of(const QByteArray& bytes) {
    const std::optional<QString> decoded = decode_user_text(bytes);
    if (!decoded) {
        throw OperationFailed(QStringLiteral("提示词文档编码无法识别，请保存为 UTF-8 或 GB18030"));
    }
    const QString& text = *decoded;

    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool boundary = c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C ||
                              c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!boundary) {
            continue;
        }
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') {
            ++i;
        }
        start = i + 1;
    }
    if (start < n) {
        lines.append(text.mid(start));
    }
    return lines;
}

// Whether the document on disk still holds `known`, the bytes the job last
// read or wrote; a document that is gone or cannot be read does not. The job
// rewrites the whole document from its own copy of the lines, so a rewrite
// after the user changed the file would silently undo the change. Only the
// content counts: a program that merely touches the file (a backup, a sync,
// an editor saving without a change) changes no line. The size is compared
// first, then the bytes themselves: exact, and cheaper than hashing a large
// document twice per write.
bool unchanged_since(const QString& path, const QByteArray& known) {
    if (QFileInfo(path).size() != known.size()) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return false;
    }
    return bytes == known;
}

// The images of a document line carry the line in their names
// ("文本第12行_1.png", the copy's number after the line's), so that the
// output folder tells which line made which image. A name that is taken
// gets a time stamp; an image that cannot be renamed keeps its own name.
QStringList name_after_line(const QStringList& paths, const ImageTask& task) {
    QStringList named;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QFileInfo info(paths.at(i));
        QString stem = QStringLiteral("文本第%1行_%2").arg(*task.line_index + 1).arg(task.copy);
        if (i > 0) {
            stem += QStringLiteral("_%1").arg(i + 1);
        }
        const QString suffix = file_suffix(info.fileName());
        QString target = info.dir().filePath(stem + suffix);
        if (QFileInfo::exists(target)) {
            target = info.dir().filePath(
                fitted_name(stem, QLatin1Char('_') + microsecond_stamp() + suffix));
        }
        named.append(QFile::rename(paths.at(i), target) ? target : paths.at(i));
    }
    return named;
}

// One request, on a pool thread.
TaskResult one(const RequestSetup& setup, qsizetype index, const ImageTask& task) {
    JobContext& job = *setup.job;
    job.checkpoint();
    const JobItem item = job.item_started(task.label);
    job.log(
        QStringLiteral("调用进程 #%1：模型 %2，输入：%3，并发上限：%4")
            .arg(QString::number(index), setup.model, task.label, QString::number(setup.workers)));
    const bool edit = !task.source.isEmpty();
    const ImageResult result =
        edit ? setup.client->image_edit(setup.model, task.prompt, task.source, 1, setup.size,
                                        setup.quality, {}, setup.aspect_ratio, setup.quality,
                                        file_stem(QFileInfo(task.source).fileName()))
             : setup.client->image(setup.model, task.prompt, 1, setup.size, setup.quality, {},
                                   setup.aspect_ratio, setup.quality);
    if (result.empty()) {
        throw OperationFailed(
            QStringLiteral("请求 #%1 未返回图片：%2").arg(QString::number(index), task.label));
    }
    QStringList saved = result.paths;
    if (task.line_index) {
        saved = name_after_line(saved, task);
        for (const QString& path : saved) {
            job.image_written(path);
        }
    } else {
        for (const QString& path : result.paths) {
            job.image_written(path);
        }
    }
    if (edit) {
        const QString moved = job._move_completed_input(task.source, setup.completed);
        job.log(QStringLiteral("请求 #%1 成功：已保存 %2 个结果；输入已移动到：%3")
                    .arg(QString::number(index), QString::number(result.size()),
                         QDir::toNativeSeparators(moved)));
    } else {
        job.log(QStringLiteral("请求 #%1 成功：已保存 %2 个结果；输入：%3")
                    .arg(QString::number(index), QString::number(result.size()), task.label));
    }
    return TaskResult{saved};
}

// The per-line bookkeeping of document mode, held by the job thread alone.
struct DocumentProgress {
    QString path;
    QStringList lines;
    QByteArray version;                // what the job last read or wrote
    bool frozen = false;               // the user changed the document: no more marks
    QString write_error;               // why the last write failed; empty after a success
    std::vector<qsizetype> unwritten;  // lines marked in `lines`, not yet in the file
    std::map<qsizetype, int> expected;
    std::map<qsizetype, int> succeeded;
    std::set<qsizetype> failed;
};

bool is_pending(const QString& line) {
    const QString text = line.trimmed();
    return !text.isEmpty() && !text.startsWith(PROMPT_DONE_MARK);
}

// The job thread's side of the requests: the saved and failure lists, the
// document's marks, the log lines and the progress of each completion.
// Marks are made in the document's lines as lines finish and reach the file
// together with the other marks of a while (RewritePacer), so that a large
// document is not rewritten once per completion; whatever is still unwritten
// is written when the loop ends for any reason (flush_marks).
class Completions {
  public:
    Completions(JobContext& job, const std::vector<ImageTask>& tasks,
                std::optional<DocumentProgress>& document)
        : _job(job),
          _tasks(tasks),
          _document(document),
          _total(static_cast<qsizetype>(tasks.size())) {}

    // Settles the completions of one batch in order (an empty batch: the
    // time for the pending marks has come). A stop seen at a completion's
    // checkpoint settles those before it and then ends the job.
    void settle(CompletedBatch<TaskResult>& batch) {
        std::exception_ptr stopped;
        for (WorkerPool<TaskResult>::Completed& completed : batch) {
            try {
                _job.checkpoint();
            } catch (...) {
                stopped = std::current_exception();
                break;
            }
            _report(_take(completed));
        }
        if (_pacer.ready(RewritePacer::Clock::now())) {
            flush_marks();
        }
        if (stopped) {
            std::rethrow_exception(stopped);
        }
    }

    // By when the marks made so far must be written.
    std::optional<RewritePacer::Clock::time_point> due() const { return _pacer.due(); }

    // Writes the marks the file does not hold yet, unless the user changed
    // the document since the job last read or wrote it: then no mark is
    // written again and the user's version stays as it is. A write that
    // fails keeps its marks and is tried again an interval later, without
    // waiting for the next completion (which may be minutes away).
    void flush_marks() {
        if (!_document || _document->unwritten.empty()) {
            return;
        }
        _pacer.wrote(RewritePacer::Clock::now());
        DocumentProgress& document = *_document;
        if (document.frozen) {
            return;
        }
        if (!unchanged_since(document.path, document.version)) {
            document.frozen = true;
            _job.log(MODIFIED_DURING_JOB + QStringLiteral("，不再写入完成标记"));
            return;
        }
        try {
            document.version = _write_prompt_progress(document.path, document.lines);
        } catch (const std::exception& e) {
            const QString reason = QString::fromUtf8(e.what());
            if (reason != document.write_error) {
                _job.log(
                    QStringLiteral("完成标记暂未写入提示词文档：%1；下次写入时再试").arg(reason));
            }
            document.write_error = reason;
            _pacer.changed();
            return;
        }
        document.write_error.clear();
        for (const qsizetype line : document.unwritten) {
            _job.log(QStringLiteral("文本第 %1 行已添加完成标记").arg(line + 1));
        }
        document.unwritten.clear();
    }

    const QStringList& saved() const { return _saved; }
    const QStringList& failures() const { return _failures; }
    const QStringList& failed_labels() const { return _failed_labels; }

    // What the end of the job says about lines whose images were all saved
    // but whose mark is not in the file: the next run pays for them again.
    QString unmarked_note() const {
        if (!_document || _document->unwritten.empty()) {
            return {};
        }
        const DocumentProgress& document = *_document;
        std::vector<qsizetype> numbers = document.unwritten;
        std::sort(numbers.begin(), numbers.end());
        QStringList lines;
        for (const qsizetype line : numbers) {
            lines.append(QStringLiteral("文本第 %1 行").arg(line + 1));
        }
        const QString cause = document.frozen ? MODIFIED_DURING_JOB : document.write_error;
        QString shown = lines.mid(0, SUMMARY_FAILURES).join(QStringLiteral("、"));
        if (lines.size() > SUMMARY_FAILURES) {
            shown += QStringLiteral(" 等");
        }
        return QStringLiteral("%1 行的图片已保存但未标记“%2”（%3），下次运行会再次生成这些行：%4")
            .arg(QString::number(lines.size()), PROMPT_DONE_MARK, cause, shown);
    }

  private:
    struct Step {
        qsizetype index = 0;
        const ImageTask* task = nullptr;
        std::exception_ptr failure;
    };

    Step _take(WorkerPool<TaskResult>::Completed& completed) {
        Step step;
        step.index = static_cast<qsizetype>(completed.index) + 1;
        step.task = &_tasks[completed.index];
        step.failure = completed.error;
        if (completed.cancelled) {
            step.failure = std::make_exception_ptr(JobInterrupted());
        }
        if (step.failure) {
            return step;
        }
        _saved += completed.value->saved;
        if (step.task->line_index && _document) {
            const qsizetype line = *step.task->line_index;
            const int reached = ++_document->succeeded[line];
            if (reached >= _document->expected[line] && !_document->failed.contains(line)) {
                _document->lines[line] =
                    PROMPT_DONE_MARK + QStringLiteral("  ") + _document->lines.at(line).trimmed();
                _document->unwritten.push_back(line);
                if (!_document->frozen) {
                    _pacer.changed();
                }
            }
        }
        return step;
    }

    void _report(const Step& step) {
        ++_done;
        if (step.failure) {
            if (step.task->line_index && _document) {
                _document->failed.insert(*step.task->line_index);
            }
            _job.item_failed(step.task->item);
            _failed_labels.append(step.task->label);
            const QString message = error_message(step.failure);
            _failures.append(QStringLiteral("#%1 %2：%3")
                                 .arg(QString::number(step.index), step.task->label, message));
            _job.log(QStringLiteral("请求 #%1 失败：%2").arg(QString::number(step.index), message));
        }
        const double fraction = static_cast<double>(_done) / static_cast<double>(_total);
        _job.ui_status(QStringLiteral("已完成 %1/%2 个请求")
                           .arg(QString::number(_done), QString::number(_total)),
                       25 + static_cast<int>(fraction * 70.0));
    }

    JobContext& _job;
    const std::vector<ImageTask>& _tasks;
    std::optional<DocumentProgress>& _document;
    qsizetype _total;
    qsizetype _done = 0;
    RewritePacer _pacer;
    QStringList _saved;
    QStringList _failures;
    QStringList _failed_labels;
};

// What every request shares, from the form and the relay copy.
RequestSetup read_setup(JobContext& job, APIClient& client, const RelayRecord& relay,
                        const FieldValues& vals) {
    RequestSetup setup;
    setup.job = &job;
    setup.client = &client;
    setup.workers = bounded_number(vals.value(QStringLiteral("threads")).trimmed(), DEFAULT_WORKERS,
                                   1, MAX_IMAGE_WORKERS, QStringLiteral("线程数"));
    setup.model = vals.value(QStringLiteral("image_model")).trimmed();
    if (setup.model.isEmpty()) {
        setup.model = relay_field(relay, "image_model").trimmed();
    }
    if (setup.model.isEmpty()) {
        setup.model = DEFAULT_MODEL;
    }
    setup.size = vals.contains(QStringLiteral("size"))
                     ? vals.value(QStringLiteral("size")).trimmed()
                     : DEFAULT_SIZE;
    setup.quality = vals.value(QStringLiteral("quality")).trimmed();
    if (setup.quality.isEmpty()) {
        setup.quality = DEFAULT_QUALITY;
    }
    setup.aspect_ratio = vals.value(QStringLiteral("aspect_ratio")).trimmed();
    if (setup.aspect_ratio.isEmpty()) {
        setup.aspect_ratio = DEFAULT_RATIO;
    }
    return setup;
}

const QString RETRY_GONE =
    QStringLiteral("上次失败的内容已不在输入中（已处理、已标记或已被移走），没有可重试的内容");

// A retry keeps only the tasks its failed items name, each as often as it
// failed; an ordinary job keeps them all.
void keep_retried(JobContext& job, std::vector<ImageTask>& tasks) {
    const QStringList retry = job.retry_items();
    if (retry.isEmpty()) {
        return;
    }
    std::map<QString, int> wanted;
    for (const QString& item : retry) {
        ++wanted[item];
    }
    std::vector<ImageTask> kept;
    for (ImageTask& task : tasks) {
        auto it = wanted.find(task.item);
        if (it != wanted.end() && it->second > 0) {
            --it->second;
            kept.push_back(std::move(task));
        }
    }
    tasks = std::move(kept);
}

// The requests of the job, in order: one per input image ("图生印刷图"), copies
// per pending line of a prompt document (whose bookkeeping goes to
// `document`), or copies of the common prompt.
std::vector<ImageTask> build_tasks(JobContext& job, const QString& raw_input, const QString& prompt,
                                   long long copies, RequestSetup& setup,
                                   std::optional<DocumentProgress>& document) {
    std::vector<ImageTask> tasks;
    const QFileInfo input_info(raw_input);
    if (job.job_module() == QStringLiteral("图生印刷图")) {
        const ImageInputs inputs = _image_inputs(raw_input);
        if (inputs.images.isEmpty()) {
            throw OperationFailed(NO_INPUT_IMAGES_MESSAGE);
        }
        setup.completed = inputs.completed;
        for (const QString& image : inputs.images) {
            tasks.push_back(
                {prompt, QFileInfo(image).fileName(), image, std::nullopt, image_item(image)});
        }
    } else if (!raw_input.isEmpty() && input_info.isFile() &&
               file_suffix(input_info.fileName()).toLower() == u".txt") {
        document.emplace();
        document->path = raw_input;
        const QByteArray bytes = read_document(raw_input);
        document->version = bytes;
        document->lines = prompt_lines_of(bytes);
        for (qsizetype i = 0; i < document->lines.size(); ++i) {
            if (!is_pending(document->lines.at(i))) {
                continue;
            }
            const QString text = document->lines.at(i).trimmed();
            const QString full = prompt.isEmpty() ? text : text + u'\n' + prompt;
            document->expected[i] = static_cast<int>(copies);
            document->succeeded[i] = 0;
            for (long long k = 1; k <= copies; ++k) {
                tasks.push_back(
                    {full, QStringLiteral("文本第 %1 行").arg(i + 1), {}, i, line_item(text), k});
            }
        }
        if (tasks.empty()) {
            throw OperationFailed(QStringLiteral("提示词文档中没有待生成内容"));
        }
        keep_retried(job, tasks);
        if (tasks.empty()) {
            throw OperationFailed(RETRY_GONE);
        }
        document->expected.clear();
        for (const ImageTask& task : tasks) {
            ++document->expected[*task.line_index];
        }
        job.log(QStringLiteral("已读取 %1 条待生成提示词，共 %2 个请求，并发上限：%3")
                    .arg(QString::number(document->expected.size()), QString::number(tasks.size()),
                         QString::number(setup.workers)));
    } else {
        for (long long k = 1; k <= copies; ++k) {
            tasks.push_back({prompt,
                             QStringLiteral("第 %1 个生图请求").arg(k),
                             {},
                             std::nullopt,
                             prompt_item(prompt)});
        }
    }
    keep_retried(job, tasks);
    if (tasks.empty()) {
        throw OperationFailed(RETRY_GONE);
    }
    return tasks;
}

}  // namespace

ImageInputs _image_inputs(const QString& raw_input) {
    ImageInputs inputs;
    if (raw_input.isEmpty()) {
        return inputs;
    }
    const QFileInfo info(raw_input);
    if (info.isFile()) {
        inputs.completed = QDir(info.path()).filePath(IMAGE_DONE_FOLDER);
        if (is_image_file_name(info.fileName())) {
            inputs.images.append(raw_input);
        }
        return inputs;
    }
    if (!info.isDir()) {
        return inputs;
    }

    const QDir root(raw_input);
    inputs.completed = root.filePath(IMAGE_DONE_FOLDER);
    if (!QDir().mkpath(inputs.completed)) {
        throw OperationFailed(
            QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(inputs.completed)));
    }
    QStringList relative;
    QDirIterator it(raw_input, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = root.relativeFilePath(path);
        if (rel.startsWith(IMAGE_DONE_FOLDER + u'/')) {
            continue;
        }
        if (is_image_file_name(it.fileName())) {
            relative.append(rel);
        }
    }
    std::sort(relative.begin(), relative.end(), path_less);
    for (const QString& rel : relative) {
        inputs.images.append(root.filePath(rel));
    }
    return inputs;
}

QStringList _read_prompt_lines(const QString& path) {
    return prompt_lines_of(read_document(path));
}

QByteArray _write_prompt_progress(const QString& path, const QStringList& lines) {
    const QString end = QString::fromLatin1(PLATFORM_LINE_END.data(),
                                            static_cast<qsizetype>(PLATFORM_LINE_END.size()));
    qsizetype length = 0;
    for (const QString& line : lines) {
        length += line.size() + end.size();
    }
    QString text;
    text.reserve(length);
    for (const QString& line : lines) {
        text += line;
        text += end;
    }
    const QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
    // Only ever replaced whole: when the replacement is refused (another
    // program holds the document), writing in place could leave it half
    // written, so the mark waits for the next successful write instead.
    replace_file(path, bytes);
    return bytes;
}

QString generate_images(JobContext& job, const FieldValues& vals) {
    JobApi api = job.api();
    if (!api.client) {
        return job.demo(QStringLiteral("生成图片"));
    }

    const QString output = vals.value(QStringLiteral("output")).trimmed();
    const QString out = output.isEmpty() ? job.output_dir() : output;
    make_output_folder(out);
    api.client->set_output_dir(out);

    const QString prompt = vals.value(QStringLiteral("prompt")).trimmed();
    const QString raw_input = vals.value(QStringLiteral("input")).trimmed();
    job.checkpoint();
    job.ui_status(QStringLiteral("正在调用图片接口..."), 25);

    RequestSetup setup = read_setup(job, *api.client, api.relay, vals);
    const long long copies = bounded_number(vals.value(QStringLiteral("n")).trimmed(), 1, 1,
                                            MAX_IMAGE_COPIES, QStringLiteral("生成张数"));

    std::optional<DocumentProgress> document;
    const std::vector<ImageTask> tasks =
        build_tasks(job, raw_input, prompt, copies, setup, document);

    const qsizetype total = static_cast<qsizetype>(tasks.size());
    job.plan_items(total);
    Completions completions(job, tasks, document);
    try {
        run_paced_completion_loop<TaskResult>(
            "pavro-image", static_cast<std::size_t>(setup.workers), tasks.size(),
            [&setup, &tasks](std::size_t i) {
                return one(setup, static_cast<qsizetype>(i) + 1, tasks[i]);
            },
            [&completions](CompletedBatch<TaskResult>& batch, WorkerPool<TaskResult>&) {
                completions.settle(batch);
            },
            [&completions] { return completions.due(); });
    } catch (...) {
        completions.flush_marks();  // a stop keeps the marks of the lines finished before it
        throw;
    }
    completions.flush_marks();

    const QStringList& saved = completions.saved();
    const QStringList& failures = completions.failures();
    const QString unmarked = completions.unmarked_note();
    job.count_items({total - failures.size(), failures.size(), 0});
    if (!failures.isEmpty() || !unmarked.isEmpty()) {
        // Requests and marks are counted apart: an image saved is a success
        // of its request even when the document could not take its mark.
        QString summary =
            failures.isEmpty()
                ? QStringLiteral("已成功 %1/%1 个请求，共保存 %2 个结果")
                      .arg(QString::number(total), QString::number(saved.size()))
                : QStringLiteral("已成功 %1/%2 个请求，失败内容已保留可重试：")
                          .arg(QString::number(total - failures.size()), QString::number(total)) +
                      failures.mid(0, SUMMARY_FAILURES).join(QStringLiteral("；"));
        if (!unmarked.isEmpty()) {
            summary += QStringLiteral("；") + unmarked;
        }
        if (failures.isEmpty()) {
            throw OperationFailed(summary);
        }
        throw ItemsFailed(summary, completions.failed_labels());
    }
    QStringList shown;
    for (const QString& path : saved) {
        shown.append(QDir::toNativeSeparators(path));
    }
    return QStringLiteral("生成完成，共保存 %1 个结果：").arg(saved.size()) +
           shown.join(QStringLiteral("；"));
}

}  // namespace pavro
