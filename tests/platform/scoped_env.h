// Test helpers: an environment variable set for one scope (the platform's own
// variables, such as XDG_DATA_HOME, point the code at a temporary folder) and a
// temporary folder removed with its contents.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace pavro::testing {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _saved = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(_saved); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(_name.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(_name.c_str());
        }
#endif
    }

  private:
    std::string _name;
    std::optional<std::string> _saved;
};

class TempFolder {
  public:
    TempFolder() {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only when nothing holds it yet.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() / ("pavro-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                _path = candidate.string();
            }
        }
        if (_path.empty()) {
            throw std::runtime_error("no temporary folder could be made");
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pavro-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        _path = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const {
        return _path;
    }
    std::string operator/(const std::string& name) const {
        return _path + "/" + name;
    }

  private:
    std::string _path;
};

}  // namespace pavro::testing
