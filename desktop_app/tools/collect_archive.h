// What a collection output folder already holds, so that a run into the same
// folder can skip the images an earlier run saved there: for each saved image
// the address it was requested from and the name of its file, kept beside the
// images in a hidden text file, the record. Each image is also appended to a
// journal the moment it is published, so that a run killed or closed before
// it rewrote the record still leaves every saved image known; the journal is
// folded into the record at the end of a run and at the start of the next.
#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QHash>
#include <QMultiHash>
#include <QString>

#include <cstddef>
#include <mutex>
#include <vector>

namespace pavro {

// The archive file in a collection folder, and where a damaged one is put aside.
inline constexpr char16_t COLLECT_ARCHIVE_NAME[] = u".pavro_collect.txt";
inline constexpr char16_t COLLECT_ARCHIVE_DAMAGED_NAME[] = u".pavro_collect.damaged.txt";
inline constexpr char16_t COLLECT_JOURNAL_NAME[] = u".pavro_collect.journal";
// An archive larger than this is not one of ours.
inline constexpr qint64 COLLECT_ARCHIVE_LIMIT = qint64{16} << 20;

class CollectArchive {
  public:
    // Reads the record of `folder` (an empty archive when there is none) and
    // then its journal. Entries whose file is gone are forgotten. A damaged or
    // unreadable record never stops a collection: it is moved aside, the
    // archive starts from the journal alone and `notice` gets the log line
    // that says so; otherwise `notice` is left empty. Journal lines that are
    // not whole (the last one of a killed run) are ignored.
    static CollectArchive load(const QString& folder, QString& notice);

    // The name of the file saved from the address whose decoded form is
    // `decoded`, while that file is still in the folder; empty otherwise.
    QString saved_file(const QString& decoded) const;

    // Notes that `file_name` (a name in the folder) was saved from `request`.
    void record(const QString& request, const QString& file_name);

    // Whether the file on disk no longer says what this archive holds.
    bool changed() const { return _changed; }

    // Writes the record by atomic replacement, then removes the journal,
    // whose lines the record now holds. Throws OperationFailed with the
    // Chinese reason when the record cannot be written (the journal stays).
    void save();

  private:
    struct Entry {
        QString request;
        QString file;
    };

    explicit CollectArchive(QString folder) : _folder(std::move(folder)) {}
    bool _parse(const QByteArray& bytes, QString& problem);
    void _read_journal();
    // Takes a "{file}<TAB>{request}" line whose file is in the folder; false
    // for a line the tool cannot have written.
    bool _take_line(const QByteArray& line, bool& forgotten);

    QString _folder;
    std::vector<Entry> _entries;              // in the order first recorded
    QHash<QString, std::size_t> _by_address;  // decoded address -> entry
    bool _changed = false;
};

// The journal of a collection folder, appended to from the download threads:
// one line per published image, in the record's line format, written to the
// system before append returns, so that it outlives a kill of the process.
class CollectJournal {
  public:
    explicit CollectJournal(const QString& folder);

    // Appends the line of one image. Throws OperationFailed with the Chinese
    // reason when it cannot be written.
    void append(const QString& file_name, const QString& request);

    // Puts the lines appended so far on the disk, so that they also outlive
    // a power cut; apart from append, so that no thread waits on the disk
    // while holding the lock of the publication.
    void sync();

  private:
    std::mutex _mutex;
    QFile _file;
};

// The collect_ images a folder holds, by size, so that a download whose bytes
// are already there is recognised while reading only the files of its size:
// the safety net for images saved by a run that died before it could note
// them anywhere, and for folders filled before the journal existed. Only read
// once scanned, so the download threads share it without a lock.
class FolderImages {
  public:
    // Every regular file of `folder` named collect_{n}...
    static FolderImages scan(const QString& folder);

    // The name of a file of the folder whose bytes are `bytes`; empty when
    // there is none.
    QString find(QByteArrayView bytes) const;

  private:
    explicit FolderImages(QString folder) : _folder(std::move(folder)) {}
    void _add(const QString& file_name, qint64 size);

    QString _folder;
    QMultiHash<qint64, QString> _by_size;
};

// The highest n of the entries of `folder` named collect_{n}... (files and
// folders alike), 0 when there is none: new images are numbered after it, so
// that they never land on a name an earlier run used.
long long highest_collect_number(const QString& folder);

}  // namespace pavro
