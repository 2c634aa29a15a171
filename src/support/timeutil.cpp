#include "support/timeutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "support/errors.h"
#include "support/text.h"

double wall_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000;
}

double monotonic_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const SLEEP_CLOCK& system_sleep_clock() {
    // Never destroyed: the timer thread may still sleep while exit runs.
    static const SLEEP_CLOCK* clock = new SLEEP_CLOCK{
        monotonic_time,
        [](unsigned int seconds) { sleep(seconds); },
        [](unsigned int microseconds) { usleep(microseconds); },
        wall_time,
    };
    return *clock;
}

namespace {

void wait_once(double w, const SLEEP_CLOCK& clock) {
    if (w >= 1) {
        // Beyond sleep()'s range the deadline loop simply waits again.
        double whole = std::floor(w);
        clock.sleep_whole(whole >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(whole));
    } else {
        clock.sleep_micro(static_cast<unsigned int>(std::fmod(w * 1000000, 1000000)));
    }
}

}  // namespace

void sleep_seconds(double s, const SLEEP_CLOCK& clock) {
    if (!(s > 0)) return;  // also NaN
    double deadline = clock.now() + s - 0.01;
    double w = s;
    for (;;) {
        wait_once(w, clock);
        w = deadline - clock.now();
        if (!(w > 0)) return;
    }
}

void sleep_seconds(double s) { sleep_seconds(s, system_sleep_clock()); }

int find_free_port(bool any_interface, int& port) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        char msg[128];
        snprintf(msg, sizeof msg, "%s: socket", time_to_text(wall_time()));
        perror(msg);
        return ERR_SOCKET;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(sock);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    close(sock);
    return 0;
}
