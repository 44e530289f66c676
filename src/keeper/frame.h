// Keeper frames: a 4-byte little-endian header (payload length, message
// type) followed by the payload. Pure byte code, no I/O.
#ifndef QUORVANE_KEEPER_FRAME_H
#define QUORVANE_KEEPER_FRAME_H

#include <cstdint>

namespace quorvane {

constexpr int kHeaderSize = 4;
constexpr int kFrameBufferSize = 1024;
constexpr int kMaxReplyPayload = kFrameBufferSize - kHeaderSize;  // 1020

enum MessageType : std::uint16_t {
    REG_MCU_ENDPOINT = 20,
    ACK_REG_MCU_ENDPOINT = 21,
    NAK_REG_MCU_ENDPOINT = 22,
    UNREG_MCU_ENDPOINT = 30,
    ACK_UNREG_MCU_ENDPOINT = 31,
    NAK_UNREG_MCU_ENDPOINT = 32,
    GET_MCU_ENDPOINT = 40,
    ACK_GET_MCU_ENDPOINT = 41,
    NAK_GET_MCU_ENDPOINT = 42,
};

struct PacketHeader {
    std::uint16_t length;  // payload bytes after the header
    std::uint16_t type;
};

// Writes the header and the payload at the start of `buffer`, which must hold
// length + 4 bytes. Returns the frame length, length + 4.
int BuildPacket(std::uint16_t type, const void* payload, std::uint16_t length,
                unsigned char* buffer);

// Reads the header at the start of `buffer` (4 bytes).
PacketHeader ParseHeader(const unsigned char* buffer);

}  // namespace quorvane

#endif
