/*
 * Checks what the shell's log calls write to standard output. LogLine formats its arguments once
 * and adds a line end. LogText writes its text as given. Both cut the text at 4095 characters.
 */
#include "shell/log.h"

#include <gtest/gtest.h>

#include <string>

#include "stdout_capture.h"

namespace {

using namespace quorvane;

TEST(LogLine, WritesTextAndLineEndWithoutFormattingValuesAgain) {
    StdoutCapture out;
    // The argument text holds conversion specifiers, and the expected line shows they are copied
    // literally rather than expanded a second time.
    LogLine("can't connect to mcuKeeper (%s:%d:%d)", "host%n%s%d", 80, -1);
    LogLine("<- NAK_REG_MCU_ENDPOINT (%d)", 200);
    LogText("<- ACK_REG_MCU_ENDPOINT (%d%s)");
    EXPECT_EQ(out.Text(),
              "can't connect to mcuKeeper (host%n%s%d:80:-1)\n"
              "<- NAK_REG_MCU_ENDPOINT (200)\n"
              "<- ACK_REG_MCU_ENDPOINT (%d%s)\n");
}

TEST(LogLine, CutsLongTextAt4095Characters) {
    const std::string longText(10000, 'x');
    StdoutCapture out;
    LogLine("%s", longText.c_str());
    LogLine("%s", std::string(kMaxLogText, 'y').c_str());
    LogText(longText.c_str());
    EXPECT_EQ(out.Text(), std::string(4095, 'x') + "\n" + std::string(4095, 'y') + "\n" +
                              std::string(4095, 'x') + "\n");
}

}  // namespace
