// The job's channels: status, trickle-up notices and graphics announcements.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "session.h"
#include "session_internal.h"
#include "slot.h"

namespace quelk_client {

namespace {

// The number after `tag` in a status message, if there is one.
bool tag_number(const std::string& text, const char* tag, double& value) {
    auto pos = text.find(tag);
    if (pos == std::string::npos) return false;
    const char* start = text.c_str() + pos + std::strlen(tag);
    char* end = nullptr;
    // strtod reports an out-of-range number only through errno, which it never clears, so an older
    // error would otherwise make a good number look bad.
    errno = 0;
    double v = std::strtod(start, &end);
    // With no number after the tag, end stays at start. On each false return value is left as it
    // was, so callers use it only after true.
    if (end == start || errno != 0) return false;
    value = v;
    return true;
}

// A missing opening tag gives an empty string. A missing closing tag gives all the rest, so a
// cut-off "<variety>abc" still yields "abc".
std::string tag_text(const std::string& text, const std::string& tag) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    auto start = text.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether something accepts connections at an http://127.0.0.1:PORT/ address; other
// addresses are taken as they are.
bool loopback_port_listens(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return true;
    int port = std::atoi(url.c_str() + prefix.size());
    // Where no test can be made, here or when no socket can be had, the answer is true, so the
    // caller warns only after a connection was tried and failed. A missing port number reads as 0
    // and ends here.
    if (port <= 0 || port > 65535) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The connect is non-blocking, so a silent port holds up the session for at most 500 ms.
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        ok = poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
             error == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

// A text still waiting in the queue is not added twice, so several rounds of uploads can share one
// waiting "<upload_file_status/>".
void CLIENT_SESSION::queue_trickle_in(const std::string& text) {
    if (std::find(trickle_in_queue_.begin(), trickle_in_queue_.end(), text) ==
        trickle_in_queue_.end())
        trickle_in_queue_.push_back(text);
}

// Each call handles at most one message per channel. While held_ is set nothing is taken, and the
// messages stay in the segment.
void CLIENT_SESSION::drain_job_channels() {
    if (!segment_.has_channels() || held_) return;
    std::string text;
    if (channel_take(segment_.channel(STATUS_OUT), text)) handle_status(text);
    // The notice leaves its slot only once its files are collected: while it
    // is there the job writes no new trickle_up.xml over the announced one.
    if (channel_peek(segment_.channel(TRICKLE_OUT), text)) {
        handle_trickle_notice(text);
        channel_release(segment_.channel(TRICKLE_OUT));
    }
    if (channel_take(segment_.channel(GRAPHICS_OUT), text)) handle_graphics(text);
}

void CLIENT_SESSION::handle_status(const std::string& text) {
    EVENT_FIELDS fields{{"text", text}};
    double v = 0;
    if (tag_number(text, "<current_cpu_time>", v)) {
        // Stored before the checkpoint is looked at, because save_record copies progress_ into the
        // record.
        progress_.cpu = v;
        fields.emplace_back("cpu", std::to_string(v));
    }
    if (tag_number(text, "<checkpoint_cpu_time>", v)) {
        fields.emplace_back("checkpoint_cpu", std::to_string(v));
        // The job may repeat its last checkpoint in later messages, and only a changed value
        // counts. If 120 arrives twice, the first saves the record with the elapsed time of that
        // moment; the second is merely logged.
        if (v > 0 && v != checkpoint_cpu_) {
            checkpoint_cpu_ = v;
            elapsed_at_checkpoint_ = progress_.elapsed;
            // A checkpoint is where a resume starts from: keep it at once.
            record_.checkpoint_cpu = v;
            record_.checkpoint_elapsed = progress_.elapsed;
            record_.checkpoint_at = static_cast<long long>(epoch_seconds());
            save_record();
        }
    }
    if (tag_number(text, "<fraction_done>", v)) {
        progress_.fraction = v;
        progress_.have_status = true;
        fields.emplace_back("fraction", std::to_string(v));
    }
    // These numbers are only logged. The bare tag name serves as the event's field name, so the
    // brackets are added just for the search.
    for (const char* tag : {"other_pid", "bytes_sent", "bytes_received"}) {
        std::string open = std::string("<") + tag + ">";
        if (tag_number(text, open.c_str(), v)) fields.emplace_back(tag, std::to_string(v));
    }
    log_.add("status", fields);
}

// One notice can announce both kinds. Both are dealt with before this returns, which
// drain_job_channels relies on when it then releases the channel.
void CLIENT_SESSION::handle_trickle_notice(const std::string& text) {
    log_.add("trickle_notice", {{"text", text}});
    if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle_up();
    if (text.find("<have_new_upload_file/>") != std::string::npos) answer_upload_requests();
}

void CLIENT_SESSION::collect_trickle_up() {
    std::string path = o_.slot_dir + "/trickle_up.xml";
    std::string text;
    if (!read_regular_file(path, text)) {
        log_.add("trickle_up_missing");
        message("trickle-up announced, but trickle_up.xml is missing");
        return;
    }
    // Taken: the job may write the next one once this notice is gone.
    unlink(path.c_str());
    // Counted only once a file has been read, so a missing one leaves no gap in the numbers; the
    // first is saved as trickle_up_1.xml.
    ++trickles_collected_;
    std::string saved =
        o_.outbox_dir + "/trickle_up_" + std::to_string(trickles_collected_) + ".xml";
    std::string error = write_file_whole(saved, text);
    std::string variety = tag_text(text, "variety");
    // The 10 is the length of "</variety>". From "<variety>x</variety>\nhello" the rest is
    // "\nhello", and dropping the one newline leaves "hello". Without the closing tag the whole
    // text is the body.
    auto body_start = text.find("</variety>");
    std::string body = body_start == std::string::npos ? text : text.substr(body_start + 10);
    if (!body.empty() && body[0] == '\n') body.erase(0, 1);
    log_.add("trickle_up",
             {{"variety", variety}, {"text", body}, {"file", error.empty() ? saved : ""}});
    message("trickle-up (" + variety + "): " + first_line(body));
}

void CLIENT_SESSION::handle_graphics(const std::string& text) {
    log_.add("graphics", {{"text", text}});
    std::string url = tag_text(text, "web_graphics_url");
    std::string addr = tag_text(text, "remote_desktop_addr");
    // The test is for the tag and not for a non-empty value, so an empty address is announced as
    // well.
    if (text.find("<web_graphics_url>") != std::string::npos) {
        log_.add("web_graphics_url", {{"url", url}});
        message("web graphics at " + url +
                (loopback_port_listens(url) ? ""
                                            : " (nothing listens there yet: a guest program "
                                              "under the stand-in serves no web page)"));
    }
    if (text.find("<remote_desktop_addr>") != std::string::npos) {
        log_.add("remote_desktop_addr", {{"addr", addr}});
        message("remote desktop at " + addr);
    }
}

}  // namespace quelk_client
