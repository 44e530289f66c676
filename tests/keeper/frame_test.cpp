/*
 * Checks the frame layout: a four-byte header holding a little-endian 16-bit length and then a
 * 16-bit type, followed by the payload. BuildPacket returns the total size and writes nothing past
 * it, and ParseHeader reads the same layout back.
 */
#include "keeper/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace quorvane;

TEST(Frame, HeaderIsLittleEndianLengthThenType) {
    unsigned char payload[161];
    for (int i = 0; i < 161; ++i) payload[i] = static_cast<unsigned char>(i);
    unsigned char buffer[kFrameBufferSize] = {};
    ASSERT_EQ(BuildPacket(GET_MCU_ENDPOINT, payload, 161, buffer), 165);
    // A length of 161 is 0xA1 0x00 in little-endian order; the total of 165 is 4 header bytes plus
    // 161.
    const unsigned char header[4] = {0xA1, 0x00, 0x28, 0x00};
    EXPECT_EQ(std::memcmp(buffer, header, 4), 0);
    EXPECT_EQ(std::memcmp(buffer + 4, payload, 161), 0);
    EXPECT_EQ(buffer[165], 0) << "nothing written past the frame";

    const unsigned char reply[4] = {0xFF, 0xFF, 0x16, 0x01};
    const PacketHeader h = ParseHeader(reply);
    EXPECT_EQ(h.length, 65535);
    EXPECT_EQ(h.type, 0x0116);
}

}  // namespace
