// Response reader throughput on a 1 MB and a 4 MB response (an array of structs of mixed scalar
// members) next to Python's xmlrpc.client.loads on the same bytes in the same run.
//
// Both sides are timed in memory, best of several runs, in CPU time of the working thread, so
// that other load on the (shared, 2-core) machine does not skew the ratios; Python is started
// once per size and times loads() itself, so its start-up is not counted. Goals: the reader at least 3 times
// as fast as Python at both sizes, and its time growing linearly (4 MB within 4.5 times 1 MB). Exit status: 0
// goals met, 1 a goal missed, 2 the run failed.
//
// Usage: bench_reader [runs]     (Python: $PYTHON, default python3)
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcResponseReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double bestSeconds(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double start = threadCpuSeconds();
        work();
        best = std::min(best, threadCpuSeconds() - start);
    }
    return best;
}

// A response of at least `bytes` bytes: one array of structs, each with an int, a string (with
// escaped markup and non-ASCII text), a double, a boolean, a date-time and a short Base64 value,
// laid out as Python's own writer lays out responses. Returns it and the number of structs.
std::pair<std::string, int> makeResponse(std::size_t bytes) {
    std::string text = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n";
    int count = 0;
    while (text.size() < bytes) {
        const std::string n = std::to_string(count);
        text += "<value><struct>\n"
                "<member>\n<name>id</name>\n<value><int>" +
                n +
                "</int></value>\n</member>\n"
                "<member>\n<name>patient</name>\n<value><string>Pe\xC3\xB1"
                "a &amp; Hijos &lt;" +
                n +
                "&gt;</string></value>\n</member>\n"
                "<member>\n<name>score</name>\n<value><double>" +
                n +
                ".125</double></value>\n</member>\n"
                "<member>\n<name>done</name>\n<value><boolean>" +
                std::to_string(count % 2) +
                "</boolean></value>\n</member>\n"
                "<member>\n<name>when</name>\n<value><dateTime.iso8601>20240131T13:05:09"
                "</dateTime.iso8601></value>\n</member>\n"
                "<member>\n<name>thumb</name>\n<value><base64>\nAAECAwQFBgcICQoLDA0ODxAREhMU\n"
                "</base64></value>\n</member>\n"
                "</struct></value>\n";
        ++count;
    }
    text += "</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
    return {text, count};
}

// Best time of xmlrpc.client.loads on the file, in seconds, measured inside one Python process.
double pythonSeconds(const std::string& file, int runs, int expected) {
    const char* python = std::getenv("PYTHON");
    const std::string script = "import sys, time, xmlrpc.client\n"
                               "data = open(sys.argv[1], 'rb').read()\n"
                               "best = 1e30\n"
                               "for _ in range(int(sys.argv[2])):\n"
                               "    t = time.thread_time(); v = xmlrpc.client.loads(data)[0][0]; "
                               "best = min(best, time.thread_time() - t)\n"
                               "assert len(v) == int(sys.argv[3]), len(v)\n"
                               "print(best)\n";
    const std::filesystem::path scriptFile = file + ".py";
    std::ofstream(scriptFile) << script;
    const std::string command = std::string(python ? python : "python3") + " " + scriptFile.string() + " " +
                                file + " " + std::to_string(runs) + " " + std::to_string(expected);
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (pipe) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1)
            seconds = -1;
        if (::pclose(pipe) != 0)
            seconds = -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("bench_reader." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    struct Row {
        std::size_t megabytes;
        double ours = 0, python = 0;
    };
    Row rows[] = {{1}, {4}};
    bool failed = false;
    for (Row& row : rows) {
        // Plain variables: lambdas cannot capture structured bindings on every supported compiler.
        const std::pair<std::string, int> response = makeResponse(row.megabytes << 20);
        const std::string& text = response.first;
        const int count = response.second;
        row.ours = bestSeconds(runs, [&] {
            XmlRpc::RpcResponseReader reader;
            reader.parseResponse(text);
            XmlRpc::RpcResultPtr result = reader.callResult();
            if (!result->isArray() || result->getArray()->count() != count) {
                std::fprintf(stderr, "bench_reader: the reader did not read %d structs\n", count);
                std::exit(2);
            }
        });
        const std::string file = (folder / ("response" + std::to_string(row.megabytes) + ".xml")).string();
        std::ofstream(file, std::ios::binary) << text;
        row.python = pythonSeconds(file, runs, count);
        if (row.python < 0)
            failed = true;
        std::printf("%zu MB (%zu bytes, %d structs): reader %.1f ms CPU (%.1f MB/s), Python %.1f ms CPU, "
                    "reader speed / Python speed %.2f\n",
                    row.megabytes, text.size(), count, row.ours * 1e3,
                    static_cast<double>(text.size()) / row.ours / 1e6, row.python * 1e3,
                    row.python / row.ours);
    }
    std::filesystem::remove_all(folder);
    if (failed) {
        std::fprintf(stderr, "bench_reader: the Python run failed\n");
        return 2;
    }

    const double growth = rows[1].ours / rows[0].ours;
    const bool fastEnough = rows[0].python / rows[0].ours >= 3 && rows[1].python / rows[1].ours >= 3;
    const bool linear = growth <= 4.5;
    std::printf("reader 4 MB / 1 MB time: %.2f\n", growth);
    std::printf("goal reader >= 3x Python at both sizes: %s\n", fastEnough ? "met" : "MISSED");
    std::printf("goal 4 MB within 4.5x of 1 MB: %s\n", linear ? "met" : "MISSED");
    return fastEnough && linear ? 0 : 1;
}
