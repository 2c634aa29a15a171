#include "floppyio/floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace FloppyIONS {

namespace {

// Read-write, truncated, owner-only, and never inherited by VBoxManage.
OWNED_FILE create_image(const char* file_name) {
    OWNED_FD fd(open(file_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    // An image left by an earlier run may carry wider permissions.
    fchmod(fd.get(), 0600);
    return file_on_descriptor(std::move(fd), "r+");
}

}  // namespace

FloppyIO::FloppyIO(const char* file_name) {
    error_code = 0;
    error_message.clear();
    image = file_name != nullptr ? create_image(file_name) : nullptr;
    if (!image) {
        record_error(FLOPPY_ERR_CREATE, "Error while creating floppy I/O file!");
        return;
    }
    image_size = FLOPPY_IMAGE_SIZE;
    out_size = FLOPPY_AREA_SIZE;
    out_offset = FLOPPY_HOST_TO_GUEST_OFFSET;
    out_flag_offset = FLOPPY_HOST_TO_GUEST_FLAG;
    wipe();
}

bool FloppyIO::ready() const { return error_code == 0 && image && !ferror(image.get()); }

void FloppyIO::wipe() {
    if (!ready()) {
        record_error(FLOPPY_ERR_NOT_READY, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(image_size), 0);
    FILE* f = image.get();
    // On disk at full size before VirtualBox attaches it; a short image
    // (full disk) must not pass as a ready channel.
    if (fseek(f, 0, SEEK_SET) != 0 || fwrite(zeros.data(), 1, zeros.size(), f) != zeros.size() ||
        fflush(f) != 0) {
        record_error(FLOPPY_ERR_STREAM, "I/O Stream reported no-good state while wiping!");
    }
}

int FloppyIO::send(const std::string& data) {
    std::vector<char> buffer(static_cast<size_t>(out_size), 0);
    if (!ready()) return record_error(FLOPPY_ERR_NOT_READY, "Stream is not ready!");

    size_t count = data.size();
    if (count > buffer.size() - 1) count = buffer.size() - 1;
    data.copy(buffer.data(), count);

    FILE* f = image.get();
    static const char no_good[] = "I/O Stream reported no-good state while sending!";
    if (ferror(f)) return record_error(FLOPPY_ERR_STREAM, no_good);
    if (fseek(f, out_offset, SEEK_SET) != 0 ||
        fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size() || ferror(f)) {
        return record_error(FLOPPY_ERR_STREAM, no_good);
    }
    const char flag = 1;
    if (fseek(f, out_flag_offset, SEEK_SET) != 0 || fwrite(&flag, 1, 1, f) != 1 || fflush(f) != 0) {
        // The guest would otherwise never look at a message we claim was sent.
        return record_error(FLOPPY_ERR_STREAM, no_good);
    }
    return static_cast<int>(count);
}

int FloppyIO::record_error(int code, const std::string& message) {
    error_code = code;
    if (error_message.empty()) {
        error_message = message;
    } else {
        error_message = message + " (" + error_message + ")";
    }
    return code;
}

}  // namespace FloppyIONS
