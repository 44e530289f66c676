/*
 * Wraps each request in its own reader and reply, hands them all to the backend's Start in one
 * call, then renders every reply as text; the test fails unless the backend takes every item and
 * leaves nothing in flight.
 */
#include "store_batch.h"

#include <gtest/gtest.h>

namespace keepertest {

std::string ReplyText(const mcukeeper::Reply& reply) {
    if (!reply.send) return "none";
    const auto parsed = qtest::bytes::Parse(reply.bytes, reply.size);
    std::string text = std::to_string(parsed.type);
    // A one-byte payload adds that byte as a number and a 24-byte one adds its id text; any other
    // size leaves only the type.
    if (parsed.payload.size() == 1) text += " " + std::to_string(parsed.payload[0]);
    if (parsed.payload.size() == 24) text += " " + qtest::bytes::IdText(parsed.payload);
    return text;
}

std::vector<std::string> AnswerInOneBatch(mcukeeper::StoreBackend& backend,
                                          const std::vector<qtest::bytes::Bytes>& requests) {
    // Both vectors get their full size before any address is taken, so the pointers stored in
    // items stay valid through Start.
    std::vector<mcukeeper::FrameReader> readers(requests.size());
    std::vector<mcukeeper::Reply> replies(requests.size());
    std::vector<mcukeeper::Backend::Item> items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        readers[i].Feed(requests[i].data(), requests[i].size());
        items.push_back({&readers[i], &replies[i]});
    }
    const mcukeeper::Backend::Started started = backend.Start(items.data(), items.size());
    // EXPECT rather than ASSERT, so a partial take is reported and the texts are still returned.
    EXPECT_EQ(started.taken, items.size());
    EXPECT_FALSE(started.in_flight);
    std::vector<std::string> out;
    for (const auto& reply : replies) out.push_back(ReplyText(reply));
    return out;
}

}  // namespace keepertest
