// http_slice_bench: how long one slice of a /registrations page holds the
// keeper's loop. Fills an SQLite store (in memory, or a file: the keeper's
// two SQLite modes) with N registrations, then renders the largest page
// slice by slice exactly as the HTTP side does on the loop's thread, and
// prints the time per slice (median, 99th percentile, largest) and per
// whole page. Run by hand:
//
//   build/bench/keeper/http_slice_bench [REGISTRATIONS] [ROUNDS] [FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/store_backend.h"
#include "server/http.h"
#include "sqlite/sqlite_store.h"

namespace {

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int registrations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string file = argc > 3 ? argv[3] : "";
    std::string error;
    auto store =
        mcukeeper::SqliteStore::Open(file, static_cast<std::size_t>(registrations) + 1, error);
    if (!store) {
        std::fprintf(stderr, "http_slice_bench: %s\n", error.c_str());
        return 1;
    }
    store->Begin();
    for (int i = 0; i < registrations; ++i) {
        char id[48];
        std::snprintf(id, sizeof id, "device-%08d-xxxxxxxxxxxxxxxx", i);
        store->Add(id);
    }
    if (!store->Commit()) {
        std::fprintf(stderr, "http_slice_bench: commit failed\n");
        return 1;
    }
    mcukeeper::StoreBackend backend(*store);
    std::vector<double> slices_ms, pages_ms;
    std::size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        mcukeeper::RegistrationsPage page(backend, "", mcukeeper::kMaxRegistrationsPage);
        std::string out;
        const auto page_start = std::chrono::steady_clock::now();
        while (!page.done()) {
            const auto start = std::chrono::steady_clock::now();
            if (!page.RenderSlice(out)) return 1;
            slices_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            // The slice goes out to the client before the next is made.
            bytes = std::max(bytes, out.size());
            out.clear();
        }
        pages_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - page_start)
                .count());
    }
    std::printf(
        "%d registrations (%s), pages of %zu in slices of %zu, %d rounds:\n"
        "  per slice: median %.3f ms, p99 %.3f ms, max %.3f ms (largest slice %zu bytes)\n"
        "  per page:  median %.2f ms over %zu slices\n",
        registrations, file.empty() ? "in memory" : file.c_str(), mcukeeper::kMaxRegistrationsPage,
        mcukeeper::RegistrationsPage::kSlice, rounds, Percentile(slices_ms, 0.5),
        Percentile(slices_ms, 0.99), *std::max_element(slices_ms.begin(), slices_ms.end()), bytes,
        Percentile(pages_ms, 0.5), slices_ms.size() / static_cast<std::size_t>(rounds));
    return 0;
}
