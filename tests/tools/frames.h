// Keeper frames as byte vectors for the keeper and host tests: the shared
// protocol test helpers under the name these tests use.
#ifndef TESTS_TOOLS_FRAMES_H
#define TESTS_TOOLS_FRAMES_H

#include "../support/protocol_test_util.h"

namespace frames = qtest::bytes;

#endif  // TESTS_TOOLS_FRAMES_H
