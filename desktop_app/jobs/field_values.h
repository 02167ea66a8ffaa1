// The values of one module form, as the window reads them when a job starts:
// field key -> trimmed text, in the order the form created its fields. Jobs
// and tools get a copy of this map and never touch the widgets.
#pragma once

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>
#include <vector>

namespace pavro {

class FieldValues {
  public:
    using Entry = std::pair<QString, QString>;
    using const_iterator = std::vector<Entry>::const_iterator;

    FieldValues() = default;
    FieldValues(std::initializer_list<Entry> entries) {
        for (const Entry& entry : entries) {
            set(entry.first, entry.second);
        }
    }

    // A key that is already present keeps its place and takes the new text;
    // a new key is appended.
    void set(const QString& key, const QString& value) {
        for (Entry& entry : _entries) {
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        }
        _entries.emplace_back(key, value);
    }
    void insert(const QString& key, const QString& value) { set(key, value); }

    bool contains(const QString& key) const { return _find(key) != nullptr; }

    QString value(const QString& key, const QString& fallback = QString()) const {
        const Entry* entry = _find(key);
        return entry != nullptr ? entry->second : fallback;
    }

    QStringList keys() const {
        QStringList result;
        result.reserve(static_cast<qsizetype>(_entries.size()));
        for (const Entry& entry : _entries) {
            result.append(entry.first);
        }
        return result;
    }

    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }

    friend bool operator==(const FieldValues&, const FieldValues&) = default;

  private:
    const Entry* _find(const QString& key) const {
        for (const Entry& entry : _entries) {
            if (entry.first == key) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<Entry> _entries;
};

}  // namespace pavro
