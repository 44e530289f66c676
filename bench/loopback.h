// Loopback pieces of the benchmark that do not go through the library: the
// floor client, the minimal responder, the listener that accepts and never
// answers (for the time-out measurements), the CPU time and TIME_WAIT probes.
// Addresses, listeners and the never-completing connect come from the tests'
// own loopback helpers (test_socket.h).
#ifndef QUORVANE_BENCH_LOOPBACK_H
#define QUORVANE_BENCH_LOOPBACK_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol_test_util.h"

namespace bench {

// A registration request on the wire (header and 24-byte record), built
// once from the shared protocol description; SetId writes a fresh id in
// place, so a measured loop neither allocates nor builds frames.
constexpr std::size_t kRequestSize = qtest::kHeaderSize + qtest::kRecordSize;

class Registration {
  public:
    Registration();
    // The id "qb" and 14 digits of `id`, zero-padded to 24 bytes: unique, so
    // the keeper acknowledges every registration.
    void SetId(std::uint64_t id);
    const unsigned char* request() const { return bytes_; }
    const unsigned char* record() const { return bytes_ + qtest::kHeaderSize; }

  private:
    unsigned char bytes_[kRequestSize];
};

// One exchange with nothing but the system calls it needs: socket, SO_LINGER
// {1,0}, blocking connect, send the 28-byte request, receive the 4-byte
// header and the payload it announces, close (a reset, as with the library).
// Returns 0 when a whole reply was read, 1 otherwise.
int FloorExchange(const sockaddr_in& to, const unsigned char* request);

// A stand-in keeper with no storage and no event loop: `threads` threads
// block in accept on one listener; each reads a 28-byte request, sends the
// fixed acknowledgement (an empty ACK_REG frame) and closes.
class MinimalResponder {
  public:
    MinimalResponder() = default;
    ~MinimalResponder() { Stop(); }
    MinimalResponder(const MinimalResponder&) = delete;
    MinimalResponder& operator=(const MinimalResponder&) = delete;

    bool Start(int threads, std::string& error);
    void Stop();
    std::uint16_t port() const { return port_; }
    // CPU time its threads have used so far, in seconds (read from outside,
    // so measuring costs the responder nothing).
    double CpuSeconds() const;

  private:
    void Serve(int index);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> started_{0};
    std::vector<int> thread_ids_;  // written once by each thread before Start returns
    std::vector<std::thread> threads_;
};

// A listener that accepts connections and never sends anything; it holds
// them until Stop.
class SilentAcceptor {
  public:
    SilentAcceptor() = default;
    ~SilentAcceptor() { Stop(); }
    SilentAcceptor(const SilentAcceptor&) = delete;
    SilentAcceptor& operator=(const SilentAcceptor&) = delete;

    bool Start(std::string& error);
    void Stop();
    std::uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<int> held_;  // touched by the accepting thread until it ends
};

// CPU time used so far by all threads of process `pid`, in seconds, from
// /proc/PID/task/*/schedstat; a negative value when it cannot be read.
double ProcessCpuSeconds(int pid);

// CPU time that all tasks on the machine have used since boot (user, nice
// and system in /proc/stat; interrupt time, which no task is charged for,
// left out), in seconds; negative when it cannot be read.
double MachineTaskCpuSeconds();

// CPU time this process has used (all its threads, ended ones included).
double OwnCpuSeconds();

// IPv4 TCP sockets in TIME_WAIT (/proc/net/tcp, state 06) whose remote port
// is `port` (the client side of connections to it) and whose local port is
// `port` (the server side).
struct TimeWaitCount {
    int client_side = 0;
    int server_side = 0;
};
TimeWaitCount CountTimeWait(std::uint16_t port);

}  // namespace bench

#endif
