// Where the keeper's log lines go (standard error), written so that the
// event loop never waits for a reader: a descriptor that can block (pipe,
// FIFO, socket, terminal) is written without blocking, lines that do not go
// out at once wait in a fixed buffer, and lines that do not fit are dropped
// and counted. Once the buffer has drained, one line reports how many were
// dropped. Regular files and devices such as /dev/null never wait for a
// reader and are written directly; lines they refuse (a full disk, a file
// size limit) are dropped and counted as well, and reported by the first
// line that goes out again. Lines written to a regular file begin with the
// time (UTC, to the millisecond); elsewhere (journald, a terminal) the
// reader has its own.
#ifndef MCUKEEPER_BASE_LOG_SINK_H
#define MCUKEEPER_BASE_LOG_SINK_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace mcukeeper {

class LogSink {
  public:
    static constexpr std::size_t kCapacity = 64 * 1024;
    static constexpr std::size_t kMaxLine = 512;

    explicit LogSink(int fd);
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Queues one line (a line end is added) and writes what it can at once.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Line(const char* text, std::size_t size);

    // The descriptor to watch for writability while lines wait, or -1 when
    // writes never wait (then nothing ever waits in the buffer).
    int watch_fd() const { return direct_ ? -1 : fd_; }
    bool pending() const { return used_ > head_; }
    std::uint64_t dropped_total() const { return dropped_total_; }

    // Writes what the descriptor takes now, without waiting (for a direct
    // descriptor: the report of lines it refused, if it takes it now).
    void Flush();
    // Waits up to timeout_ms for the reader to take what is left (at exit).
    void Drain(int timeout_ms);

  private:
    static constexpr std::size_t kTimeStampSize = 25;  // "YYYY-MM-DDTHH:MM:SS.mmmZ "
    static std::size_t WriteTimeStamp(char* out);
    bool Append(const char* text, std::size_t size);
    void WriteDirect(const char* line, std::size_t size);
    // Writes all of `data` in one call; false when the descriptor refused
    // it or took part of it.
    bool WriteWhole(const char* data, std::size_t size);
    void CountDropped();
    // Direct writes: ends a line cut short and reports the lines dropped
    // since the last report; false when the descriptor still refuses.
    bool ReportDropped();
    ssize_t WriteSome(const char* data, std::size_t size);

    int fd_ = -1;
    bool own_fd_ = false;     // a descriptor of our own, opened non-blocking
    bool is_socket_ = false;  // non-blocking per call (MSG_DONTWAIT)
    int restore_flags_ = -1;  // status flags to put back at exit
    bool direct_ = false;     // plain blocking writes
    bool stamped_ = false;    // lines begin with the time
    bool broken_ = false;     // the reader is gone for good
    bool cut_short_ = false;  // a direct write left a line without its end
    char buffer_[kCapacity];
    std::size_t head_ = 0;       // first byte not yet written
    std::size_t used_ = 0;       // end of the queued bytes
    std::uint64_t dropped_ = 0;  // since the last report
    std::uint64_t dropped_total_ = 0;
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_LOG_SINK_H
