// The libcurl write function: what it stores, and how it refuses data past
// the reply limit or beyond memory so that libcurl aborts the transfer
// instead of the program.
#include "service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

// Global allocation that a test can make fail, to reach the out-of-memory path.
// Every plain variant is replaced, so memory from these never meets the
// sanitizer's own operator delete.
namespace {
thread_local bool failAllocations = false;
}

void* operator new(std::size_t size) {
    if (!failAllocations) {
        if (void* memory = std::malloc(size ? size : 1)) {
            return memory;
        }
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

#include "../case_names.h"

struct WriteCase {
    const char* name;
    std::string before;  // already received
    size_t limit;
    size_t size;
    size_t count;
    size_t expectedReturn;
    std::string expectedAfter;
    bool failAllocations = false;
};

class CurlWriteCallbackTest : public ::testing::TestWithParam<WriteCase> {};

// Starts the chunk libcurl hands over (64 bytes, zero after these); the
// callback reads size * count bytes of it.
const char kChunk[] = {'c', 'd', '\0', 'e', 'f', 'g'};

TEST_P(CurlWriteCallbackTest, StoresWhatFitsAndRefusesTheRest) {
    const WriteCase& c = GetParam();
    ReplyBuffer reply;
    reply.data = c.before;
    reply.limit = c.limit;
    char data[64] = {};
    std::copy(std::begin(kChunk), std::end(kChunk), data);
    failAllocations = c.failAllocations;
    const size_t stored = CurlWriteCallback(data, c.size, c.count, &reply);
    failAllocations = false;
    EXPECT_EQ(stored, c.expectedReturn);
    EXPECT_EQ(reply.data, c.expectedAfter);
}

const size_t kMax = std::string().max_size();
const size_t kHalf = kMax / 2 + 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, CurlWriteCallbackTest,
    ::testing::Values(
        WriteCase{"AppendsSizeTimesCount", "ab", 100, 3, 2, 6, std::string("abcd\0efg", 8)},
        WriteCase{"OneByte", "ab", 100, 1, 1, 1, "abc"},
        WriteCase{"ZeroCountStoresNothing", "kept", 100, 1, 0, 0, "kept"},
        WriteCase{"ZeroSizeStoresNothing", "kept", 100, 0, 5, 0, "kept"},
        WriteCase{"FillsTheLimitExactly", "ab", 8, 2, 3, 6, std::string("abcd\0efg", 8)},
        WriteCase{"OneBytePastTheLimitRefusesTheChunk", "abc", 8, 6, 1, 0, "abc"},
        WriteCase{"NothingMoreOnceFull", "12345678", 8, 1, 1, 0, "12345678"},
        WriteCase{"AlreadyPastTheLimit", "123456789", 8, 1, 1, 0, "123456789"},
        WriteCase{"OnePastAFullSizedReply", std::string(kMaxReplyBytes - 1, 'x'), kMaxReplyBytes, 1,
                  2, 0, std::string(kMaxReplyBytes - 1, 'x')},
        // size * count wraps around size_t; the product must not pass as small.
        WriteCase{"ProductThatWrapsAround", "kept", 100, 2, kHalf, 0, "kept"},
        // With no limit in the way, std::string throws std::length_error
        // before reading data.
        WriteCase{"MoreThanAStringCanHold", "kept", SIZE_MAX, 1, kMax, 0, "kept"},
        WriteCase{"MemoryRunsOut", "kept", 100, 1, 64, 0, "kept", true}),
    CaseName<WriteCase>);

TEST(ReplyBufferTest, DefaultLimitIs64KiB) {
    EXPECT_EQ(ReplyBuffer().limit, 64u * 1024u);
}

}  // namespace
