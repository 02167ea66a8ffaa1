// Reading and making the per-user key file; see user_key_file.h.
#ifndef _WIN32

#include "desktop_app/platform/user_key_file.h"

#include "desktop_app/platform/platform_error.h"

#include <sodium.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pavro {

namespace {

[[noreturn]] void unavailable(const std::string& path, const std::string& problem,
                              int system_error = 0) {
    throw UserKeyUnavailable(path, problem, system_error);
}

[[noreturn]] void unavailable(const std::string& path, int system_error) {
    throw UserKeyUnavailable(path, std::string(), system_error);
}

void ensure_sodium() {
    if (sodium_init() < 0) {
        throw PlatformError("无法初始化加密库 libsodium");
    }
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw UserKeyUnavailable(std::string(), "无法确定当前用户的主文件夹", 0);
}

// Creates `path` and its missing parents; new folders are private to the user.
void make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            unavailable(part, errno);
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// The key folder must be a real folder of this user that others cannot enter.
void check_key_dir(const std::string& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        unavailable(dir, errno);
    }
    if (S_ISLNK(info.st_mode)) {
        unavailable(dir, "密钥文件夹是符号链接");
    }
    if (!S_ISDIR(info.st_mode)) {
        unavailable(dir, "密钥文件夹不是文件夹");
    }
    if (info.st_uid != ::geteuid()) {
        unavailable(dir, "密钥文件夹属于其他用户");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        unavailable(dir, "密钥文件夹权限过宽且无法收紧", errno);
    }
}

enum class ReadResult { Loaded, Missing };

ReadResult read_key_file(const std::string& path, UserKey& key) {
    // O_NONBLOCK: a FIFO in the key file's place must not hang the program in
    // open(); fstat() below refuses it like any other file that is not plain.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return ReadResult::Missing;
        }
        if (error == ELOOP) {
            unavailable(path, "是符号链接");
        }
        unavailable(path, error);
    }
    struct stat info {};
    std::string problem;
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        problem = "不是普通文件";
    } else if (info.st_size != static_cast<off_t>(USER_KEY_SIZE)) {
        problem = "大小为 " + std::to_string(info.st_size) + " 字节，应为 " +
                  std::to_string(USER_KEY_SIZE) + " 字节";
    } else {
        std::size_t done = 0;
        while (done < USER_KEY_SIZE) {
            const ssize_t got = ::read(fd, key.data() + done, USER_KEY_SIZE - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0) {
                problem = "文件内容不完整";
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    if (!problem.empty() || error != 0) {
        unavailable(path, problem, error);
    }
    return ReadResult::Loaded;
}

void write_all(int fd, const unsigned char* bytes, std::size_t size, const std::string& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            unavailable(path, wrote < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// Publishes a complete key file under `path` only if none is there: link() (or
// rename without replacing) never overwrites, so a key that another thread or
// process has just made — and may already have used — always wins.
void publish_new_key(const std::string& dir, const std::string& path) {
    std::string temp = dir + "/.secret.key.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
        unavailable(dir, errno);
    }
    UserKey fresh;
    randombytes_buf(fresh.data(), fresh.size());
    try {
        write_all(fd, fresh.data(), fresh.size(), temp);
        if (::fsync(fd) != 0) {
            unavailable(temp, errno);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    int published = ::link(temp.c_str(), path.c_str());
    int error = published == 0 ? 0 : errno;
    if (published != 0 && error != EEXIST) {
        // Some file systems have no hard links; rename without replacing instead.
        published = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        error = published == 0 ? 0 : errno;
    }
    ::unlink(temp.c_str());
    if (published != 0 && error != EEXIST) {
        unavailable(path, error);
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);  // make the new name itself survive a crash
        ::close(dir_fd);
    }
}

}  // namespace

UserKey::~UserKey() {
    sodium_memzero(_bytes.data(), _bytes.size());
}

std::string user_key_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    std::string base = data_home != nullptr && data_home[0] == '/' ? std::string(data_home)
                                                                   : home_dir() + "/.local/share";
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base + "/PavroAI";
}

std::string user_key_path() {
    return user_key_dir() + "/" + USER_KEY_FILE_NAME;
}

UserKey load_or_create_user_key() {
    ensure_sodium();
    const std::string dir = user_key_dir();
    const std::string path = dir + "/" + USER_KEY_FILE_NAME;
    make_folders(dir);
    check_key_dir(dir);
    UserKey key;
    if (read_key_file(path, key) == ReadResult::Loaded) {
        return key;
    }
    publish_new_key(dir, path);
    // Read back whichever key was published first, ours or a concurrent one.
    if (read_key_file(path, key) != ReadResult::Loaded) {
        unavailable(path, "文件在创建后消失");
    }
    return key;
}

std::optional<UserKey> load_user_key() {
    ensure_sodium();
    const std::string dir = user_key_dir();
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    check_key_dir(dir);
    UserKey key;
    if (read_key_file(dir + "/" + USER_KEY_FILE_NAME, key) == ReadResult::Missing) {
        return std::nullopt;
    }
    return key;
}

}  // namespace pavro

#endif
