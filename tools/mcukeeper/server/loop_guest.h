// What the event loop needs of anything else it serves on its thread (the
// HTTP server), kept apart so that such a guest need not include the loop.
#ifndef MCUKEEPER_SERVER_LOOP_GUEST_H
#define MCUKEEPER_SERVER_LOOP_GUEST_H

#include <cstdint>

namespace mcukeeper {

// Something else the loop serves on its thread, between its passes: the
// HTTP server. It owns one descriptor, watched for input, and may ask to be
// served at a time of its own.
class LoopGuest {
  public:
    virtual ~LoopGuest() = default;
    virtual int Descriptor() const = 0;
    // When to serve it without an event (monotonic ms; -1: never).
    virtual std::int64_t WakeAt(std::int64_t now) const = 0;
    // Does what is ready, without waiting.
    virtual void Serve() = 0;
    // A stop has begun: a guest whose listening socket outlives the keeper
    // (passed by the service manager) leaves new connections in its queue
    // for the next keeper; the others go on serving to the end.
    virtual void StopAccepting() {}
    // After StopAccepting: whether connections it took are still being
    // served; a stop waits for them (within its limit) before it ends.
    virtual bool Busy() const { return false; }
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_LOOP_GUEST_H
