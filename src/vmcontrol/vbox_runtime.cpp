#include "vmcontrol/vbox_runtime.h"

#include "runtime/quelk_api.h"

namespace {

class QUELK_VBOX_RUNTIME final : public VBOX_RUNTIME {
  public:
    void copy_init_data(APP_INIT_DATA& aid) override { quelk_copy_init_data_p(&aid); }
    int slot() override { return quelk_init_data().slot; }
    bool client_stopping() override {
        const RUNTIME_STATUS& status = quelk_runtime_status();
        return status.no_heartbeat || status.quit_request;
    }
};

}  // namespace

VBOX_RUNTIME& process_vbox_runtime() {
    // Never destroyed: exit() may run while a controller still uses it.
    static auto* runtime = new QUELK_VBOX_RUNTIME;
    return *runtime;
}
