/*
 * Defines one program_state with static storage, zero-initialised before main starts.
 */
#include "common/program_state.h"

program_state quelto_state;
