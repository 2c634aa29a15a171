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
#include "support/owned.h"
#include "support/text.h"

double CLOCK::wall() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000;
}

double CLOCK::now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void CLOCK::sleep_whole(unsigned int seconds) { ::sleep(seconds); }
void CLOCK::sleep_micro(unsigned int microseconds) { usleep(microseconds); }

void CLOCK::sleep(double s) {
    if (!(s > 0)) return;  // also NaN
    double deadline = now() + s - 0.01;
    double w = s;
    for (;;) {
        if (w >= 1) {
            // Beyond sleep()'s range the deadline loop simply waits again.
            double whole = std::floor(w);
            sleep_whole(whole >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(whole));
        } else {
            sleep_micro(static_cast<unsigned int>(std::fmod(w * 1000000, 1000000)));
        }
        w = deadline - now();
        if (!(w > 0)) return;
    }
}

CLOCK& system_clock() {
    static CLOCK* clock = new CLOCK;
    return *clock;
}

double wall_time() { return system_clock().wall(); }
double monotonic_time() { return system_clock().now(); }
void sleep_seconds(double s) { system_clock().sleep(s); }

int find_free_port(bool any_interface, int& port) {
    OWNED_FD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        char msg[128];
        snprintf(msg, sizeof msg, "%s: socket", time_to_text(wall_time()));
        perror(msg);
        return ERR_SOCKET;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    if (getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    return 0;
}
