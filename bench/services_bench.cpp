// The PNG writer against a plain fwrite of as many bytes to the same place:
// stored blocks mean the checksums and copies are all the writer adds.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "services/capture.h"

namespace {

constexpr int width = 960;
constexpr int height = 680;

// Fills 960 * 680 * 3 = 1,958,400 bytes from a generator with a fixed seed, so each run works on
// the same data. The unsigned multiplication wraps by definition. Bytes come from bit 16 upwards
// because the low bits of such a generator repeat quickly; the first step gives x = 1103527590 and
// the byte 198.
std::vector<uint8_t> window_pixels() {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
    uint32_t x = 1;
    for (uint8_t& b : px) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return px;
}

// An unset or empty TMPDIR falls back to /tmp. The process id keeps two runs at the same time from
// writing to each other's files.
std::string bench_path(const char* name) {
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/segwatch-bench-" +
           std::to_string(getpid()) + "-" + name;
}

void BM_WritePng960x680(benchmark::State& state) {
    const std::vector<uint8_t> pixels = window_pixels();
    const std::string path = bench_path("shot.png");
    std::string error;
    for (auto _ : state) {
        if (!write_png(path, width, height, pixels, error)) state.SkipWithError(error.c_str());
    }
    // The size is read once after the loop, since each iteration writes the same image to the same
    // path. Throughput therefore counts file bytes, not pixel bytes, and is left out if stat
    // fails.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(st.st_size));
    unlink(path.c_str());
}
BENCHMARK(BM_WritePng960x680)->Unit(benchmark::kMillisecond);

// The same number of bytes as the PNG file, in one fwrite.
void BM_PlainFwriteSameBytes(benchmark::State& state) {
    const std::string png_path = bench_path("size.png");
    std::string error;
    // An untimed PNG written just to learn its size; it is removed before the loop starts. If stat
    // fails the size is 0 and the loop writes empty files.
    write_png(png_path, width, height, window_pixels(), error);
    struct stat st;
    const size_t size = stat(png_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    unlink(png_path.c_str());
    const std::vector<uint8_t> bytes(size, 0x5A);
    const std::string path = bench_path("plain.bin");
    for (auto _ : state) {
        // Mode "wb" truncates, so the file stays one image long however many iterations run.
        // Opening and closing are part of the time, and fclose hands any buffered bytes to the
        // kernel.
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot open");
            break;
        }
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    unlink(path.c_str());
}
BENCHMARK(BM_PlainFwriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
    const std::vector<uint8_t> pixels = window_pixels();
    // Each iteration starts again from 0 instead of chaining the last result, so all of them do
    // identical work.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_update(0, pixels.data(), pixels.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);

void BM_Adler32(benchmark::State& state) {
    const std::vector<uint8_t> pixels = window_pixels();
    for (auto _ : state)
        benchmark::DoNotOptimize(adler32(pixels.data(), pixels.size()));
    // Counts the raw pixel bytes, as BM_Crc32 does, so the two checksum rates can be compared
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_Adler32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
