// What a stop request does: a first one asks the loops to stop at their next check, a second one
// ends the process at once.  SIGHUP comes when the terminal closes or an SSH session drops, and
// must not cost the work since the last checkpoint: a closing terminal sends it twice (the
// shell's and the hang-up's), so a hang-up counts only as the first request.  The requests come
// one at a time on the platform layer's receiving thread, while the main thread may be blocked
// in a write of its own output; the texts therefore go out through the platform's unbuffered
// console call, which takes no lock.
#include "platform/platform.h"
#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"

namespace {

void handle_stop_request(stop_request request, void* context)
{
    note_stop_request(static_cast<program_state*>(context), request);
}

}  // namespace

void note_stop_request(program_state* state, stop_request request)
{
    if (request == STOP_HANGUP && state->quit_count != 0) return;
    // The main thread only reads the count; the store makes it visible there at once.
    const int count = state->quit_count + 1;
    __atomic_store_n(&state->quit_count, count, __ATOMIC_SEQ_CST);
    if (count == 1) {
        write_console_text("\nquelto will exit once the current ");
        write_console_text(state->mode == MODE_NORMAL ? "class" : "test");
        write_console_text(" is finished.\n");
        write_console_text("press ^C again to exit immediately\n");
        return;
    }
    write_console_text("quelto will exit NOW!\n");
    exit_process_now(1);
}

void install_interrupt_handler(program_state* state)
{
    set_stop_request_handler(handle_stop_request, state);
}
