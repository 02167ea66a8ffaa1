// The error kinds of the platform layer. They carry what the user is told
// (UTF-8, Chinese); the layers above turn them into their own error kinds.
// Plain C++ on purpose: this layer is also built for Windows without Qt.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace pavro {

class PlatformError : public std::runtime_error {
  public:
    explicit PlatformError(const std::string& message) : std::runtime_error(message) {}
};

// The user's secret key cannot be used now: its file or folder is damaged,
// of the wrong kind, unreadable, or missing while a saved secret needs it, or
// a first key file cannot be made. Nothing on disk was changed.
//
// `problem` says what is wrong in Chinese; `system_error` is the errno of a
// failed system call (0 when there was none), which the layers above word in
// the user's language. The message given here is only a fallback.
class UserKeyUnavailable : public PlatformError {
  public:
    UserKeyUnavailable(std::string path, std::string problem, int system_error)
        : PlatformError("本机密钥文件不可用：" + path + "（" +
                        (problem.empty() ? "系统错误 " + std::to_string(system_error) : problem) +
                        "）"),
          _path(std::move(path)),
          _problem(std::move(problem)),
          _system_error(system_error) {}

    const std::string& path() const { return _path; }
    const std::string& problem() const { return _problem; }
    int system_error() const { return _system_error; }

  private:
    std::string _path;
    std::string _problem;
    int _system_error;
};

}  // namespace pavro
