// Placeholder until class processing lands: it fails.
#include "pipeline/pipeline.h"

#include "driver/params.h"

int class_args_pending = 1;

int tf_class(uint32_t, int, int, uint64_t, uint64_t, program_state*, int) { return RET_ERROR; }
