// The status message: CPU times, fraction done and network use, sent to the
// client on status_out by the main thread.
#include <cstdio>

#include "runtime/runtime_state.h"
#include "support/errors.h"

int build_status_message(char* buf, int size, int other_pid, double cpu_time,
                         double checkpoint_cpu_time, double fraction_done, double bytes_sent,
                         double bytes_received) {
    int n = snprintf(buf, size,
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction_done);
    auto room = [&] { return n >= 0 && n < size; };
    if (other_pid && room()) {
        n += snprintf(buf + n, size - n, "<other_pid>%d</other_pid>\n", other_pid);
    }
    if (bytes_sent && room()) {
        n += snprintf(buf + n, size - n, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    }
    if (bytes_received && room()) {
        n += snprintf(buf + n, size - n, "<bytes_received>%f</bytes_received>\n", bytes_received);
    }
    // %f of a huge double can overrun the buffer; the text is cut, never
    // written past it.
    return n < size ? n : size - 1;
}

int quelk_report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                        double fraction_done, double bytes_sent, double bytes_received) {
    if (runtime_state().standalone_mode || !app_client_shm) return 0;
    char buf[1024];
    build_status_message(buf, sizeof(buf), other_pid, cpu_time, checkpoint_cpu_time, fraction_done,
                         bytes_sent, bytes_received);
    return put_msg(&app_client_shm->shm->status_out, buf) ? 0 : ERR_WRITE;
}

int quelk_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return quelk_report_status(0, cpu_time, checkpoint_cpu_time, fraction_done, 0, 0);
}
