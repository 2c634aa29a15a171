// VBOX_CHECKPOINT: the counters and ports kept across restarts.
#include "job/vbox_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "job/parse_log.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/wrapper_log.h"

namespace {

// Writes path whole: the text goes to a temporary file beside it, which is
// synced and renamed over path only when every write succeeded. A crash or
// a full disk therefore leaves the previous file, never a truncated one.
int replace_file(const char* path, const std::function<int(IO_SOURCE&)>& body) {
    const std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str());  // a leftover of an earlier crash
    // Created afresh (never through an existing entry) and not inherited by
    // child processes.
    OWNED_FD fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return ERR_FOPEN;
    OWNED_FILE f = file_on_descriptor(std::move(fd), "w");
    if (!f) {
        unlink(tmp.c_str());
        return ERR_FOPEN;
    }
    IO_SOURCE out;
    out.set_file(f.get());
    bool ok = body(out) >= 0;
    ok = fflush(f.get()) == 0 && ok;
    ok = fsync(fileno(f.get())) == 0 && ok;
    ok = close_file(f) && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return ERR_FWRITE;
    }
    if (rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return ERR_RENAME;
    }
    return 0;
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    return parse_xml_file(CHECKPOINT_FILENAME, [this](XML_READER& xp) { return parse(xp); });
}

int VBOX_CHECKPOINT::parse(XML_READER& xp) {
    if (!xp.expect_start("vbox_checkpoint")) return ERR_XML_SYNTAX;
    PARSE_LOG log("VBOX_CHECKPOINT::parse()");
    while (!xp.next_tag()) {
        if (xp.item_is_tag) {
            if (xp.match("/vbox_checkpoint")) return 0;
            if (xp.read_double("elapsed_time", elapsed_time)) continue;
            if (xp.read_double("cpu_time", cpu_time)) continue;
            if (xp.read_int("webapi_port", webapi_port)) continue;
            if (xp.read_int("remote_desktop_port", remote_desktop_port)) continue;
        }
        log.unexpected(xp.item);
    }
    return ERR_XML_SYNTAX;
}

int VBOX_CHECKPOINT::write() {
    // A file that cannot be written is skipped; the others are still tried.
    int retval = replace_file(CHECKPOINT_FILENAME, [this](IO_SOURCE& out) {
        return out.printf(
            "<vbox_checkpoint>\n"
            "    <elapsed_time>%f</elapsed_time>\n"
            "    <cpu_time>%f</cpu_time>\n"
            "    <webapi_port>%d</webapi_port>\n"
            "    <remote_desktop_port>%d</remote_desktop_port>\n"
            "</vbox_checkpoint>\n",
            elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    });
    if (retval) wrapper_log("Could not write %s: %s", CHECKPOINT_FILENAME, error_text(retval));
    // The port files are published once per slot and never replaced.
    if (!path_exists(WEBAPI_FILENAME)) {
        replace_file(WEBAPI_FILENAME, [this](IO_SOURCE& out) {
            return out.printf("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port);
        });
    }
    if (!path_exists(REMOTE_DESKTOP_FILENAME)) {
        replace_file(REMOTE_DESKTOP_FILENAME, [this](IO_SOURCE& out) {
            return out.printf("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                              remote_desktop_port);
        });
    }
    return 0;
}

void VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    write();
}
