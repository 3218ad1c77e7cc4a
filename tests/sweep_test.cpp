// SPDX-License-Identifier: Apache-2.0
// The idle sweep and the order of eviction, with clocks that move only when
// the test moves them: the monotonic clock (nanoseconds), which decides every
// duration, and the wall clock (seconds), which decides none.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "server/stream_clients.h"

namespace {

std::int64_t fake_ns = 0;
std::int64_t fake_monotonic() { return fake_ns; }
std::int64_t fake_wall_s = 0;
std::int64_t fake_wall() { return fake_wall_s; }

constexpr std::int64_t seconds(std::int64_t n) { return n * ns_per_s; }

struct sweep_fixture : testing::Test {
    atom_table atoms;
    server_state s;
    static constexpr std::int64_t start = seconds(1'000'000);

    void SetUp() override {
        init_server_state(s, atoms);
        s.monotonic_clock = fake_monotonic;
        s.clock = fake_wall;
        fake_ns = start;
        fake_wall_s = 1'700'000'000;
    }
    void TearDown() override {
        for (int d = 0; d < max_clients; ++d) {
            if (slot_in_use(s, d)) ::close(d);
        }
    }
    // A client whose last data came at `last`; returns the server's end.
    int add_client(std::int64_t connected, std::int64_t last) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);
        record_client(s, ends[0], connected);
        s.slot(ends[0]).last_activity = last;
        return ends[0];
    }
    std::string sweep_at(std::int64_t now) {
        fake_ns = now;
        testing::internal::CaptureStdout();
        sweep_idle_clients(s);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(sweep_fixture, first_sweep_only_starts_the_clock) {
    const int ancient = add_client(1, 1);
    EXPECT_EQ(sweep_at(start), "");
    EXPECT_TRUE(slot_in_use(s, ancient));
    EXPECT_EQ(s.last_sweep, start);
}

TEST_F(sweep_fixture, closes_clients_silent_for_more_than_an_hour) {
    sweep_at(start);
    const std::int64_t now = start + seconds(3600);
    // Connected long ago but with recent data: kept, whatever its age.
    const int busy_old = add_client(1, now - seconds(10));
    const int exactly_an_hour = add_client(now - seconds(5000), now - seconds(3600));
    const int a_nanosecond_more = add_client(now - seconds(5000), now - seconds(3600) - 1);
    EXPECT_EQ(sweep_at(now), "Timeout -> fd " + std::to_string(a_nanosecond_more));
    EXPECT_TRUE(slot_in_use(s, busy_old));
    EXPECT_TRUE(slot_in_use(s, exactly_an_hour));
    EXPECT_FALSE(slot_in_use(s, a_nanosecond_more));
    EXPECT_FALSE(FD_ISSET(a_nanosecond_more, &s.watched_set));
}

TEST_F(sweep_fixture, runs_at_most_once_an_hour) {
    sweep_at(start);
    const int idle = add_client(start, start - seconds(7200));
    EXPECT_EQ(sweep_at(start + seconds(3600) - 1), "");  // too soon: nothing looked at
    EXPECT_TRUE(slot_in_use(s, idle));
    EXPECT_EQ(s.last_sweep, start);
    EXPECT_EQ(sweep_at(start + seconds(3600)), "Timeout -> fd " + std::to_string(idle));

    const int second = add_client(start, start);
    EXPECT_EQ(sweep_at(start + seconds(7199)), "");  // idle over an hour, but swept 3599 s ago
    EXPECT_TRUE(slot_in_use(s, second));
    EXPECT_EQ(sweep_at(start + seconds(7200)), "Timeout -> fd " + std::to_string(second));
}

TEST_F(sweep_fixture, messages_of_several_closes_run_together_with_traces_when_verbose) {
    sweep_at(start);
    s.verbose = true;
    const int a = add_client(start, start - seconds(4000));
    const int b = add_client(start, start - seconds(4000));
    const std::string da = std::to_string(a), db = std::to_string(b);
    EXPECT_EQ(sweep_at(start + seconds(3600)), "Timeout -> fd " + da + "Closing client " + da +
                                                   "\nTimeout -> fd " + db + "Closing client " +
                                                   db + "\n");
}

// NTP or a resumed virtual machine steps the wall clock; the sweep does not
// notice. Forward two hours: clients heard from half a second ago stay, and
// so does the sweep's schedule. Back two hours: the sweep still runs an hour
// later and closes who is silent.
TEST_F(sweep_fixture, a_step_of_the_wall_clock_decides_nothing) {
    sweep_at(start);
    const std::int64_t due = start + seconds(3600);
    std::vector<int> recent;
    for (int i = 0; i < 50; ++i) recent.push_back(add_client(start, due - ns_per_s / 2));
    fake_wall_s += 7200;
    EXPECT_EQ(sweep_at(start + seconds(1)), "");  // not due, however far the wall clock went
    EXPECT_EQ(s.last_sweep, start);
    EXPECT_EQ(sweep_at(due), "");  // due, and nobody silent for an hour
    EXPECT_EQ(s.last_sweep, due);
    for (int d : recent) EXPECT_TRUE(slot_in_use(s, d)) << d;

    fake_wall_s -= 4 * 7200;
    const int silent = add_client(start, due);
    const std::int64_t next = due + seconds(3600) + 1;
    for (int d : recent) s.slot(d).last_activity = next - ns_per_s / 2;
    EXPECT_EQ(sweep_at(next), "Timeout -> fd " + std::to_string(silent));
    for (int d : recent) EXPECT_TRUE(slot_in_use(s, d)) << d;
}

// The server's own clock for durations is the system's monotonic one.
TEST(server_clocks, durations_are_read_from_the_monotonic_clock) {
    atom_table atoms;
    server_state s;
    init_server_state(s, atoms);
    EXPECT_EQ(s.monotonic_clock, &system_monotonic_ns);
    timespec before{}, after{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &before), 0);
    const std::int64_t read = s.monotonic_clock();
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
    EXPECT_GE(read, before.tv_sec * ns_per_s + before.tv_nsec);
    EXPECT_LE(read, after.tv_sec * ns_per_s + after.tv_nsec);
}

}  // namespace
