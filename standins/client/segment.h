// The client's side of the shared memory segment: created and owned here,
// attached by the job, removed here when the session ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelk_client {

// Channel indexes of the segment, one 1024-byte slot each.
enum CHANNEL_INDEX {
    CONTROL_IN = 0,
    GRAPHICS_OUT = 3,
    HEARTBEAT_IN = 4,
    STATUS_OUT = 5,
    TRICKLE_OUT = 6,
    TRICKLE_IN = 7,
};

constexpr std::size_t CHANNEL_SIZE = 1024;
constexpr std::size_t CHANNEL_COUNT = 8;
constexpr std::size_t SEGMENT_SIZE = CHANNEL_SIZE * CHANNEL_COUNT;
constexpr std::size_t MAX_MESSAGE = CHANNEL_SIZE - 2;  // text without its NUL

// Put a message into an empty channel slot (false when it is still full).
// The text is written before the full flag, which is set with release order.
bool channel_put(unsigned char* channel, std::string_view text);
// Take the message of a full slot (false when empty); the flag is read with
// acquire order and cleared only after the text has been copied out.
bool channel_take(unsigned char* channel, std::string& out);
// The message of a full slot without emptying it (false when empty), and the
// emptying itself: a notice can stay in place until what it announces has
// been collected.
bool channel_peek(const unsigned char* channel, std::string& out);
void channel_release(unsigned char* channel);
// Whether the slot holds a message.
bool channel_full(const unsigned char* channel);

enum class SEGMENT_KIND { sysv, mapped_file };

class CLIENT_SEGMENT {
  public:
    CLIENT_SEGMENT() = default;
    CLIENT_SEGMENT(const CLIENT_SEGMENT&) = delete;
    CLIENT_SEGMENT& operator=(const CLIENT_SEGMENT&) = delete;
    ~CLIENT_SEGMENT() { remove(); }

    // A new SysV segment of `size` bytes, owner-only. `key` 0 picks a free
    // random key. Returns an empty string or the reason of the failure.
    std::string create_sysv(int key, std::size_t size);
    // The file `path` (created or truncated) mapped shared, `size` bytes.
    std::string create_mapped_file(const std::string& path, std::size_t size);

    // Detach and destroy (SysV) or unmap and delete the file. Idempotent.
    void remove();
    // Zero the whole segment, so a restarted job finds every channel empty.
    void clear();

    bool attached() const { return base_ != nullptr; }
    // Channels exist only when the segment is at least SEGMENT_SIZE bytes.
    bool has_channels() const { return base_ != nullptr && size_ >= SEGMENT_SIZE; }
    unsigned char* channel(CHANNEL_INDEX index) const;
    int key() const { return key_; }
    SEGMENT_KIND kind() const { return kind_; }
    std::size_t size() const { return size_; }

  private:
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    SEGMENT_KIND kind_ = SEGMENT_KIND::sysv;
    int shm_id_ = -1;
    int key_ = 0;
    std::string path_;
};

}  // namespace quelk_client
