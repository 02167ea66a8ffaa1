// Replays saved inputs through a fuzz target's entry function, for builds
// without libFuzzer (the ordinary gcc build that `make test` runs). Each
// argument is a file or a folder whose files, at any depth and in name order,
// are the inputs; a folder that does not exist holds none. A failing check
// aborts, so the test fails naming the input that was running.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_under(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code error;
    if (fs::is_regular_file(root, error)) {
        found.push_back(root);
        return found;
    }
    if (!fs::is_directory(root, error)) {
        return found;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !name.starts_with(".")) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& path : inputs_under(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
            if (!file.good() && !file.eof()) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
            std::fflush(stderr);
            // A copy of exactly the input's size, so that reading past its end is caught.
            std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            static const std::uint8_t none = 0;
            LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    // Nothing to replay means the folders were not found: the test would prove nothing.
    return replayed > 0 ? 0 : 1;
}
