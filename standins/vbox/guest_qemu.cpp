#include "guest.h"
namespace vbsi {
std::unique_ptr<Guest> make_qemu_guest(GuestHost& host) { return make_process_guest(host); }
}  // namespace vbsi
