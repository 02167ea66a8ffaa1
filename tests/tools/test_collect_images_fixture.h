// A JobContext for driving the collection tool without a window: it records
// log lines, status updates and demonstration runs, and has real stop and
// pause flags with the window's checkpoint behaviour. Also the replies of the
// loopback server that the collection tests share.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/errors.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/jobs/job_errors.h"
#include "tests/support/fake_http_server.h"

namespace pavro::test_support {

struct StatusUpdate {
    QString text;
    int value = 0;
    bool operator==(const StatusUpdate&) const = default;
};

inline void PrintTo(const StatusUpdate& status, std::ostream* out) {
    *out << '{' << status.text.toStdString() << ", " << status.value << '}';
}

class RecordingJob : public JobContext {
  public:
    RecordingJob(QString module, QString output_dir)
        : _module(std::move(module)), _output_dir(std::move(output_dir)) {}

    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};

    void log(const QString& message) override {
        std::lock_guard lock(_mutex);
        _logs.append(message);
    }
    void ui_status(const QString& text, int value) override {
        std::lock_guard lock(_mutex);
        _statuses.push_back({text, value});
    }
    void checkpoint() override {
        if (stop.load()) {
            throw JobInterrupted(QStringLiteral("任务已停止"));
        }
        while (pause.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (stop.load()) {
            throw JobInterrupted(QStringLiteral("任务已停止"));
        }
    }
    bool stop_requested() const override { return stop.load(); }
    JobApi api() override {
        ++api_calls;
        return {};
    }
    // The window's demonstration, without its pauses.
    QString demo(const QString& label, int steps = 12) override {
        {
            std::lock_guard lock(_mutex);
            _demos.append(label);
        }
        for (int i = 1; i <= steps; ++i) {
            checkpoint();
            ui_status(QStringLiteral("%1 %2/%3").arg(label).arg(i).arg(steps),
                      static_cast<int>(static_cast<double>(i) / steps * 95.0));
        }
        return QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。");
    }
    QString _move_completed_input(const QString& source, const QString& completed) override {
        QDir().mkpath(completed);
        const QString target = QDir(completed).filePath(QFileInfo(source).fileName());
        if (!QFile::rename(source, target)) {
            throw OperationFailed(QStringLiteral("cannot move %1").arg(source));
        }
        return target;
    }
    QString job_module() const override { return _module; }
    QString output_dir() const override { return _output_dir; }
    QStringList retry_items() const override { return retry; }
    void item_failed(const QString& item) override {
        std::lock_guard lock(_mutex);
        failed.append(item);
    }
    void count_items(const ItemCounts& tally) override {
        std::lock_guard lock(_mutex);
        counts = tally;
    }

    QStringList retry;   // what retry_items answers: set to make the run a retry
    QStringList failed;  // what item_failed was told, in order (read once the run is over)
    ItemCounts counts;   // what count_items was told last

    QStringList logs() const {
        std::lock_guard lock(_mutex);
        return _logs;
    }
    std::vector<StatusUpdate> statuses() const {
        std::lock_guard lock(_mutex);
        return _statuses;
    }
    QStringList demos() const {
        std::lock_guard lock(_mutex);
        return _demos;
    }
    // The log lines that begin with `prefix`.
    QStringList logs_starting(const QString& prefix) const {
        QStringList found;
        for (const QString& line : logs()) {
            if (line.startsWith(prefix)) {
                found.append(line);
            }
        }
        return found;
    }

    std::atomic<int> api_calls{0};

  private:
    QString _module;
    QString _output_dir;
    mutable std::mutex _mutex;
    QStringList _logs;
    std::vector<StatusUpdate> _statuses;
    QStringList _demos;
};

// How a run that must end with some of its items failed did end.
struct PartialEnd {
    QString message;
    QStringList names;
};

// Runs `run`, which must throw ItemsFailed (a test failure otherwise).
template <typename Run>
PartialEnd partial_end(Run&& run) {
    try {
        run();
    } catch (const ItemsFailed& e) {
        return {e.message(), e.names()};
    }
    ADD_FAILURE() << "the run did not end with failed items";
    return {};
}

inline FakeReply image(std::string body, std::string type = "image/jpeg") {
    FakeReply reply;
    reply.body = std::move(body);
    reply.content_type = std::move(type);
    return reply;
}

inline FakeReply page(const std::string& html, std::string type = "text/html; charset=utf-8") {
    return FakeReply::text(html, 200, std::move(type));
}

// A page of `count` images /img/{k}.jpg (k from 1), each served with its own bytes.
inline void serve_numbered_images(FakeHttpServer& server, int count) {
    std::string html = "<html><body>";
    for (int k = 1; k <= count; ++k) {
        html += "<img src=\"/img/" + std::to_string(k) + ".jpg\">";
        server.on("GET", "/img/" + std::to_string(k) + ".jpg", image("jpeg-" + std::to_string(k)));
    }
    server.on("GET", "/page.html", page(html + "</body></html>"));
}

// Polls `condition` every few milliseconds for at most `limit`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline QStringList file_names(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

inline QByteArray file_bytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

}  // namespace pavro::test_support
