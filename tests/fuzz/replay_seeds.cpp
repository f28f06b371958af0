// Runs a fuzz target's checks once on each of its seeds, without libFuzzer, so that every build
// (GCC included) tests them. Usage: <program> <corpus folder>. Inputs go in one at a time in name
// order, after the empty input, each in a buffer of exactly its size; the name is printed first so
// that a target's abort names its input. An empty or missing folder is an error, not a pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replayOne(const std::string& label, const std::vector<char>& bytes) {
    std::printf("%s (%zu bytes)\n", label.c_str(), bytes.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, as libFuzzer gives it: a read past the end reaches no
    // neighbouring data (and the sanitizers report it where they are built in).
    const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(argv[1], error))
        if (entry.is_regular_file())
            seeds.push_back(entry.path());
    if (error || seeds.empty()) {
        std::fprintf(stderr, "%s: no seeds in %s\n", argv[0], argv[1]);
        return 1;
    }
    std::sort(seeds.begin(), seeds.end());

    replayOne("(empty input)", {});
    for (const fs::path& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], seed.c_str());
            return 1;
        }
        replayOne(seed.filename().string(), bytes);
    }
    std::printf("%zu seeds passed\n", seeds.size());
    return 0;
}
