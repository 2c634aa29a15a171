/*
 * Checks the status text exactly as the client receives it, then its way through status_out. The
 * first tests call build_status_message directly; the fixture's tests set up the runtime, with a
 * FakeClient on the other end.
 */
#include <gtest/gtest.h>

#include "runtime/runtime_test_util.h"

TEST(StatusMessage, ExactText) {
    char buf[1024];
    // A zero pid and zero byte counts leave their elements out altogether.
    build_status_message(buf, sizeof(buf), 0, 12.5, 10, 0.25, 0, 0);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                 "<fraction_done>2.500000e-01</fraction_done>\n");
    // A fraction above 1 is passed on as it is, not clamped.
    build_status_message(buf, sizeof(buf), 4321, 1, 0, 1.5, 2048, 1e6);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>1.500000e+00</fraction_done>\n"
                 "<other_pid>4321</other_pid>\n"
                 "<bytes_sent>2048.000000</bytes_sent>\n"
                 "<bytes_received>1000000.000000</bytes_received>\n");
}

TEST(StatusMessage, HugeValuesStayInsideTheBuffer) {
    char buf[1024];
    // %f writes 1.7e308 as 309 digits, a point and six decimals, 316 characters, so the whole
    // message takes 870 bytes.
    int n = build_status_message(buf, sizeof(buf), 1, 1e308, 1e308, 1e308, 1.7e308, 1.7e308);
    EXPECT_LT(n, 1024);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
}

// The state is process-wide, hence a reset on both sides of each test. As a member, slot outlasts
// TearDown, so the reset still runs inside its directory.
class StatusReport : public ::testing::Test {
  protected:
    void SetUp() override { reset_runtime(); }
    void TearDown() override { runtime_reset_for_test(); }
    ScratchSlot slot;
};

TEST_F(StatusReport, SentOnStatusOutAndRefusedWhileFull) {
    FakeClient client;
    // Key -1 selects the mapped file that FakeClient has just created.
    write_init_data("<shm_key>-1</shm_key>\n");
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_report_status(77, 3, 2, 0.5, 0, 10), 0);
    EXPECT_EQ(quelk_report_progress(4, 2, 0.6), -103);  // dropped, channel still full
    EXPECT_EQ(client.take(client.shm->status_out),
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>77</other_pid>\n"
              "<bytes_received>10.000000</bytes_received>\n");
    // Taking the message cleared the flag, so the same report now goes through.
    EXPECT_EQ(quelk_report_progress(4, 2, 0.6), 0);
}

TEST_F(StatusReport, StandaloneSendsNothing) {
    FakeClient client;  // present, but the init data is missing
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    ASSERT_EQ(quelk_standalone(), 1);
    // Standalone counts as success: the call returns 0 before it reaches any channel.
    EXPECT_EQ(quelk_report_status(1, 2, 3, 0.5, 6, 7), 0);
    EXPECT_FALSE(channel_is_full(&client.shm->status_out));
}
