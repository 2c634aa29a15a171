// A fake VBoxManage for the spawn tests: prints each argument in brackets, a
// line on stderr, the locale variables it was given, the signals it has
// blocked and ignored, and the descriptors it inherited. Compiled, not a shell
// script, so that no shell's own descriptors (a pipeline's pipes, the script it
// reads) can show up among them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* value_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
    fflush(stdout);
    fprintf(stderr, "to stderr\n");
    printf("LC_MESSAGES=%s LC_ALL=%s LANGUAGE=%s LC_CTYPE=%s\n", value_or("LC_MESSAGES", ""),
           value_or("LC_ALL", "unset"), value_or("LANGUAGE", "unset"), value_or("LC_CTYPE", ""));
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    printf("blocked:");
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&blocked, sig) == 1) printf(" %d", sig);
    }
    printf(" ignored:");
    for (int sig = 1; sig < 32; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) printf(" %d", sig);
    }
    printf("\n");
    // Probing with fcntl opens nothing, so the list is exactly what was inherited.
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 0; fd < limit; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) printf("%d ", fd);
    }
    printf("\n");
    return 0;
}
