// Memory the response reader takes for an answer of many tiny values, next to the answer's size.
//
// Every allocation of the program goes through the operator new below, which counts the bytes
// the allocator really hands out (usable size and its header), so the figures are the heap's,
// not an estimate. For each document (about 1 MiB, and 64 KiB) the peak of live heap bytes while
// parseResponse runs and what the result keeps afterwards are printed as multiples of the
// document's size; the document itself is not counted. Goal: peak and kept at most 8 times the
// size plus 256 KiB (the reader's allowance of values every answer has, however small), for every
// document; a document refused for holding too many values counts with what its reading took
// until then. Exit status: 0 goal met, 1 missed.
//
// Usage: bench_reader_memory
#include "xmlrpc/RpcResponseReader.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    const std::size_t now = live += malloc_usable_size(p) + sizeof(std::size_t);
    std::size_t top = peak.load();
    while (now > top && !peak.compare_exchange_weak(top, now)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (!p)
        return;
    live -= malloc_usable_size(p) + sizeof(std::size_t);
    std::free(p);
}

struct Document {
    const char* name;
    std::string head, value, tail;
};

const std::string kOpen = "<?xml version=\"1.0\"?><methodResponse><params><param><value>";
const std::string kClose = "</value></param></params></methodResponse>";

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

int main() {
    const Document documents[] = {
        {"ints, shortest form <i4>1", kOpen + "<array><data>", "<i4>1", "</data></array>" + kClose},
        {"ints, <value><i4>1</i4></value>", kOpen + "<array><data>", "<value><i4>1</i4></value>",
         "</data></array>" + kClose},
        {"strings, <value>a</value>", kOpen + "<array><data>", "<value>a</value>",
         "</data></array>" + kClose},
        {"empty arrays <array></array>", kOpen + "<array><data>", "<array></array>",
         "</data></array>" + kClose},
        {"struct members <name>a<i4>1", kOpen + "<struct>", "<name>a<i4>1", "</struct>" + kClose},
    };
    bool met = true;
    for (const std::size_t target : {std::size_t{1} << 20, std::size_t{64} << 10}) {
        for (const Document& d : documents) {
            std::string text = d.head;
            while (text.size() + d.value.size() + d.tail.size() <= target)
                text += d.value;
            text += d.tail;
            const std::size_t values = (text.size() - d.head.size() - d.tail.size()) / d.value.size();

            std::size_t kept = 0;
            std::string outcome = "read";
            const std::size_t before = live;
            peak = before;
            {
                XmlRpc::RpcResponseReader reader;
                try {
                    reader.parseResponse(text);
                } catch (const std::exception& e) {
                    outcome = std::string("refused: ") + e.what();
                }
                kept = live - before;
            }
            const std::size_t top = peak - before;
            const double size = static_cast<double>(text.size());
            const double peakRatio = static_cast<double>(top) / size;
            const double keptRatio = static_cast<double>(kept) / size;
            const double bound = 8 * size + 256 * 1024;
            met = met && static_cast<double>(top) <= bound && static_cast<double>(kept) <= bound;
            std::printf("%-32s %8zu bytes %7zu values: peak %5.2fx (%6.2f MiB), kept %5.2fx; %s\n", d.name,
                        text.size(), values, peakRatio, static_cast<double>(top) / (1 << 20), keptRatio,
                        outcome.c_str());
        }
    }
    std::printf("goal peak and kept at most 8x the answer's size + 256 KiB: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
