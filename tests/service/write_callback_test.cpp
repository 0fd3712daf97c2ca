// The libcurl write function: what it stores, and how it refuses data it
// cannot store so that libcurl aborts the transfer instead of the program.
#include "service_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(CurlWriteCallbackTest, AppendsSizeTimesCountBytesAndReturnsTheirNumber) {
    std::string target = "ab";
    char data[] = {'c', 'd', '\0', 'e', 'f', 'g'};
    EXPECT_EQ(CurlWriteCallback(data, 3, 2, &target), 6u);
    EXPECT_EQ(target, std::string("abcd\0efg", 8));
    EXPECT_EQ(CurlWriteCallback(data, 1, 1, &target), 1u);
    EXPECT_EQ(target, std::string("abcd\0efgc", 9));
}

TEST(CurlWriteCallbackTest, ZeroLengthCallStoresNothingAndReturnsZero) {
    std::string target = "kept";
    char data[] = {'x'};
    EXPECT_EQ(CurlWriteCallback(data, 1, 0, &target), 0u);
    EXPECT_EQ(CurlWriteCallback(data, 0, 5, &target), 0u);
    EXPECT_EQ(target, "kept");
}

// Past max_size() std::string throws std::length_error before reading data.
TEST(CurlWriteCallbackTest, ReturnsZeroWhenTheStringCannotGrowThatFar) {
    std::string target = "kept";
    char data[] = {'x'};
    EXPECT_EQ(CurlWriteCallback(data, 1, target.max_size(), &target), 0u);
    EXPECT_EQ(target, "kept");
}

TEST(CurlWriteCallbackTest, ReturnsZeroWhenMemoryRunsOut) {
    std::string target = "kept";
    char data[64] = {};
    failAllocations = true;
    const size_t stored = CurlWriteCallback(data, 1, sizeof(data), &target);
    failAllocations = false;
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(target, "kept");
}

}  // namespace
