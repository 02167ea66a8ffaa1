// The per-user secret key behind secret protection on systems without DPAPI.
//
// The key is 32 random bytes in "<user data folder>/PavroAI/secret.key" (folder
// 0700, file 0600): made once, when no key file exists, and never replaced
// afterwards. A key file that exists but cannot be used (wrong size, empty, a
// link, a folder, unreadable) or a key folder that is not the user's own plain
// folder is an error, UserKeyUnavailable, and is left exactly as it is —
// replacing it would make every saved key unreadable for good.
#pragma once

#ifndef _WIN32

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace pavro {

inline constexpr std::size_t USER_KEY_SIZE = 32;
inline constexpr const char* USER_KEY_FILE_NAME = "secret.key";

// Wiped when it goes out of scope.
class UserKey {
  public:
    UserKey() = default;
    UserKey(const UserKey& other) = default;
    UserKey& operator=(const UserKey& other) = default;
    ~UserKey();
    unsigned char* data() { return _bytes.data(); }
    const unsigned char* data() const { return _bytes.data(); }
    static constexpr std::size_t size() { return USER_KEY_SIZE; }

  private:
    std::array<unsigned char, USER_KEY_SIZE> _bytes{};
};

// "$XDG_DATA_HOME/PavroAI", or "$HOME/.local/share/PavroAI" when XDG_DATA_HOME is
// unset or not absolute. Throws UserKeyUnavailable when there is no home folder.
std::string user_key_dir();
std::string user_key_path();

// The user's key, made now when no key file exists yet. Two threads or
// processes doing this at once end up with the same key. Throws
// UserKeyUnavailable when the key cannot be used or made.
UserKey load_or_create_user_key();

// The user's key, or std::nullopt when there is no key file. Throws
// UserKeyUnavailable when a key file or folder exists but cannot be used.
std::optional<UserKey> load_user_key();

}  // namespace pavro

#endif
