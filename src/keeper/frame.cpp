/*
 * Builds and reads keeper frames: BuildPacket writes a 4-byte little-endian header (payload
 * length, then type) before the payload, and ParseHeader reads both fields back.
 */
#include "keeper/frame.h"

#include <cstring>

namespace quorvane {
namespace {

void PutLittleEndian16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value & 0xFF);
    // Low byte first, so 0x0104 is stored as 04 01.
    at[1] = static_cast<unsigned char>(value >> 8);
}

std::uint16_t GetLittleEndian16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

}  // namespace

int BuildPacket(std::uint16_t type, const void* payload, std::uint16_t length,
                unsigned char* buffer) {
    PutLittleEndian16(buffer, length);
    PutLittleEndian16(buffer + 2, type);
    // Skipping the copy for an empty payload lets a null pointer be passed.
    if (length > 0) std::memcpy(buffer + kHeaderSize, payload, length);
    // A 20-byte payload gives a 24-byte frame.
    return length + kHeaderSize;
}

PacketHeader ParseHeader(const unsigned char* buffer) {
    return PacketHeader{GetLittleEndian16(buffer), GetLittleEndian16(buffer + 2)};
}

}  // namespace quorvane
