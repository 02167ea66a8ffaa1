// What the fuzz targets share: a check that stops the run with a readable
// report, the input as bytes or text, and a private folder for the files a
// target writes. Used both under libFuzzer and by the replay driver of the
// ordinary build, so it needs nothing from either.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace pavro::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n%s\n", file, line, condition,
                 detail.c_str());
    std::fflush(stderr);
    std::abort();  // libFuzzer keeps the input as a crash; the replay test fails
}

inline std::string detail_text(const QString& text) {
    return text.toStdString();
}
inline std::string detail_text(const std::string& text) {
    return text;
}
inline std::string detail_text(const char* text) {
    return text;
}

// A property of the code under test that must hold for every input. The
// detail is built only when the check fails.
#define FUZZ_CHECK(condition, detail)                                \
    do {                                                             \
        if (!(condition))                                            \
            ::pavro::fuzz::fail(__FILE__, __LINE__, #condition,      \
                                ::pavro::fuzz::detail_text(detail)); \
    } while (false)

inline QByteArray bytes_of(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

inline std::string string_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input up to its first line feed, and the rest after it (empty when
// there is no line feed).
inline std::pair<QByteArray, QByteArray> split_first_line(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf('\n');
    if (end < 0) {
        return {bytes, QByteArray()};
    }
    return {bytes.left(end), bytes.mid(end + 1)};
}

// One folder per process for the files a target writes, removed at exit.
inline const QString& work_dir() {
    static const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pavro-fuzz-XXXXXX"));
    static const QString path = dir.path();
    if (!dir.isValid()) {
        fail(__FILE__, __LINE__, "dir.isValid()", dir.errorString().toStdString());
    }
    return path;
}

inline void write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        fail(__FILE__, __LINE__, "write_bytes", path.toStdString());
    }
}

inline QByteArray read_bytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(__FILE__, __LINE__, "read_bytes", path.toStdString());
    }
    return file.readAll();
}

}  // namespace pavro::fuzz
