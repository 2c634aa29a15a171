/* vlog: lines to the guest-log port of a VirtualBox machine, which its VM log shows
 * as "VMMDev: Guest Log: TEXT".
 *   vlog TEXT...   the words, as one line
 *   vlog           its input, line by line, to the port and to its output, until the end
 * Static, so that it runs in an initramfs with nothing else beside busybox. */
#include <errno.h>
#include <stdio.h>
#include <sys/io.h>
#include <unistd.h>

enum { LOG_PORT = 0x504 };

static void put(const char *text, size_t n) {
    for (size_t i = 0; i < n; i++) outb((unsigned char)text[i], LOG_PORT);
}

static int copy_input(void) {
    char buf[4096];
    char last = '\n';
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put(buf, (size_t)n);
        last = buf[n - 1];
        /* The console copy is a courtesy: a full or closed one must not stop the log. */
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(STDOUT_FILENO, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += w;
        }
    }
    /* A last line without its end would stay in the port's buffer. */
    if (last != '\n') put("\n", 1);
    return 0;
}

int main(int argc, char **argv) {
    if (ioperm(LOG_PORT, 1, 1) != 0) {
        perror("vlog: ioperm");
        return 1;
    }
    if (argc < 2) return copy_input();
    for (int i = 1; i < argc; i++) {
        const char *p = argv[i];
        size_t n = 0;
        while (p[n]) n++;
        put(p, n);
        put(i + 1 < argc ? " " : "\n", 1);
    }
    return 0;
}
