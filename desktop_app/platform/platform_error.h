// The one error kind of the platform layer. It carries the message shown to the
// user (UTF-8, Chinese); the layers above turn it into their own error kinds.
// Plain C++ on purpose: this layer is also built for Windows without Qt.
#pragma once

#include <stdexcept>
#include <string>

namespace pavro {

class PlatformError : public std::runtime_error {
  public:
    explicit PlatformError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pavro
