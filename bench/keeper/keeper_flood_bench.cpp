// keeper_flood_bench: how a slow client and a normal one fare while more
// loopback addresses than the keeper has slots flood it, at the keeper's
// default scale (1,024 slots, a 5 s deadline) or any other. Each flood
// comes from addresses counting up from 127.4.0.0; the slow client
// (127.0.0.2) sends its look-up in two parts 200 ms apart, the normal one
// (127.0.0.4) in one. Prints, per flood, how many of each were answered and
// what the keeper's summary line counted. Run by hand; needs root or a
// descriptor limit above twice the slots.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keeper_load.h"
#include "process_util.h"

namespace {

using Bytes = qtest::bytes::Bytes;
using keeperload::AddressFlood;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The look-up's reply from one connection, as "answered" or not.
bool Answered(testutil::RawClient& client) {
    bool closed = false;
    const auto reply = qtest::bytes::Parse(client.ReadAll(6000, closed));
    return reply.ok && reply.type == qtest::kAckGet;
}

// A value of the keeper's last summary line ("evicted", ...), -1 if absent.
long SummaryCount(const std::string& log, const std::string& name) {
    const std::size_t line = log.rfind("mcukeeper: summary for ");
    if (line == std::string::npos) return -1;
    const std::size_t at = log.find(" " + name + "=", line);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + name.size() + 2);
}

const char kUsage[] =
    "usage: keeper_flood_bench [--slots N] [--deadline-ms MS] [--tries N]\n"
    "Floods a keeper started with --max-connections N (default 1024) and\n"
    "--deadline-ms MS (default 5000) from more loopback addresses than it has\n"
    "slots, and counts how many of --tries (default 20) requests of a slow\n"
    "client and of a normal one are answered meanwhile.\n";

}  // namespace

int main(int argc, char** argv) {
    int slots = 1024, deadline_ms = 5000, tries = 20;
    // Every option takes a value, so arguments come in pairs.
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--slots" && value) {
            slots = std::max(8, std::atoi(value));
        } else if (arg == "--deadline-ms" && value) {
            deadline_ms = std::max(100, std::atoi(value));
        } else if (arg == "--tries" && value) {
            tries = std::max(1, std::atoi(value));
        } else {
            std::fputs(kUsage, arg == "--help" ? stdout : stderr);
            return arg == "--help" ? 0 : 64;
        }
    }
    // Every flood connection is a descriptor of this process too.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const int over_slots = slots * 11 / 10 + 1;
    const Bytes request = qtest::bytes::Get("slow-");
    const Bytes all_but_last(request.begin(), request.end() - 1);
    const Bytes bad_length{0xFF, 0xFF, 0x14, 0x00};
    // At 1,024 slots and 5 s, 250 and 400 connections a second; scaled to
    // others as connections per slot and deadline.
    const int rate_250 = static_cast<int>(250.0 * slots / 1024 * 5000 / deadline_ms);
    const int rate_400 = static_cast<int>(400.0 * slots / 1024 * 5000 / deadline_ms);
    const struct {
        std::string name;
        int sources;
        int per_source;
        Bytes first;
        int per_second;
    } floods[] = {
        {"1-byte headers, slots x 1.1 sources, full rate", over_slots, 1, {24}, 0},
        {"bad lengths, slots x 1.1 sources, " + std::to_string(rate_250) + "/s", over_slots, 1,
         bad_length, rate_250},
        {"bad lengths, slots x 1.1 sources, " + std::to_string(rate_400) + "/s", over_slots, 1,
         bad_length, rate_400},
        {"1-byte headers, slots x 2 sources x 2, full rate", 2 * slots, 2, {24}, 0},
        {"all but the last byte, slots x 1.1 sources, full rate", over_slots, 1, all_but_last, 0},
    };
    std::printf(
        "%d slots, deadline %d ms, %d tries each; slow client 127.0.0.2, normal "
        "127.0.0.4\n\n",
        slots, deadline_ms, tries);
    std::printf("| flood | slow answered | normal answered | flood opened | evicted |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    int status = 0;
    for (const auto& f : floods) {
        testutil::TempDir dir;
        const std::string log_path = dir.path() + "/keeper.log";
        testutil::KeeperProcess keeper;
        if (!keeper.Start({"--memory", "--max-connections", std::to_string(slots), "--deadline-ms",
                           std::to_string(deadline_ms)},
                          log_path)) {
            std::fprintf(stderr, "keeper did not start: %s\n", keeper.error().c_str());
            return 1;
        }
        const std::uint16_t port = keeper.port();
        if (keeperload::Register(port, "slow-target") != 0) {
            std::fprintf(stderr, "the target could not be registered\n");
            return 1;
        }
        AddressFlood flood(port, f.sources, f.per_source, f.first, f.per_second);
        SleepMs(f.per_second > 0 ? deadline_ms / 2 : 1000);  // until it holds the slots
        int slow = 0, normal = 0;
        for (int i = 0; i < tries; ++i) {
            testutil::RawClient slow_client(port, "127.0.0.2");
            if (slow_client.connected() &&
                slow_client.Send(Bytes(request.begin(), request.begin() + 10))) {
                SleepMs(200);
                if (slow_client.Send(Bytes(request.begin() + 10, request.end())) &&
                    Answered(slow_client)) {
                    ++slow;
                }
            }
            testutil::RawClient normal_client(port, "127.0.0.4");
            if (normal_client.connected() && normal_client.Send(request) &&
                Answered(normal_client)) {
                ++normal;
            }
        }
        flood.Stop();
        keeper.Stop();
        const std::string log = testutil::ReadFile(log_path);
        std::printf("| %s | %d of %d | %d of %d | %ld | %ld |\n", f.name.c_str(), slow, tries,
                    normal, tries, flood.opened(), SummaryCount(log, "evicted"));
        std::fflush(stdout);
        if (slow < tries - 1 || normal < tries) status = 1;
    }
    return status;
}
