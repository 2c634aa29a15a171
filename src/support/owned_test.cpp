#include "support/owned.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, ClosesExactlyWhatItStillHolds) {
    int closed_at_end, moved, released, replaced;
    {
        OWNED_FD a(open_null());
        closed_at_end = a.get();
        ASSERT_TRUE(a);

        OWNED_FD b(open_null());
        moved = b.get();
        OWNED_FD c(std::move(b));
        EXPECT_FALSE(b);
        EXPECT_EQ(c.get(), moved);

        OWNED_FD d(open_null());
        released = d.release();
        EXPECT_FALSE(d);

        OWNED_FD e(open_null());
        replaced = e.get();
        e.reset(open_null());
        EXPECT_FALSE(is_open(replaced));

        c = std::move(e);  // closes the moved one, takes e's
        EXPECT_FALSE(is_open(moved));
        EXPECT_TRUE(is_open(c.get()));
    }
    EXPECT_FALSE(is_open(closed_at_end));
    EXPECT_TRUE(is_open(released));
    close(released);
}

TEST(OwnedFile, OnADescriptorOwnsItAndCloseReportsLostWrites) {
    // A write that cannot reach the device shows at the close that flushes it.
    OWNED_FILE full = file_on_descriptor(OWNED_FD(open("/dev/full", O_WRONLY | O_CLOEXEC)), "w");
    ASSERT_TRUE(full);
    int fd = fileno(full.get());
    fputs("lost", full.get());
    EXPECT_FALSE(close_file(full));
    EXPECT_FALSE(full);
    EXPECT_FALSE(is_open(fd));

    OWNED_FILE fine = file_on_descriptor(OWNED_FD(open("/dev/null", O_WRONLY | O_CLOEXEC)), "w");
    fputs("kept", fine.get());
    EXPECT_TRUE(close_file(fine));
    EXPECT_FALSE(close_file(fine));  // nothing left to close

    // A mode the descriptor cannot serve: no stream, and the descriptor is closed.
    int reader = open_null();
    EXPECT_FALSE(file_on_descriptor(OWNED_FD(reader), "w"));
    EXPECT_FALSE(is_open(reader));
}

TEST(OwnedFd, PipeEndsAreCloseOnExecAndReplaceWhatWasHeld) {
    OWNED_FD r(open_null()), w;
    int old = r.get();
    ASSERT_EQ(make_pipe(r, w), 0);
    EXPECT_FALSE(is_open(old));  // the new pair was made before it closed
    for (int fd : {r.get(), w.get()}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(w.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(r.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

}  // namespace
