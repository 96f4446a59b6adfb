// The downloader's hashing: a file's worth of bytes in the pieces a join or a
// body callback hands over. Figures are bytes per second, to hold next to
// `openssl speed -evp sha256 -bytes 1048576`.
#include <benchmark/benchmark.h>

#include <string>

#include "common/sha256.h"

namespace veltrano {
namespace {

constexpr size_t kTotal = 64 << 20;

void BM_Sha256File64MiB(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    std::string buf(piece, '\0');
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
    for (auto _ : state) {
        Sha256 hash;
        for (size_t done = 0; done < kTotal; done += piece) hash.update(buf);
        std::string digest = hash.hexDigest();
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kTotal));
}

BENCHMARK(BM_Sha256File64MiB)->Arg(1 << 20)->Arg(16 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrano
