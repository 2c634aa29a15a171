// Intermediate uploads: each request answered with a status file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session.h"
#include "session_internal.h"
#include "slot.h"

namespace quelk_client {

namespace {

const std::string UPLOAD_REQUEST_PREFIX = "quelk_ufr_";
const std::string UPLOAD_STATUS_PREFIX = "quelk_ufs_";
constexpr int ERR_FILE_MISSING = -163;
constexpr int ERR_UPLOAD_PERMANENT = -128;

// Names come from directory entries with the prefix cut off, so an entry "quelk_ufr_.." leaves
// "..", which joined to the slot or outbox path would name a directory outside it.
bool valid_upload_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void CLIENT_SESSION::answer_upload_requests() {
    DIR* d = opendir(o_.slot_dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry.rfind(UPLOAD_REQUEST_PREFIX, 0) == 0)
            names.push_back(entry.substr(UPLOAD_REQUEST_PREFIX.size()));
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the answers and their events come in the same
    // order for the same requests.
    std::sort(names.begin(), names.end());
    if (names.empty()) log_.add("upload_missing");
    for (const auto& name : names) answer_upload(name);
    // One notice covers the whole batch, and it is queued after the status files have been dealt
    // with, so the job finds them when it looks.
    if (!names.empty()) queue_trickle_in("<upload_file_status/>");
}

void CLIENT_SESSION::answer_upload(const std::string& name) {
    std::string request = o_.slot_dir + "/" + UPLOAD_REQUEST_PREFIX + name;
    struct stat st {};
    // lstat does not follow links, so a request that is a symbolic link is refused, and unlink
    // removes the link and not its target. A refused request gets an event but no status file.
    if (lstat(request.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !valid_upload_name(name)) {
        unlink(request.c_str());
        log_.add("upload_refused", {{"name", name}});
        return;
    }
    int status = 0;
    std::string detail;
    // A result forced for this name decides alone: no file is looked for or copied, even when the
    // forced status is 0.
    if (auto forced = o_.upload_results.find(name); forced != o_.upload_results.end()) {
        status = forced->second;
        detail = "status set on the command line";
    } else {
        std::string source = o_.slot_dir + "/" + name;
        std::string text;
        // A soft-link file names the real file; the guest writes its file into "shared".
        if (read_regular_file(source, text, 4096)) {
            std::string target = soft_link_target(first_line(text));
            if (!target.empty()) source = target;
        } else if (std::string shared = o_.slot_dir + "/shared/" + name;
                   lstat(source.c_str(), &st) != 0 && lstat(shared.c_str(), &st) == 0 &&
                   S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // Only a plain file of the guest's own: a hard link could name a host file.
            source = shared;
        }
        // This fills st again for the source finally chosen, and the size reported below comes
        // from it.
        if (lstat(source.c_str(), &st) != 0) {
            status = ERR_FILE_MISSING;
            detail = "file missing";
        } else {
            std::string error = copy_regular_file(source, o_.outbox_dir + "/" + name);
            status = error.empty() ? 0 : ERR_UPLOAD_PERMANENT;
            detail = error.empty() ? std::to_string(st.st_size) + " bytes" : error;
        }
    }
    std::string status_file = o_.slot_dir + "/" + UPLOAD_STATUS_PREFIX + name;
    std::string error =
        write_file_whole(status_file, "<status>" + std::to_string(status) + "</status>\n");
    // Removed only after the status file was attempted; a request left here would be answered
    // again by the next scan.
    unlink(request.c_str());
    log_.add("upload", {{"name", name},
                        {"status", std::to_string(status)},
                        {"detail", detail},
                        {"status_file", error.empty() ? "written" : error}});
    message("upload of " + name + ": status " + std::to_string(status) + " (" + detail + ")");
    // Failures are also gathered for the session, forced non-zero results included.
    if (status != 0)
        failed_uploads_.push_back(name + " (status " + std::to_string(status) + ", " + detail +
                                  ")");
}

}  // namespace quelk_client
