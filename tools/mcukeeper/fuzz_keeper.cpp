// libFuzzer entry: any bytes as one request frame, answered against an
// in-memory store that lives across inputs, so sequences of registrations,
// removals and look-ups get explored too. Checks the reply's framing.
#include <cstdint>
#include <cstdlib>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static mcukeeper::MemoryStore store(64);
    static mcukeeper::Keeper keeper(store);
    mcukeeper::Reply reply;
    keeper.AnswerFrame(data, size, reply);
    if (!reply.send) return 0;
    const std::size_t length = reply.bytes[0] | (reply.bytes[1] << 8);
    const unsigned type = reply.bytes[2] | (reply.bytes[3] << 8);
    if (reply.size != mcukeeper::kHeaderSize + length || reply.size > sizeof reply.bytes) abort();
    if (type != 21u && type != 22u && type != 31u && type != 32u && type != 41u && type != 42u) {
        abort();
    }
    return 0;
}
