// The job context of a benchmark run without a window: it counts what the
// tool reports, keeps its first failure line, and hands out a client for the
// benchmark's loopback relay.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "backend/api_client.h"
#include "backend/errors.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/jobs/job_errors.h"

namespace bench {

class BenchJob : public pavro::JobContext {
  public:
    BenchJob(QString module, QString output)
        : _module(std::move(module)), _output(std::move(output)) {}

    // The relay that api() hands out a client for. The window's rule holds
    // here too: no key, or a documentation-domain relay, means a
    // demonstration, which a benchmark then reports as a failed run.
    void use_relay(pavro::RelayRecord record, QString key) {
        _relay = std::move(record);
        _key = std::move(key);
    }

    void log(const QString& message) override {
        if (on_log) {
            on_log(message);
        }
        ++logs;
        if (message.contains(QStringLiteral("失败")) || message.contains(QStringLiteral("跳过"))) {
            std::lock_guard lock(_mutex);
            if (_first_failure.isEmpty()) {
                _first_failure = message;
            }
        }
    }
    void ui_status(const QString&, int value) override { last_status = value; }
    void checkpoint() override {
        if (stop.load()) {
            throw pavro::JobInterrupted();
        }
    }
    bool stop_requested() const override { return stop.load(); }
    pavro::JobApi api() override {
        pavro::JobApi result;
        result.relay = _relay;
        const auto url = _relay.find("base_url");
        const std::string base =
            url != _relay.end() && url->is_string() ? url->get<std::string>() : std::string();
        if (!_key.isEmpty() && !base.empty() && base.find("example.com") == std::string::npos) {
            result.client = pavro::APIClient::from_relay(_relay, _key, _output);
        }
        return result;
    }
    QString demo(const QString& label, int steps) override {
        ++demos;
        for (int i = 1; i <= steps; ++i) {
            checkpoint();
            ui_status(label, static_cast<int>(static_cast<double>(i) / steps * 95.0));
        }
        return QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。");
    }
    QString _move_completed_input(const QString& source, const QString& completed) override {
        QDir().mkpath(completed);
        const QString target = QDir(completed).filePath(QFileInfo(source).fileName());
        if (!QFile::rename(source, target)) {
            throw pavro::OperationFailed(QStringLiteral("无法移动 %1").arg(source));
        }
        return target;
    }
    QString job_module() const override { return _module; }
    QString output_dir() const override { return _output; }

    QString first_failure() const {
        std::lock_guard lock(_mutex);
        return _first_failure;
    }

    // Runs on the logging thread before the line is counted.
    std::function<void(const QString&)> on_log;
    std::atomic<bool> stop{false};
    std::atomic<long long> logs{0};
    std::atomic<int> last_status{0};
    std::atomic<int> demos{0};

  private:
    QString _module;
    QString _output;
    pavro::RelayRecord _relay = pavro::RelayRecord::object();
    QString _key;
    mutable std::mutex _mutex;
    QString _first_failure;
};

}  // namespace bench
