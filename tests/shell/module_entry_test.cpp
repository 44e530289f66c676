// The entry callback's start and release counting, driven by hand with the
// reasons the Windows loader sends, against the POSIX socket-layer stand-in.
#include "shell/module_entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"
#include "platform/posix/socket_layer_testing.h"
#include "stdout_capture.h"

namespace {

using namespace quorvane;

using quorvane::platform::testing::SocketLayerStarts;

int RunOnNewThread(std::uint32_t reason) {
    int result = 0;
    std::thread([&] { result = ModuleEntry(reason); }).join();
    return result;
}

class ModuleEntryTest : public ::testing::Test {
  protected:
    void SetUp() override { base_ = SocketLayerStarts(); }
    void TearDown() override {
        quorvane::platform::testing::FailSocketLayerStarts(false);
        EXPECT_EQ(SocketLayerStarts(), base_) << "every start made here was released";
    }
    int base_ = 0;
};

TEST_F(ModuleEntryTest, ThreadsStartedAfterLoadStartAndReleaseOnce) {
    ModuleEntry(platform::kProcessAttach);
    EXPECT_EQ(SocketLayerStarts(), base_ + 1);
    // A thread's attach and detach notices arrive on that thread.
    std::thread([&] {
        EXPECT_EQ(ModuleEntry(platform::kThreadAttach), 1);
        EXPECT_EQ(SocketLayerStarts(), base_ + 2);
        EXPECT_EQ(ModuleEntry(platform::kThreadDetach), 1);
        EXPECT_EQ(SocketLayerStarts(), base_ + 1);
        // A second detach notice for the same thread releases nothing more.
        ModuleEntry(platform::kThreadDetach);
        EXPECT_EQ(SocketLayerStarts(), base_ + 1);
    }).join();
    ModuleEntry(platform::kProcessDetach);
}

TEST_F(ModuleEntryTest, ThreadsRunningBeforeLoadReleaseNothing) {
    // The host holds a start of its own, as a host using sockets does.
    platform::StartSocketLayer();
    ModuleEntry(platform::kProcessAttach);
    // Detach notices from threads that never attached, and from the thread
    // that loaded the module: none of them may take a start away.
    RunOnNewThread(platform::kThreadDetach);
    RunOnNewThread(platform::kThreadDetach);
    ModuleEntry(platform::kThreadDetach);
    EXPECT_EQ(SocketLayerStarts(), base_ + 2);
    ModuleEntry(platform::kProcessDetach);
    EXPECT_EQ(SocketLayerStarts(), base_ + 1) << "the host's own start is left";
    platform::StopSocketLayer();
}

TEST_F(ModuleEntryTest, UnloadReleasesStartsOfThreadsStillRunning) {
    ModuleEntry(platform::kProcessAttach);
    RunOnNewThread(platform::kThreadAttach);  // thread ended without a detach notice
    RunOnNewThread(platform::kThreadAttach);
    EXPECT_EQ(SocketLayerStarts(), base_ + 3);
    ModuleEntry(platform::kProcessDetach);
    EXPECT_EQ(SocketLayerStarts(), base_);
}

TEST_F(ModuleEntryTest, FailedStartIsLoggedAndLoadingStillSucceeds) {
    quorvane::platform::testing::FailSocketLayerStarts(true);
    StdoutCapture out;
    EXPECT_EQ(ModuleEntry(platform::kProcessAttach), 1);
    EXPECT_EQ(RunOnNewThread(platform::kThreadAttach), 1);
    EXPECT_EQ(SocketLayerStarts(), base_);
    EXPECT_EQ(out.Text(), "socket initialize failed. \nsocket initialize failed. \n");
    // Nothing was started, so nothing is released.
    RunOnNewThread(platform::kThreadDetach);
    EXPECT_EQ(ModuleEntry(platform::kProcessDetach), 1);
}

TEST_F(ModuleEntryTest, UnknownReasonsDoNothing) {
    for (std::uint32_t reason : {4u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ModuleEntry(reason), 1);
        EXPECT_EQ(SocketLayerStarts(), base_);
    }
}

}  // namespace
