// What a collection output folder already holds, so that a run into the same
// folder can skip the images an earlier run saved there: for each saved image
// the address it was requested from and the name of its file, kept beside the
// images in a hidden text file.
#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <vector>

namespace pavro {

// The archive file in a collection folder, and where a damaged one is put aside.
inline constexpr char16_t COLLECT_ARCHIVE_NAME[] = u".pavro_collect.txt";
inline constexpr char16_t COLLECT_ARCHIVE_DAMAGED_NAME[] = u".pavro_collect.damaged.txt";
// An archive larger than this is not one of ours.
inline constexpr qint64 COLLECT_ARCHIVE_LIMIT = qint64{16} << 20;

class CollectArchive {
  public:
    // Reads the archive of `folder` (an empty archive when there is none).
    // Entries whose file is gone are forgotten. A damaged or unreadable
    // archive never stops a collection: it is moved aside, the archive starts
    // empty and `notice` gets the log line that says so; otherwise `notice`
    // is left empty.
    static CollectArchive load(const QString& folder, QString& notice);

    // The name of the file saved from the address whose decoded form is
    // `decoded`, while that file is still in the folder; empty otherwise.
    QString saved_file(const QString& decoded) const;

    // Notes that `file_name` (a name in the folder) was saved from `request`.
    void record(const QString& request, const QString& file_name);

    // Whether the file on disk no longer says what this archive holds.
    bool changed() const { return _changed; }

    // Writes the archive by atomic replacement. Throws OperationFailed with
    // the Chinese reason when it cannot be written.
    void save();

  private:
    struct Entry {
        QString request;
        QString file;
    };

    explicit CollectArchive(QString folder) : _folder(std::move(folder)) {}
    bool _parse(const QByteArray& bytes, QString& problem);

    QString _folder;
    std::vector<Entry> _entries;              // in the order first recorded
    QHash<QString, std::size_t> _by_address;  // decoded address -> entry
    bool _changed = false;
};

// The highest n of the entries of `folder` named collect_{n}... (files and
// folders alike), 0 when there is none: new images are numbered after it, so
// that they never land on a name an earlier run used.
long long highest_collect_number(const QString& folder);

}  // namespace pavro
