/*
 * Hands raw descriptors to owners that close them, whether a lone descriptor, a stream or a pipe's
 * two ends.
 */
#include "support/owned.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void OWNED_FD::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

OWNED_FILE file_on_descriptor(OWNED_FD fd, const char* mode) {
    OWNED_FILE f(fdopen(fd.get(), mode));
    // The stream's fclose closes the descriptor too, so fd must let go or it would be closed
    // twice.
    if (f) fd.release();
    return f;
}

bool close_file(OWNED_FILE& f) { return f && fclose(f.release()) == 0; }

int make_pipe(OWNED_FD& read_end, OWNED_FD& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}
