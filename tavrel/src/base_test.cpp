/*
 * Checks how errors map to kinds and text, and that a descriptor passes to one owner that closes
 * it.
 */
#include "base.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel {
namespace {

TEST(Error, OperatingSystemErrorsShowTheSystemTextAndNumber) {
    EXPECT_EQ(Error::os(ENOENT).to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::os(ENOENT).kind(), ErrorKind::NotFound);
    EXPECT_EQ(Error::os(EAGAIN).kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(Error(ErrorKind::InvalidData, "a frame of 0 bytes").to_string(), "a frame of 0 bytes");
}

TEST(Fd, ClosesExactlyOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        Fd a(raw);
        Fd b(std::move(a));
        // The move leaves -1 behind, so only b closes the descriptor at the end of the block.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
    }
    // EBADF shows the number is no longer open.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tavrel
