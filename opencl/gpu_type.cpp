// GPU types: the table, the detection from the device's name and vendor, the printed blocks.
#include <array>
#include <cinttypes>
#include <cstring>

#include "common/settings.h"
#include "opencl/device_layer.h"

// RDNA drivers report a work-group processor (two compute units) as one compute unit; an Intel
// GPU reports its execution units, 8 lanes each.
const gpu_type_entry gpu_type_table[GPU_TYPE_ROWS] = {
    {GPU_AUTO, 0, "AUTO"},     {GPU_VLIW4, 64, "VLIW4"}, {GPU_VLIW5, 80, "VLIW5"},   {GPU_GCN, 64, "GCN"},
    {GPU_CPU, 1, "CPU"},       {GPU_APU, 80, "APU"},     {GPU_NVIDIA, 8, "NVIDIA"}, {GPU_UNKNOWN, 0, "UNKNOWN"},
    {GPU_RDNA, 128, "RDNA"},   {GPU_INTEL, 8, "INTEL"},
};

namespace {

enum device_field : int { FIELD_NAME, FIELD_VENDOR };

struct gpu_type_rule {
    device_field field;
    std::array<const char*, 6> words;  // unused places are nullptr
    int type;
    uint64_t device_type = 0;  // the rule applies only to a device of this OpenCL type; 0: any
};

// Tried in this order; the first rule with a word in its field decides.  Chip code names are
// matched case-sensitively, as the drivers spell them.  After the chips of 2010-2012 come the
// later GCN chips by their code names (older drivers) or LLVM target names (gfx6xx to gfx9xx),
// RDNA by its target names (gfx10xx and later), and Intel's GPUs by their vendor: Intel's CPU
// runtime reports the same vendor, hence the device type.
constexpr std::array<gpu_type_rule, 13> gpu_type_rules{{
    {FIELD_NAME, {"Capeverde", "Pitcairn", "Newzealand", "Tahiti"}, GPU_GCN},
    {FIELD_NAME, {"Cayman"}, GPU_VLIW4},
    {FIELD_NAME, {"Antilles"}, GPU_VLIW4},
    {FIELD_NAME, {"WinterPark", "BeaverCreek", "Zacate", "Ontario", "Wrestler"}, GPU_APU},
    {FIELD_NAME, {"Caicos", "Cedar"}, GPU_VLIW5},
    {FIELD_NAME, {"Redwood", "Turks", "Juniper", "Cypress", "Hemlock", "Barts"}, GPU_VLIW5},
    {FIELD_NAME, {"CPU"}, GPU_CPU},
    {FIELD_VENDOR, {"GenuineIntel", "AuthenticAMD"}, GPU_CPU},
    {FIELD_VENDOR, {"NVIDIA"}, GPU_NVIDIA},
    {FIELD_NAME, {"Bonaire", "Hawaii", "Tonga", "Fiji", "Ellesmere", "Baffin"}, GPU_GCN},
    {FIELD_NAME, {"Lexa", "Polaris", "gfx6", "gfx7", "gfx8", "gfx9"}, GPU_GCN},
    {FIELD_NAME, {"gfx1"}, GPU_RDNA},
    {FIELD_VENDOR, {"Intel(R) Corporation"}, GPU_INTEL, CL_DEVICE_TYPE_GPU},
}};

}  // namespace

int gpu_type_from_device(const char* name, const char* vendor, uint64_t device_type)
{
    for (const gpu_type_rule& rule : gpu_type_rules) {
        if (rule.device_type != 0 && (device_type & rule.device_type) == 0) continue;
        const char* text = rule.field == FIELD_NAME ? name : vendor;
        for (const char* word : rule.words) {
            if (word && strstr(text, word)) return rule.type;
        }
    }
    return GPU_UNKNOWN;
}

void detect_gpu_type(settings* config, const device_session& session)
{
    const device_properties& device_info = session.device_info;
    if (config->gpu_type != GPU_AUTO) return;
    int type = gpu_type_from_device(device_info.name, device_info.vendor, device_info.device_type);
    if (type == GPU_UNKNOWN) {
        printf("WARNING: Unknown GPU name, assuming VLIW5 type. Please post the device name \"%s (%s)\" to "
               "https://github.com/quelto/quelto/issues to have it added to quelto. Set GPUType in %s to "
               "select a GPU type yourself and avoid this warning.\n",
               device_info.name, device_info.vendor, config->inifile);
        type = GPU_VLIW5;
    }
    config->gpu_type = type;
}

void set_threads_per_grid(settings* config, const device_session& session)
{
    const device_properties& device_info = session.device_info;
    const uint64_t grid_limit = config->threads_per_grid_max;
    config->threads_per_grid = static_cast<uint32_t>(
        grid_limit < device_info.max_threads_per_grid ? grid_limit : device_info.max_threads_per_grid);
}

void print_device_parameters(settings* config, const device_session& session)
{
    const device_properties& device_info = session.device_info;
    const gpu_type_entry& type = gpu_type_table[config->gpu_type];
    printf("\nOpenCL device info\n");
    printf("  name                      %s (%s)\n", device_info.name, device_info.vendor);
    printf("  device (driver) version   %s (%s)\n", device_info.version, device_info.driver_version);
    // The 64-bit maxima are shown whole: a device of 4096 x 4096 x 4096 work items would show 0 as
    // a 32-bit number.
    printf("  maximum threads per block %" PRIu64 "\n", device_info.max_threads_per_block);
    printf("  maximum threads per grid  %" PRIu64 "\n", device_info.max_threads_per_grid);
    printf("  number of multiprocessors %u (%u compute elements)\n", device_info.compute_units,
           device_info.compute_units * type.compute_elements_per_unit);
    printf("  clock rate                %uMHz\n", device_info.max_clock_frequency);

    printf("\nAutomatic parameters\n");
    set_threads_per_grid(config, session);
    printf("  threads per grid          %u\n", config->threads_per_grid);
    printf("  optimizing kernels for    %s\n\n", type.name);
    if (config->gpu_type == GPU_GCN && config->vector_size > 2) {
        printf("\nWARNING: Your GPU was detected as GCN (Graphics Core Next). These chips perform very slow "
               "with vector sizes of 4 or higher. Please change to VectorSize=2 in %s and restart quelto "
               "for optimal performance.\n\n",
               config->inifile);
    }
    const int widest = widest_vector_size(config->gpu_type);
    if (static_cast<int>(config->vector_size) > widest) {
        printf("\nWARNING: With vector sizes above %d the kernels spill registers to memory on %s GPUs. Please "
               "change to VectorSize=%d in %s and restart quelto for optimal performance.\n\n",
               widest, gpu_type_table[config->gpu_type].name, widest, config->inifile);
    }
    fflush(stdout);
}
