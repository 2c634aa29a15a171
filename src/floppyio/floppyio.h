// A raw floppy image shared with the guest as a two-way data channel.
//
// Layout of the 28672-byte image: bytes 0-14334 host -> guest data, bytes
// 14335-28669 guest -> host data, byte 28670 the host -> guest control byte,
// byte 28671 the guest -> host control byte. A control byte is 1 while its
// area holds data the reader has not taken; the reader sets it back to 0.
#pragma once

#include <cstdio>
#include <string>

#include "support/owned.h"

namespace FloppyIONS {

inline constexpr int FLOPPY_IMAGE_SIZE = 28672;
inline constexpr int FLOPPY_AREA_SIZE = FLOPPY_IMAGE_SIZE / 2 - 1;  // 14335
inline constexpr int FLOPPY_HOST_TO_GUEST_OFFSET = 0;
inline constexpr int FLOPPY_GUEST_TO_HOST_OFFSET = FLOPPY_AREA_SIZE;
inline constexpr int FLOPPY_HOST_TO_GUEST_FLAG = FLOPPY_IMAGE_SIZE - 2;  // 28670
inline constexpr int FLOPPY_GUEST_TO_HOST_FLAG = FLOPPY_IMAGE_SIZE - 1;  // 28671

// Codes recorded in error_code.
inline constexpr int FLOPPY_ERR_STREAM = -1;     // the stream reported a bad state
inline constexpr int FLOPPY_ERR_CREATE = -3;     // the image could not be created
inline constexpr int FLOPPY_ERR_NOT_READY = -4;  // not ready when an operation began

class FloppyIO {
  public:
    int out_offset = FLOPPY_HOST_TO_GUEST_OFFSET;
    int out_size = FLOPPY_AREA_SIZE;
    int out_flag_offset = FLOPPY_HOST_TO_GUEST_FLAG;
    int error_code = 0;
    std::string error_message;

    OWNED_FILE image;
    int image_size = FLOPPY_IMAGE_SIZE;

    // Creates (or truncates) the image, readable and writable by its owner
    // only since it carries the job's identity, and fills it with zeros.
    // A failure leaves ready() false with error_code and error_message set.
    explicit FloppyIO(const char* file_name);
    ~FloppyIO() = default;
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream is good.
    bool ready() const;

    // Places data (at most out_size - 1 bytes, zero-padded to the whole area)
    // in the host -> guest area and raises its control byte. Returns the
    // number of bytes placed, or a negative error code.
    int send(const std::string& data);

    // Writes image_size zero bytes from offset 0.
    void wipe();

    // Sets error_code; the newest message comes first, older ones nest in
    // parentheses. Returns code.
    int record_error(int code, const std::string& message);
};

}  // namespace FloppyIONS
