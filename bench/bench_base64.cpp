// Base64 throughput on 16 MB next to coreutils `base64` and `base64 -d` in the same run.
//
// Ours is timed in memory; coreutils reads its input from a file in the page cache and writes to
// /dev/null, so its figure includes a process start and its I/O (a few milliseconds at this size).
// Each figure is the best of several runs. Goal: ratio (ours / coreutils) at least 1 both ways.
//
// Usage: bench_base64 [megabytes] [runs]
#include "text/Base64.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double bestSeconds(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Runs base64 with the given arguments, standard input from a file and output to another file.
void runCoreutils(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("base64");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "base64 failed\n");
        std::exit(2);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const size_t size = megabytes << 20;

    std::string data(size, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }

    char tmpl[] = "/tmp/vestrak-bench-base64-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 2;
    const std::filesystem::path dir = tmpl;
    const std::string raw = (dir / "data.bin").string();
    const std::string coreEncoded = (dir / "data.b64").string();
    std::ofstream(raw, std::ios::binary) << data;

    std::string encoded, decoded;
    const double ourEncode = bestSeconds(runs, [&] { encoded = Text::encodeBase64(data); });
    const double ourDecode = bestSeconds(runs, [&] { decoded = Text::decodeBase64(encoded); });
    if (decoded != data) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }

    runCoreutils({"base64"}, raw, coreEncoded); // warm-up, and the text to decode
    const double coreEncode = bestSeconds(runs, [&] { runCoreutils({"base64"}, raw, "/dev/null"); });
    const double coreDecode = bestSeconds(runs, [&] {
        runCoreutils({"base64", "-d"}, coreEncoded, "/dev/null");
    });
    // Our decoder reads coreutils' text (LF line breaks) to the same bytes.
    if (Text::decodeBase64(readFile(coreEncoded)) != data) {
        std::fprintf(stderr, "coreutils text decoded differently\n");
        return 1;
    }
    std::filesystem::remove_all(dir);

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("Base64 on %zu MiB of random bytes, best of %d runs (MB/s of raw data)\n", megabytes, runs);
    std::printf("  encode: ours %8.1f MB/s   coreutils %8.1f MB/s   ratio %.2f\n", mb / ourEncode,
                mb / coreEncode, coreEncode / ourEncode);
    std::printf("  decode: ours %8.1f MB/s   coreutils %8.1f MB/s   ratio %.2f\n", mb / ourDecode,
                mb / coreDecode, coreDecode / ourDecode);
    const bool met = ourEncode <= coreEncode && ourDecode <= coreDecode;
    std::printf("  goal (at least as fast as coreutils both ways): %s\n", met ? "met" : "MISSED");
    return 0;
}
