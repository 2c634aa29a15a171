/*
 * Checks the segment from both ends: the fixed layout, the one-message handshake of a channel, and
 * the two ways to attach. The channel tests work on a local SHM_CHANNEL, while the attach tests
 * map or attach the same memory twice in one process to play client and job. Sizes below
 * CLIENT_SHM_SIZE must be refused in both ways.
 */
#include "runtime/shm.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "runtime/runtime_test_util.h"

// The two processes agree only on byte positions. Each offset is the channel's index times 1024,
// so graphics_out, at index 3 after the reserved pair, sits at 3072.
TEST(ShmLayout, ChannelsSitAtTheirOffsets) {
    EXPECT_EQ(offsetof(CLIENT_SHM, control_in), 0u);
    EXPECT_EQ(offsetof(CLIENT_SHM, graphics_out), 3072u);
    EXPECT_EQ(offsetof(CLIENT_SHM, heartbeat_in), 4096u);
    EXPECT_EQ(offsetof(CLIENT_SHM, status_out), 5120u);
    EXPECT_EQ(offsetof(CLIENT_SHM, trickle_out), 6144u);
    EXPECT_EQ(offsetof(CLIENT_SHM, trickle_in), 7168u);
    EXPECT_EQ(offsetof(SHM_CHANNEL, text), 1u);
}

TEST(ShmChannel, PutTakeAndTheFullFlag) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    char out[SHM_MSG_BUF] = "untouched";
    EXPECT_FALSE(take_msg(&ch, out));
    EXPECT_STREQ(out, "untouched");

    EXPECT_TRUE(put_msg(&ch, "first"));
    EXPECT_EQ(ch.full, 1);
    EXPECT_TRUE(channel_is_full(&ch));
    EXPECT_FALSE(put_msg(&ch, "second"));  // a waiting message is never overwritten
    EXPECT_TRUE(take_msg(&ch, out));
    EXPECT_STREQ(out, "first");
    EXPECT_EQ(ch.full, 0);
    EXPECT_FALSE(take_msg(&ch, out));
}

TEST(ShmChannel, LongMessagesAreCutTo1022Characters) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    // The slot's 1023 text bytes hold 1022 of the 5000 characters plus the terminator, which also
    // fills out exactly.
    std::string big(5000, 'x');
    ASSERT_TRUE(put_msg(&ch, big.c_str()));
    char out[SHM_MSG_BUF];
    ASSERT_TRUE(take_msg(&ch, out));
    EXPECT_EQ(strlen(out), 1022u);
}

TEST(ShmChannel, UnterminatedTextFromThePeerStaysInsideTheSlot) {
    SHM_CHANNEL ch[2];
    // No byte of either slot is zero, so a read running on into ch[1] would give a length above
    // 1022.
    memset(ch, 'y', sizeof(ch));
    ch[0].full = 1;
    char out[SHM_MSG_BUF + 16];
    memset(out, 'z', sizeof(out));
    ASSERT_TRUE(take_msg(&ch[0], out));
    EXPECT_EQ(strlen(out), 1022u);
}

TEST(ShmAttach, MappedFileNeedsTheWholeSegment) {
    ScratchSlot slot;
    // Starts non-null, so the check below proves that a failed call clears it.
    void* addr = reinterpret_cast<void*>(1);
    EXPECT_EQ(map_shmem_file("missing", &addr), -144);
    EXPECT_EQ(addr, nullptr);
    write_file("empty", "");
    EXPECT_EQ(map_shmem_file("empty", &addr), -144);
    // 4096 bytes cover just the first four of the eight channels.
    write_file("short", std::string(4096, '\0'));
    EXPECT_EQ(map_shmem_file("short", &addr), -144);
    EXPECT_EQ(addr, nullptr);

    write_file("whole", std::string(CLIENT_SHM_SIZE, '\0'));
    ASSERT_EQ(map_shmem_file("whole", &addr), 0);
    ASSERT_NE(addr, nullptr);
    // A second mapping of the same file sees what the first one wrote.
    void* other = nullptr;
    ASSERT_EQ(map_shmem_file("whole", &other), 0);
    EXPECT_TRUE(put_msg(&static_cast<CLIENT_SHM*>(addr)->trickle_in, "hello"));
    char out[SHM_MSG_BUF];
    EXPECT_TRUE(take_msg(&static_cast<CLIENT_SHM*>(other)->trickle_in, out));
    EXPECT_STREQ(out, "hello");
    unmap_shmem_file(addr, CLIENT_SHM_SIZE);
    unmap_shmem_file(other, CLIENT_SHM_SIZE);
}

TEST(ShmAttach, SysVSegmentByKey) {
    // The low 16 bits of the process id make a clash between parallel test runs unlikely: pid
    // 0x1234 gives key 0x5e001234.
    int key = 0x5e000000 | (getpid() & 0xffff);
    void* addr = nullptr;
    StderrCapture err;
    EXPECT_EQ(attach_shmem(key, &addr), -144);
    EXPECT_NE(err.text().find("shmget in attach_shmem"), std::string::npos);

    void* client = nullptr;
    ASSERT_EQ(create_shmem(key, CLIENT_SHM_SIZE, &client), 0);
    ASSERT_EQ(attach_shmem(key, &addr), 0);
    EXPECT_TRUE(put_msg(&static_cast<CLIENT_SHM*>(client)->control_in, "<quit/>"));
    char out[SHM_MSG_BUF];
    EXPECT_TRUE(take_msg(&static_cast<CLIENT_SHM*>(addr)->control_in, out));
    EXPECT_STREQ(out, "<quit/>");
    detach_shmem(addr);
    detach_shmem(client);
    // The key must be free again for the next step: shmget with 1024 would otherwise return the
    // old 8192-byte segment, and attaching would succeed.
    EXPECT_EQ(destroy_shmem(key), 0);

    // A segment too small for the eight channels is refused, not attached.
    int id = shmget(key, 1024, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    EXPECT_EQ(attach_shmem(key, &addr), -144);
    // A SysV segment outlives its process, so it is removed explicitly.
    shmctl(id, IPC_RMID, nullptr);
}
