// Placeholder until the device layer lands: init_CL fails.
#include "opencl/opencl.h"

kernel_entry kernel_table[KERNEL_TABLE_ROWS];
const gpu_type_entry gpu_type_table[GPU_TYPE_ROWS] = {};
cl_context context;
cl_command_queue command_queue;
device_properties device_info;

int init_CL(int) { return 1; }
void detect_gpu_type(program_state*) {}
void print_device_parameters(program_state*) {}
int init_CLstreams() { return 1; }
int cleanup_CL() { return 0; }
void CLtest(int) {}
